#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/engine/home.hpp"

namespace vq::engine {
// Junctions and other reparse points are not links to std::filesystem.
bool IsReparsePoint(const std::string& p) {
  DWORD attr = GetFileAttributesW(base::Widen(p).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
}  // namespace vq::engine
