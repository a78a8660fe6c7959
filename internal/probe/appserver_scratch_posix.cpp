/*
 * Removes a path depth first, children before their folder, because rmdir takes only an empty one.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.hpp"
#include "internal/probe/appserver_detail.hpp"

namespace vq::probe {

base::Error removeTree(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder fails the directory test below and is
  // unlinked.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : base::LastErrnoError("lstat");
  if (!S_ISDIR(st.st_mode)) {  // a file or a symbolic link, which is removed itself
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::LastErrnoError("unlink");
    return {};
  }
  base::Error first;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      base::Error err = removeTree(path + "/" + name);
      if (err && !first) first = err;
    }
    ::closedir(d);
  } else {
    first = base::LastErrnoError("opendir");
  }
  // A child that stayed makes rmdir fail too, but the child's own error is the one kept.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = base::LastErrnoError("rmdir");
  return first;
}

}  // namespace vq::probe
