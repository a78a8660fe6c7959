// Shared by the bootstrap tests: this test program's object-name suffix and
// the guardian arguments that make a copy of it the guardian.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "internal/bootstrap/guardian.hpp"

namespace vq::bootstrap::testing {

inline std::string ObjectSuffix() {
#ifdef _WIN32
  return "-test-" + std::to_string(_getpid());
#else
  return "-test-" + std::to_string(::getpid());
#endif
}

}  // namespace vq::bootstrap::testing
