// Repair mode: reusing the key of the active installation at start-up, and
// the check in step 3 that config.toml still carries that key.
#pragma once

#include <string_view>

#include "cmd/setup/options.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace vq::setup {

// Whether config.toml selects our provider with `baseURL` (one trailing "/"
// allowed) and carries `key` byte for byte in its key header. A leading
// byte-order mark is skipped; a key that is not a customer key never matches.
bool RepairProviderMatches(std::string_view config, std::string_view key, std::string_view baseURL);

// Fills startupKey and reusedKey from the active installation of the Codex
// home when its recorded variables and config.toml agree; otherwise returns
// the options unchanged. Uses the table's profile, environment, path check,
// installation record and bounded read.
base::Result<Options> PrepareRepair(const Options& opts, const Neighbours& n, std::string_view baseURL);

// E_REPAIR_CHANGED when the reused key is still the run's key and config.toml
// no longer carries it.
base::Error RecheckRepairKey(std::string_view config, const Options& opts, const config::Settings& settings,
                             std::string_view baseURL);

}  // namespace vq::setup
