// Paths of the built programs as the test process sees them (under Wine the
// Linux root is drive Z:).
#pragma once

#include <string>

namespace vq::setup::testing {

inline std::string HostPath(std::string p) {
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') {
    for (auto& c : p) {
      if (c == '/') c = '\\';
    }
    return "Z:" + p;
  }
#endif
  return p;
}

}  // namespace vq::setup::testing
