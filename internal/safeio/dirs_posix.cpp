#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/base/syserror.hpp"
#include "internal/safeio/dirs.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace vq::safeio::dirs {

base::Result<bool> MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return base::Fail(base::LastErrnoError("mkdir"));
}

base::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // Plain rename() would quietly replace an empty folder at `to`.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e != ENOSYS && e != EINVAL) return base::ErrnoError("renameat2", e);
  // A file system without the flag: refuse any entry at the name, then move.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return base::ErrnoError("rename", EEXIST);
  if (errno != ENOENT) return base::LastErrnoError("lstat");
  if (::rename(from.c_str(), to.c_str()) != 0) return base::LastErrnoError("rename");
  return {};
}

base::Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::LastErrnoError("rmdir");
  return {};
}

}  // namespace vq::safeio::dirs
