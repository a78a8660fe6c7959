/*
 * Measures the visible window of the console behind standard error; edges are inclusive, so 0 to
 * 119 give 120.
 */
#include <windows.h>

#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::terminalprogress {

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  const bool ok = h && h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info);
  return UsableColumns(ok, ok ? info.srWindow.Right - info.srWindow.Left + 1 : 0);
}

}  // namespace vq::terminalprogress
