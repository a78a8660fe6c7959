// The ferretkit skill: its bundle, the file set it installs into a Codex home
// and the removal of an owned, untouched install.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"

namespace vq::ferretkit {

// The skill's folder in a home: skills\ferretkit.
std::string SkillDir(std::string_view home);

// Installs the skill into the home's skills\ferretkit; returns the status word.
// A word for a stopped install is returned after its cause went into the
// collector of `ctx` (operation "ferretkit.install").
std::string Install(const base::Context& ctx, std::string_view home);

// Whether an upgrade moved an untouched earlier version into the home's
// backups (ferretkit-v1-*): a skill folder missing beside one is what a
// stopped upgrade left, not a folder this system may claim.
bool EarlierVersionAside(std::string_view home);

// What became of an owned skill folder.
enum class Removal {
  kGone,     // the folder is gone (or was never there)
  kKept,     // it holds something that is not a file of the set: left alone
  kStopped,  // a step failed; its cause is in the collector ("ferretkit.remove")
};

// Removes the skill when the folder holds nothing but files of the current
// set, each with its exact bytes: the whole set, or what a removal that
// stopped part-way left of it.
Removal RemoveOwned(const base::Context& ctx, std::string_view home);

}  // namespace vq::ferretkit
