/*
 * Asks the terminal behind standard error for its column count and lets UsableColumns handle a
 * failure.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::terminalprogress {

int StderrColumns() {
  winsize ws{};
  const bool ok = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0;
  return UsableColumns(ok, ok ? ws.ws_col : 0);
}

}  // namespace vq::terminalprogress
