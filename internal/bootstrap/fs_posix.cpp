/*
 * Walks folder trees with POSIX calls and keeps no state between calls. The creating and removing
 * functions recurse, one up towards the root and the other down to the leaves, and both judge each
 * path by lstat, so a symbolic link counts as a link and not as the folder behind it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/base/syserror.hpp"
#include "internal/bootstrap/fs.hpp"

namespace vq::bootstrap::fs {

base::Error makeDirs(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir", ENOTDIR);
  }
  // "/x/y" cuts at 2 and makes "/x" first; "/x" cuts at 0, which ends the recursion before an
  // empty path.
  const size_t cut = path.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (base::Error e = makeDirs(path.substr(0, cut))) return e;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int e = errno;
    // Another process can create the folder after the lstat above, so EEXIST is success if a real
    // folder is there now.
    if (e == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir", e);
  }
  return {};
}

base::Result<bool> emptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::Fail(base::LastErrnoError("opendir"));
  bool empty = true;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

base::Error removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::LastErrnoError("lstat");
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::LastErrnoError("unlink");
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::LastErrnoError("opendir");
  // Names are gathered and the stream closed before recursing, so a deep tree does not hold one
  // descriptor per level.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  base::Error first;
  for (const auto& n : names) {
    // A failed entry does not stop its siblings; the first error is kept, because the rmdir
    // failure that follows is only its consequence.
    if (base::Error e = removeTree(path + "/" + n); e && !first) first = e;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = base::LastErrnoError("rmdir");
  return first;
}

}  // namespace vq::bootstrap::fs
