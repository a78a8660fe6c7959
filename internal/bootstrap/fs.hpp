// The folder operations of the managed install that safeio does not offer:
// owner-only folder trees, the emptiness test of a stage, and the removal of
// a scratch tree that never follows a link out of it.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace vq::bootstrap::fs {

// Creates the folder and its missing parents (mode 0700 on POSIX; Windows
// folders inherit the private parent's access).
base::Error makeDirs(const std::string& path);

// Whether the folder exists, can be listed and holds nothing.
base::Result<bool> emptyDir(const std::string& path);

// Removes `path` and everything below it. A link or junction met on the way
// is removed itself; what it points to is never touched.
base::Error removeTree(const std::string& path);

}  // namespace vq::bootstrap::fs
