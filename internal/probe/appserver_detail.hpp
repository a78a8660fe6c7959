// What the app-server sources share among themselves.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace vq::probe {

// Removes the file or folder tree at `path`; a link or junction is removed
// itself, never followed. A missing path is no error. The first failure is
// returned (its system error in the chain) after the rest was tried.
base::Error removeTree(const std::string& path);

}  // namespace vq::probe
