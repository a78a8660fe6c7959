// The skill step after a successful Apply: installs the ferretkit skill,
// records its ownership and turns on network access of the workspace sandbox.
#pragma once

#include <string>
#include <string_view>

#include "internal/engine/engine.hpp"

namespace vq::engine {

struct SkillOutcome {
  std::string skill;    // ferretkit_skill of the result
  std::string network;  // workspace_network of the result
};

// Never fails the run: every outcome is a pair of status words; a word that
// stands for a failure has its cause recorded in the collector of `ctx`
// first. `report` is the report of the Apply that just succeeded and is
// updated in place (a new backup, the new config_sha256); `gate` may be empty.
SkillOutcome ConfigureFerretkit(const base::Context& ctx, std::string_view home, Report* report,
                                const GateFunc& gate);

}  // namespace vq::engine
