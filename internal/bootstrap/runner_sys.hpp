// What the runners need of each system (runner_windows.cpp, runner_posix.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"

namespace vq::bootstrap::sys {

bool isRegularFile(const std::string& path);
// Creates the folder; false when the name exists already.
base::Result<bool> makeNewFolder(const std::string& path);
// Free bytes of the path's volume available to this user.
base::Result<uint64_t> freeBytes(const std::string& path);

}  // namespace vq::bootstrap::sys
