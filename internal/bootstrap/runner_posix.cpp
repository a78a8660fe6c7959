/*
 * Implements the runners' file check, folder creation and free-space query with POSIX calls; a
 * failed mkdir or statvfs becomes an error with the strerror text.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "internal/bootstrap/runner.hpp"
#include "internal/bootstrap/runner_sys.hpp"

namespace vq::bootstrap {

namespace sys {

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<bool> makeNewFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return base::Fail(std::string("mkdir: ") + std::strerror(errno));
}

base::Result<uint64_t> freeBytes(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return base::Fail(std::string("statvfs: ") + std::strerror(errno));
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace sys

}  // namespace vq::bootstrap
