// The single entry of the conversation history migration: proves the client
// executable, the home and that no client runs, asks the client itself (in a
// throw-away profile, behind a loopback guard that refuses every request)
// whether a managed policy forbids the move, runs the driver, and proves
// that auth.json and config.toml of the home were left as they were.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_report.hpp"

namespace vq::probe {

// Moves every local conversation of `home` to settings.Provider. `scratch`
// is the private folder ("thread-migration" or "thread-migration-openai" in
// the state folder) that holds the native scratch folder. `stop` may be
// empty (sandbox runs). Only Provider and Model of the settings are read;
// `catalog` is empty on uninstall. The report is filled on every way out;
// report.Code is the migration code of the returned error.
base::Error MigrateThreads(const base::Context& ctx, std::string_view executable, std::string_view home,
                           std::string_view scratch, const StopCheck& stop, const config::Settings& settings,
                           const std::vector<std::string>& catalog, ThreadMigrationReport& report);

// Starts and initialises the client for the policy request.
using migrationStarter = std::function<base::Result<std::unique_ptr<migrationRPC>>(const base::Context&)>;

// The policy gate, the catalog selection and the driver.
base::Error dispatchMigration(const base::Context& ctx, const migrationStarter& start, std::string_view home,
                              const StopCheck& stop, const config::Settings& settings,
                              const std::vector<std::string>& catalog, ThreadMigrationReport& report);

// A new private "native-" folder inside `root`, made by this call alone.
base::Result<std::string> newNativeFolder(std::string_view root);

// The ten overrides the policy child runs with, each after its own "-c".
std::vector<std::string> migrationOverrides();

}  // namespace vq::probe
