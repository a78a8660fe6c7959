// The file-system calls of safeio, one backend per system (sys_windows.cpp,
// sys_posix.cpp). Paths are cleaned, absolute and UTF-8. Errors are raw
// system errors (base::SystemError); the caller adds the coded message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::safeio::sys {

struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct Stat {
  bool regular = false;
  bool directory = false;
  bool link = false;  // symbolic link, or any entry with the reparse-point attribute
  uint64_t size = 0;
  int64_t mtime = 0;  // system units; only compared
  FileId id;
};

// The entry itself, links not followed. nullopt: not found. With `identity`
// false the id may be left zero (cheaper on Windows).
base::Result<std::optional<Stat>> Lstat(const std::string& path, bool identity);

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens for reading without following a final link (folders open too, so
  // that Fstat can tell them apart).
  static base::Result<File> OpenRead(const std::string& path);
  // Creates a new owner-only file for writing; an existing one is an error
  // (IsExists).
  static base::Result<File> CreateExclusive(const std::string& path);
  // Opens an existing file for writing and empties it (owner-only on POSIX);
  // never creates one, never follows a final link.
  static base::Result<File> OpenTruncate(const std::string& path);

  base::Result<Stat> Fstat() const;
  // Up to n bytes; 0 at the end.
  base::Result<size_t> Read(char* buf, size_t n);
  // Up to n bytes at `offset`; 0 at the end. On Windows the file position
  // moves, so do not mix it with Read.
  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n);
  base::Error WriteAll(std::string_view bytes);
  // Flushes the content to the disk.
  base::Error Sync();
  // Closes; the error of the close, if any. Closing twice is a no-op.
  base::Error Close();
  bool IsOpen() const;

 private:
  intptr_t handle_ = -1;  // fd or HANDLE
};

bool IsNotFound(const base::Error& err);
bool IsExists(const base::Error& err);

// Creates the folder with its missing parents (default security).
base::Error MkdirAll(const std::string& path);

// Gives the file or folder the private security descriptor. Errors carry
// their coded E_ACL message already.
base::Error SecurePath(const std::string& path, bool directory);

// Swaps the candidate in: replaces the existing target (target_exists), or
// moves the candidate to a name that must be free. A replacement that moves
// the target away first (ReplaceFileW) moves it to `backup`, a name of ours,
// and deletes that copy once the candidate is in place.
base::Error SwapCandidate(const std::string& candidate, const std::string& target, const std::string& backup,
                          bool target_exists);

// Swaps the candidate in over the existing target and leaves the replaced
// file under `keep` (a free name of ours beside it) instead of deleting it:
// POSIX links the target to `keep` and renames; Windows' ReplaceFileW moves
// it there itself. A replacement stopped half way leaves no target, the
// candidate under its name and the old bytes under `keep`.
base::Error SwapKeeping(const std::string& candidate, const std::string& target, const std::string& keep);

// True when the file belongs to the current user and nobody else may change
// it (the private descriptor of SecurePath; POSIX: mode 0600 or tighter).
base::Result<bool> OwnerOnly(const std::string& path);

base::Error RemoveFile(const std::string& path);

// Gives `candidate` the modification time and the access rights of `target`
// (POSIX: its mode bits; Windows: its DACL, inherited or protected as it is),
// so that a swap leaves the file looking as it did.
base::Error CopyMetadata(const std::string& target, const std::string& candidate);

// Flushes the folder's entries to the disk, so that a rename in it survives
// a power loss.
base::Error SyncDir(const std::string& path);

// One of the Windows error codes that mark a busy replacement.
bool BusyCode(long code);

// Cleaning and walking by this system's path rules.
bool IsAbs(std::string_view path);
std::string Clean(std::string_view path);
std::string Dir(std::string_view path);
std::string Join(std::string_view dir, std::string_view name);
// The last component.
std::string Base(std::string_view path);
// After cleaning: a network share or a device path.
bool IsNetwork(std::string_view cleaned);

}  // namespace vq::safeio::sys
