/*
 * Reports the free bytes on the filesystem holding a path, through statvfs.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/syserror.hpp"
#include "internal/probe/history.hpp"

namespace vq::probe {

base::Result<uint64_t> historyFree(std::string_view path) {
  struct statvfs st {};
  if (statvfs(std::string(path).c_str(), &st) != 0) return base::Fail(base::LastErrnoError("statvfs"));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace vq::probe
