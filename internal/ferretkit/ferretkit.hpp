// The ferretkit skill: its bundle, the file set it installs into a Codex home
// and the removal of an owned, untouched install.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"

namespace vq::ferretkit {

// Installs the skill into the home's skills\ferretkit; returns the status word.
// A word for a stopped install is returned after its cause went into the
// collector of `ctx` (operation "ferretkit.install").
std::string Install(const base::Context& ctx, std::string_view home);

// Removes the skill when the folder holds exactly the current file set; a
// removal that stops records its cause ("ferretkit.remove").
void RemoveOwned(const base::Context& ctx, std::string_view home);

}  // namespace vq::ferretkit
