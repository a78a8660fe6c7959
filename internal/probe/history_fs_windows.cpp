/*
 * Reports the free bytes open to the calling user on the volume holding a path.
 */
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/probe/history.hpp"

namespace vq::probe {

base::Result<uint64_t> historyFree(std::string_view path) {
  if (!base::ValidUtf8(path)) return base::Fail(base::NewError("history.free: caminho não é UTF-8"));
  std::wstring wide = base::Widen(path);
  ULARGE_INTEGER avail{};
  // The first output honours per-user quotas, so it can be below the volume's free space.
  if (!GetDiskFreeSpaceExW(wide.c_str(), &avail, nullptr, nullptr)) {
    return base::Fail(base::win::LastWinError("GetDiskFreeSpaceExW"));
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

}  // namespace vq::probe
