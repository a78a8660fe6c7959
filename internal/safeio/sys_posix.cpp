// POSIX backend: owner-only modes (0600 files, 0700 folders) stand in for the
// protected DACL, symbolic links for links and junctions, st_dev/st_ino for the
// file identity.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::safeio::sys {

namespace {

// The link flag can only be set from an lstat result, because fstat describes an open file and not
// a name.
Stat fromStat(const struct stat& st) {
  Stat out;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.link = S_ISLNK(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 5 s and 7 ns become 5000000007. The cast comes before the product
  // so that a narrower time_t cannot overflow.
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Inode numbers repeat across devices, so a file is identified by device and inode together.
  out.id.volume = static_cast<uint64_t>(st.st_dev);
  out.id.index = static_cast<uint64_t>(st.st_ino);
  return out;
}

// Returns 0 for an error without a system code. No errno constant is 0, so IsNotFound and IsExists
// then answer false.
long codeOf(const base::Error& err) {
  auto code = base::SystemErrorCode(err);
  return code ? *code : 0;
}

}  // namespace

// The identity flag is ignored, as lstat delivers device and inode at no extra cost.
base::Result<std::optional<Stat>> Lstat(const std::string& path, bool) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as "not found". A path that runs through a regular file fails with
    // ENOTDIR and stays an error.
    if (errno == ENOENT) return std::optional<Stat>();
    return base::Fail(base::LastErrnoError("lstat"));
  }
  return std::optional<Stat>(fromStat(st));
}

base::Result<File> File::OpenRead(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; Fstat refuses it afterwards.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::LastErrnoError("open"));
  File f;
  // From here f owns the descriptor, and its destructor closes it if it is not moved on.
  f.handle_ = fd;
  return f;
}

base::Result<File> File::CreateExclusive(const std::string& path) {
  // O_CREAT with O_EXCL checks and creates in one step, and a symbolic link under that name counts
  // as existing too. The umask can only take bits away from 0600, so the file is never open to
  // others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::LastErrnoError("open"));
  File f;
  f.handle_ = fd;
  return f;
}

base::Result<File> File::OpenTruncate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::LastErrnoError("open"));
  File f;
  f.handle_ = fd;
  // Sets the mode on the descriptor before the caller can write any bytes. On failure the error is
  // built first, then f closes the file.
  if (::fchmod(fd, 0600) != 0) return base::Fail(base::LastErrnoError("fchmod"));
  return f;
}

base::Result<Stat> File::Fstat() const {
  struct stat st;
  // Asks the open file and not its name, so a later rename over the path does not change the
  // answer. Its id can be compared with that of Lstat.
  if (::fstat(static_cast<int>(handle_), &st) != 0) return base::Fail(base::LastErrnoError("fstat"));
  return fromStat(st);
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal that arrives before any byte was read only repeats the call. A short count is
    // returned as it is.
    if (errno != EINTR) return base::Fail(base::LastErrnoError("read"));
  }
}

base::Result<size_t> File::ReadAt(uint64_t offset, char* buf, size_t n) {
  for (;;) {
    // pread leaves the file position where it was, unlike the Windows backend.
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::LastErrnoError("pread"));
  }
}

base::Error File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::LastErrnoError("write");
    }
    // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
    // other 6. After an error, the bytes already taken stay in the file.
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

base::Error File::Sync() {
  // Covers the file itself but not its name in the folder, which needs SyncDir.
  if (::fsync(static_cast<int>(handle_)) != 0) return base::LastErrnoError("fsync");
  return {};
}

base::Error File::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before the close, so that even after a failed close a second call cannot close a
  // descriptor number that has since been given to another file.
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::LastErrnoError("close");
  return {};
}

bool File::IsOpen() const { return handle_ >= 0; }

bool IsNotFound(const base::Error& err) { return codeOf(err) == ENOENT; }
bool IsExists(const base::Error& err) { return codeOf(err) == EEXIST; }

// Recurses upwards until a folder exists, then creates on the way back: with only /a present,
// /a/b/c makes /a/b first and then /a/b/c. stat follows links, so a link to a folder counts as a
// folder.
base::Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir", ENOTDIR);
  }
  std::string parent = Dir(path);
  // The parent of the root is the root itself, which ends the recursion.
  if (parent != path) {
    if (auto err = MkdirAll(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved because the stat below may overwrite errno. If someone else created the folder since
    // the first check, EEXIST is success.
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir", e);
  }
  return {};
}

base::Error SecurePath(const std::string& path, bool directory) {
  // chmod on the name would follow a link put there meanwhile; refuse links.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return fault::Wrap(kMsgAclProtect, "file.set-security",
                       base::LastErrnoError("lstat"));
  }
  if (S_ISLNK(st.st_mode)) {
    return fault::Wrap(kMsgAclProtect, "file.set-security",
                       base::ErrnoError("chmod", ELOOP));
  }
  // A folder also needs the execute bit, without which its owner could not enter it.
  if (::chmod(path.c_str(), directory ? 0700 : 0600) != 0) {
    return fault::Wrap(kMsgAclProtect, "file.set-security",
                       base::LastErrnoError("chmod"));
  }
  return {};
}

base::Error SwapCandidate(const std::string& candidate, const std::string& target, const std::string&,
                          bool target_exists) {
  // rename replaces in one step: there is no moment without a target.
  if (target_exists) {
    if (::rename(candidate.c_str(), target.c_str()) != 0) return base::LastErrnoError("rename");
    return {};
  }
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, candidate.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These codes say that the flag is not supported here, so the link below is tried. Any other
  // code is final, such as EEXIST for a name already taken.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return base::LastErrnoError("renameat2");
#endif
  // A file system without RENAME_NOREPLACE: link refuses an existing name too.
  if (::link(candidate.c_str(), target.c_str()) != 0) return base::LastErrnoError("link");
  (void)::unlink(candidate.c_str());
  // The target is complete at this point, so a failed unlink of the candidate's name is not
  // reported.
  return {};
}

base::Error SwapKeeping(const std::string& candidate, const std::string& target, const std::string& keep) {
  // The link keeps the old bytes without a copy; rename then swaps in one step.
  if (::link(target.c_str(), keep.c_str()) != 0) return base::LastErrnoError("link");
  // Until this step target and keep are two names of the old file; the rename takes the first one
  // away and leaves the old bytes under keep. If it fails, the error is built before unlink can
  // change errno, and the extra name is removed.
  if (::rename(candidate.c_str(), target.c_str()) != 0) {
    base::Error err = base::LastErrnoError("rename");
    (void)::unlink(keep.c_str());
    return err;
  }
  return {};
}

base::Result<bool> OwnerOnly(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::LastErrnoError("lstat"));
  // No bit for group or others may be set: 0600 passes, 0640 leaves 040 and fails. With lstat, a
  // link is judged by its own owner and mode.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

base::Error RemoveFile(const std::string& path) {
  // A missing file is an error here, one that IsNotFound recognises.
  if (::unlink(path.c_str()) != 0) return base::LastErrnoError("unlink");
  return {};
}

base::Error CopyMetadata(const std::string& target, const std::string& candidate) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return base::LastErrnoError("lstat");
  // Mode and times are both set through this one descriptor, so they reach the same file even if
  // the name changes hands. Read access is enough, since both calls depend on ownership.
  int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::LastErrnoError("open");
  base::Error err;
  // The mask drops the file type bits: 0100644 becomes 0644.
  if (::fchmod(fd, st.st_mode & 07777) != 0) err = base::LastErrnoError("fchmod");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Skipped after a failed fchmod, so the first error is the one returned.
  if (!err && ::futimens(fd, times) != 0) err = base::LastErrnoError("futimens");
  ::close(fd);
  return err;
}

base::Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::LastErrnoError("open");
  base::Error err;
  // The error is built before the close, which could overwrite errno.
  if (::fsync(fd) != 0) err = base::LastErrnoError("fsync");
  ::close(fd);
  return err;
}

bool BusyCode(long) { return false; }

bool IsAbs(std::string_view path) { return base::path::posix::IsAbs(path); }
std::string Clean(std::string_view path) { return base::path::posix::Clean(path); }
std::string Dir(std::string_view path) { return base::path::posix::Dir(path); }
std::string Join(std::string_view dir, std::string_view name) { return base::path::posix::Join(dir, name); }
bool IsNetwork(std::string_view) { return false; }

}  // namespace vq::safeio::sys
