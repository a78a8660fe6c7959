// The ferretkit skill: its bundle, the file set it installs into a Codex home
// and the removal of an owned, untouched install.
#pragma once

#include <string>
#include <string_view>

namespace vq::ferretkit {

// Installs the skill into the home's skills\ferretkit; returns the status word.
std::string Install(std::string_view home);

// Removes the skill when the folder holds exactly the current file set.
void RemoveOwned(std::string_view home);

}  // namespace vq::ferretkit
