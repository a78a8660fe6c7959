#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/console.hpp"

namespace vq::base {

namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view utf8) { WriteAll(STDOUT_FILENO, utf8); }
void WriteStderr(std::string_view utf8) { WriteAll(STDERR_FILENO, utf8); }
bool StdoutIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsConsole() { return ::isatty(STDERR_FILENO) == 1; }
bool StdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

ConsoleModeOps StdoutConsoleMode() {
  return {[](uint32_t&) { return false; }, [](uint32_t) { return false; }};
}

// Past a file size limit (ulimit -f) the write then fails with EFBIG and the
// run goes its normal way out, instead of the signal ending it mid-way.
void HardenProcessStart() { ::signal(SIGXFSZ, SIG_IGN); }

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace vq::base
