// Fixtures shared by the platform tests.
#pragma once

#include <algorithm>
#include <string>

#include "internal/safeio/testfs_test.hpp"

namespace vq::platform::testutil {

// A relative path written with backslashes, in this system's form.
inline std::string Rel(std::string p) {
#ifndef _WIN32
  std::replace(p.begin(), p.end(), '\\', '/');
#endif
  return p;
}

// The bytes of a small 64-bit console executable image.
inline std::string Console() { return safeio::testfs::ReadFile(safeio::testfs::Testdata("realdir/console.exe")); }

}  // namespace vq::platform::testutil
