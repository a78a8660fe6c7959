// Process handles for the daemon stop on POSIX: pidfds.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.hpp"
#include "internal/platform/daemonstop.hpp"

namespace vq::platform {

processHandle::~processHandle() {
  // -1 marks a handle that was never opened or was moved from, so the descriptor is closed once.
  if (h_ != -1) ::close(static_cast<int>(h_));
}

ProcessHandle processHandle::get() const { return static_cast<int>(h_); }

namespace sys {

// The terminate flag has no use here: a pidfd carries no access rights, and permission is checked
// when the signal is sent.
base::Result<processHandle> openProcess(uint32_t pid, bool) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return base::Fail(base::LastErrnoError("pidfd_open"));
  return processHandle(fd);
}

waitResult waitProcess(const processHandle& process, std::chrono::milliseconds wait) {
  pollfd p{process.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    // A pidfd becomes readable when its process ends.
    if (n > 0) return waitResult::exited;
    if (n == 0) return waitResult::running;
    if (errno != EINTR) return waitResult::failed;
  }
}

bool terminateProcess(const processHandle& process) {
  // The signal goes to the process behind the pidfd, so a reused pid cannot be hit.
  return ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace sys

}  // namespace vq::platform
