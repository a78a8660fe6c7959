// The stop's system operations on POSIX, for sandbox runs and host tests:
// pidfds for the held processes and SIGKILL for termination. There are no
// windows to ask.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.hpp"
#include "internal/platform/stop.hpp"

namespace vq::platform {

// The exit code goes unused: a process killed by a signal reports the signal instead. The pidfd,
// not the pid, names the victim, so a reused id cannot draw the signal.
base::Error terminateProcessHandle(ProcessHandle process, uint32_t) {
  if (::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) != 0) return base::LastErrnoError("pidfd_send_signal");
  return {};
}

treeOps systemTreeOps() {
  treeOps ops;
  ops.open = [](uint32_t pid) -> std::expected<ProcessHandle, uint32_t> {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // ESRCH, no such process, is translated to the code the callers know for a gone one; other
    // errno values pass unchanged, so EPERM arrives as 1.
    if (fd < 0) return std::unexpected(errno == ESRCH ? kErrorInvalidParameter : static_cast<uint32_t>(errno));
    return fd;
  };
  ops.poll = [](ProcessHandle fd) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    // A pidfd turns readable once its process has terminated; zero ready descriptors therefore
    // means it still runs.
    if (n > 0) return waitResult::exited;
    if (n == 0) return waitResult::running;
    return waitResult::failed;
  };
  ops.inspect = inspectProcessHandle;
  ops.exited = processHasExited;
  ops.close = [](ProcessHandle fd) { ::close(fd); };
  ops.visibleWindow = [](uint32_t) { return false; };
  return ops;
}

windowOps systemWindowOps() {
  windowOps ops;
  // Success without calling `each`: false would read as a failed enumeration.
  ops.enumerate = [](const std::function<bool(uintptr_t)>&) { return true; };
  ops.owner = [](uintptr_t) -> uint32_t { return 0; };
  ops.inspect = [](const processInfo&) -> std::optional<processInfo> { return std::nullopt; };
  ops.post = [](uintptr_t) { return false; };
  return ops;
}

}  // namespace vq::platform
