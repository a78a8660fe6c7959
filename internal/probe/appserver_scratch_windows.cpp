/*
 * Removes a path depth first through the wide-character API, going on after a failure and
 * returning the first error.
 */
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/probe/appserver_detail.hpp"

namespace vq::probe {

namespace {

// Windows reports a missing last name and a missing parent folder with different codes; both mean
// there is nothing left to remove.
bool Missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

base::Error RemoveW(const std::wstring& p) {
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return Missing(e) ? base::Error() : base::win::WinError("GetFileAttributesW", e);
  }
  // DeleteFileW refuses a read-only file, so the attribute is cleared first.
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  const bool link = attrs & FILE_ATTRIBUTE_REPARSE_POINT;
  base::Error first;
  // Listing a junction would show its target's entries, and the recursion would delete those.
  if (dir && !link) {
    WIN32_FIND_DATAW fd;
    base::win::UniqueFind find(FindFirstFileW((p + L"\\*").c_str(), &fd));
    if (find) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        base::Error err = RemoveW(p + L"\\" + name);
        if (err && !first) first = err;
      } while (FindNextFileW(find.Get(), &fd));
    }
  }
  // A junction or a directory link goes with RemoveDirectoryW, which never
  // touches its target.
  BOOL ok = dir ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  if (!ok) {
    DWORD e = GetLastError();
    // The first error wins: a held file's sharing error must not be hidden by its folder's "not
    // empty", since the retry depends on it.
    if (!Missing(e) && !first) first = base::win::WinError(dir ? "RemoveDirectoryW" : "DeleteFileW", e);
  }
  return first;
}

}  // namespace

base::Error removeTree(const std::string& path) { return RemoveW(base::Widen(path)); }

}  // namespace vq::probe
