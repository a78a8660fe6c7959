#include <windows.h>

#include "cmd/setup/terminal.hpp"

namespace vq::setup {

OutColor ConsoleTerminal::EnableOutColor() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return {};
  // Processed output and virtual-terminal processing.
  if (!SetConsoleMode(h, mode | 0x5)) return {};
  return {true, [h, mode] { SetConsoleMode(h, mode); }};
}

}  // namespace vq::setup
