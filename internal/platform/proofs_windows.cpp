// Long path names on Windows (8.3 short names resolved).
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/proofs.hpp"

namespace vq::platform {

base::Result<std::string> longWindowsPath(const std::string& path) {
  // Room for the longest path Windows accepts, 32767 characters, and its terminating null.
  std::wstring buf(32768, L'\0');
  const DWORD n = GetLongPathNameW(base::Widen(path).c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  // Zero means failure, such as a missing file; n at or above the buffer's size is the size
  // needed. On success n leaves out the null.
  if (n == 0 || n >= buf.size()) return base::Fail(errDesktopCacheFile());
  buf.resize(n);
  return base::path::win::Clean(base::Narrow(buf));
}

}  // namespace vq::platform
