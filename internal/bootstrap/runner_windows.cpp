/*
 * Implements the runners' file check, folder creation and free-space query with Win32 calls on
 * widened paths; a failed creation or query becomes an error naming the call.
 */
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/bootstrap/runner.hpp"
#include "internal/bootstrap/runner_sys.hpp"

namespace vq::bootstrap {

namespace sys {

bool isRegularFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(base::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

base::Result<bool> makeNewFolder(const std::string& path) {
  if (CreateDirectoryW(base::Widen(path).c_str(), nullptr)) return true;
  // Read at once, before another call can overwrite the thread's last error.
  const DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS) return false;
  return base::Fail(base::win::WinError("CreateDirectoryW", e));
}

base::Result<uint64_t> freeBytes(const std::string& path) {
  ULARGE_INTEGER avail{};
  // The first count respects the user's quota; the volume totals are not asked for.
  if (!GetDiskFreeSpaceExW(base::Widen(path).c_str(), &avail, nullptr, nullptr)) {
    return base::Fail(base::win::LastWinError("GetDiskFreeSpaceExW"));
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

}  // namespace sys

}  // namespace vq::bootstrap
