/*
 * Leaves colour off, with a restore that does nothing.
 */
#include "cmd/setup/terminal.hpp"

namespace vq::setup {

OutColor ConsoleTerminal::EnableOutColor() { return {}; }

}  // namespace vq::setup
