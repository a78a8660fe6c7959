// What this process knows of itself: the profile folder of its own token, the
// local application data folder and its own program file.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/helper.hpp"

namespace vq::setup {

// The profile folder of the process token, absolute and cleaned, or
// "E_PROFILE: perfil vinculado ao usuário não foi identificado".
base::Result<std::string> ActualProfile();

// The local application data folder (POSIX: $XDG_STATE_HOME, else
// ~/.local/state), absolute and cleaned.
base::Result<std::string> LocalAppData();

// The program file of this process.
inline base::Result<std::string> OwnExecutable() { return platform::OwnExecutable(); }

}  // namespace vq::setup
