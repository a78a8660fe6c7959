// Folder operations that never replace or follow: a new folder, a move to a
// free name, the removal of an empty folder.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace vq::safeio::dirs {

// Creates one folder that must not exist yet (owner-only on POSIX). Returns
// false with no error when the name is taken.
base::Result<bool> MakeDir(const std::string& path);

// Moves a folder to a name that must be free; an existing entry there, even
// an empty folder, is never replaced.
base::Error RenameNoReplace(const std::string& from, const std::string& to);

// Removes an empty folder (never a file, never a non-empty folder).
base::Error RemoveDir(const std::string& path);

}  // namespace vq::safeio::dirs
