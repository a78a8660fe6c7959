/*
 * Sends the setup command's output and error text straight to the base console writers.
 */
#include "cmd/setup/terminal.hpp"

#include "internal/base/console.hpp"

namespace vq::setup {

void ConsoleTerminal::Out(std::string_view utf8) { base::WriteStdout(utf8); }
void ConsoleTerminal::Err(std::string_view utf8) { base::WriteStderr(utf8); }

}  // namespace vq::setup
