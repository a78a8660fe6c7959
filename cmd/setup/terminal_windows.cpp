/*
 * Tries to turn on console colour and keeps the mode's holder alive inside the restore callback.
 */
#include <memory>

#include "cmd/setup/terminal.hpp"
#include "internal/base/console.hpp"

namespace vq::setup {

OutColor ConsoleTerminal::EnableOutColor() {
  auto vt = std::make_shared<base::VirtualTerminal>(base::StdoutConsoleMode());
  if (!vt->On()) return {};
  return {true, [vt] { vt->Restore(); }};
}

}  // namespace vq::setup
