/*
 * Makes, moves and removes single folders through Win32 calls on widened paths. A taken name is an
 * answer for MakeDir but an error for RenameNoReplace, and RemoveDir looks at the attributes
 * before it deletes.
 */
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/safeio/dirs.hpp"

namespace vq::safeio::dirs {

base::Result<bool> MakeDir(const std::string& path) {
  const std::wstring w = base::Widen(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return true;
  // Read at once, before another call can overwrite the thread's last error.
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return base::Fail(base::win::WinError("CreateDirectoryW", code));
}

base::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target always fails the move.
  const std::wstring f = base::Widen(from);
  const std::wstring t = base::Widen(to);
  // Without MOVEFILE_COPY_ALLOWED a folder cannot move to another volume; such a move fails
  // instead of becoming a copy.
  if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) return base::win::LastWinError("MoveFileExW");
  return {};
}

base::Error RemoveDir(const std::string& path) {
  const std::wstring w = base::Widen(path);
  // RemoveDirectoryW would also remove a junction or a directory link itself.
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::win::LastWinError("GetFileAttributesW");
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::win::WinError("RemoveDirectoryW", ERROR_DIRECTORY);
  }
  if (!RemoveDirectoryW(w.c_str())) return base::win::LastWinError("RemoveDirectoryW");
  return {};
}

}  // namespace vq::safeio::dirs
