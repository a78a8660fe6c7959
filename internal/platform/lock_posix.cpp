// The profile lock on POSIX: flock on a file in a private folder of the
// user, named after the lock object. A second lock of the same file in one
// process is refused too, and the kernel drops the lock with its holder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/base/syserror.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/lock.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

namespace {

class flockLease final : public Lease {
 public:
  explicit flockLease(int fd) : fd_(fd) {}
  ~flockLease() override {
    // A lease dropped without Close still releases; there is no one left to
    // take the release error.
    (void)Close();
  }
  base::Error Close() override {
    std::call_once(once_, [this] {
      if (::flock(fd_, LOCK_UN) != 0) err_ = base::LastErrnoError("flock");
      ::close(fd_);
    });
    return err_;
  }

 private:
  std::once_flag once_;
  int fd_;
  base::Error err_;
};

// <temp>/veltrasquimore-locks-<uid>, made private; refused when it is a link,
// another user's or open to others.
base::Result<std::string> lockFolder() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const std::string dir = (tmp / ("veltrasquimore-locks-" + std::to_string(::getuid()))).string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::LastErrnoError("mkdir"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::LastErrnoError("lstat"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::Fail("lock folder is not private");
  }
  return dir;
}

}  // namespace

namespace sys {

std::optional<std::string> resolveLinks(const std::string& cleaned) {
  char buf[PATH_MAX];
  if (!::realpath(cleaned.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

base::Result<std::unique_ptr<Lease>> takeLock(const std::string& name, const std::string&) {
  auto dir = lockFolder();
  if (!dir) return base::Fail(base::WrapError(std::string(kErrLockCreate), dir.error()));
  const std::string file = *dir + "/" + name.substr(name.find('\\') + 1) + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::WrapError(std::string(kErrLockCreate), base::LastErrnoError("open")));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Fail(std::string(kErrBusy));
    return base::Fail(base::WrapError(std::string(kErrLockWait), base::ErrnoError("flock", err)));
  }
  return std::unique_ptr<Lease>(new flockLease(fd));
}

}  // namespace sys

}  // namespace vq::platform
