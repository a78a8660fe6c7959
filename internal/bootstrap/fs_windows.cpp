/*
 * Does the folder work through the wide Win32 calls, on paths widened from the callers' strings.
 * Creation climbs to the nearest existing parent and removal descends depth first, and both look
 * at the reparse attribute so that a junction or folder link is not treated as a plain folder.
 * Listings are held by an owning find handle, which closes on each return path.
 */
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/bootstrap/fs.hpp"

namespace vq::bootstrap::fs {

namespace {

// Either code means the entry, or a folder above it, is already gone, which removal counts as
// success.
bool missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

base::Error removeW(const std::wstring& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return missing(e) ? base::Error() : base::win::WinError("GetFileAttributesW", e);
  }
  // Windows refuses to delete a read-only entry. The result is not checked here because a failure
  // shows up again in the delete below.
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  base::Error first;
  if (dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    base::win::UniqueFind find(FindFirstFileW((p + L"\\*").c_str(), &fd));
    // If the listing cannot be opened, the loop is skipped and RemoveDirectoryW reports the error
    // for a folder that still has content.
    if (find) {
      do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if (base::Error e = removeW(p + L"\\" + name); e && !first) first = e;
      } while (FindNextFileW(find.Get(), &fd));
    }
  }
  // A junction or a folder link goes with RemoveDirectoryW, which never
  // touches its target.
  if (!(dir ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str()))) {
    const DWORD e = GetLastError();
    if (!missing(e) && !first) first = base::win::WinError(dir ? "RemoveDirectoryW" : "DeleteFileW", e);
  }
  return first;
}

}  // namespace

base::Error makeDirs(const std::string& path) {
  const std::wstring w = base::Widen(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return {};
    return base::win::WinError("CreateDirectoryW", ERROR_ALREADY_EXISTS);
  }
  const size_t cut = path.find_last_of('\\');
  // "C:\x" cuts at 2, so the bare drive "C:" is not passed on; "C:\x\y" cuts at 4 and makes "C:\x"
  // first.
  if (cut != std::string::npos && cut > 2) {
    if (base::Error e = makeDirs(path.substr(0, cut))) return e;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD e = GetLastError();
    // Something appeared since the attributes were read; the second pass accepts it if it is a
    // plain folder and fails if it is a file or link.
    if (e == ERROR_ALREADY_EXISTS) return makeDirs(path);
    return base::win::WinError("CreateDirectoryW", e);
  }
  return {};
}

base::Result<bool> emptyDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  base::win::UniqueFind find(FindFirstFileW((base::Widen(path) + L"\\*").c_str(), &fd));
  // A folder that is missing or cannot be listed gives an error, not "empty".
  if (!find) return base::Fail(base::win::LastWinError("FindFirstFileW"));
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") return false;
  } while (FindNextFileW(find.Get(), &fd));
  return true;
}

base::Error removeTree(const std::string& path) { return removeW(base::Widen(path)); }

}  // namespace vq::bootstrap::fs
