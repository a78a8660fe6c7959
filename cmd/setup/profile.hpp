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

#ifdef _WIN32
// The failure of one of those look-ups: its own text, with the failing call
// and its Windows error kept as the cause.
base::Error ProfileFailure(std::string_view text, std::string_view call, unsigned long code);
#endif

// The program file of this process.
inline base::Result<std::string> OwnExecutable() { return platform::OwnExecutable(); }

}  // namespace vq::setup
