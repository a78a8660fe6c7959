// The workflow's dealings with the official clients themselves: the catalog
// snapshot and hosted default model of the run, the first install, the
// desktop agent priming, the selected clients, the catalog capability of each
// client executable with the compatibility update, and the measured shutdown.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/workflow.hpp"
#include "internal/platform/stop.hpp"

namespace vq::setup {

// What a process-termination failure tells of itself; the shutdown record
// takes the first cause along a stop error that offers it.
using ProcessCloseFacts = platform::ProcessCloseFacts;

// The run's catalog snapshot: fetched, or the built-in catalog when offline;
// its source must be the settings' URL and its models must hold the
// settings' model. The attempts are kept on every outcome.
probe::CatalogFetch SelectionCatalogSnapshot(const base::Context& ctx, bool offline,
                                             const std::function<probe::CatalogFetch(const base::Context&,
                                                                                     std::string_view)>& fetch,
                                             const config::Settings& settings);

// The hosted default model: the first catalog entry when it has priority 0,
// is supported in the API and is allowed; only for the built-in catalog URL,
// online, without the model option.
std::string HostedSelection(const Options& opts, const config::Settings& settings,
                            const probe::RemoteCatalogSnapshot& snapshot);

// Whether the Host has no client at all (one that never answered its version
// query counts as one: no second client is installed beside it).
bool NeedsFirstClient(const platform::Host& host);
// A client exists but never answered its version query, and no verified
// command-line client stands in for it: the run cannot go on as if it were
// absent.
bool UnverifiedClientOnly(const platform::Host& host);
// The first command-line client when the user has none.
HostOutcome EnsureFirstClient(const base::Context& ctx, const Progress& progress, const Neighbours& n,
                              const platform::Host& host);
// The desktop agent, unless a conversation transaction is pending in the home.
HostOutcome PrepareRegisteredDesktop(const base::Context& ctx, const Neighbours& n, std::string_view home,
                                     const platform::Host& host, const PathRules& paths);
base::Error RequireSelectedClients(std::string_view word, const platform::Host& host);
// Native client name -> executable of the selection.
base::Result<std::map<std::string, std::string>> SelectedNativeClients(std::string_view word,
                                                                      const platform::Host& host);

struct CompatibleClients {
  platform::Host host;
  config::Settings settings;
  probe::CatalogModeReport mode;
  CompatibilityRepairReport repair;
  std::vector<std::string> warnings;
  base::Error error;
};
using CompatibilityUpdate = std::function<UpdateOutcome(const base::Context&, const Progress&, const platform::Host&)>;
// The capabilities of the client executables, the compatibility update of a
// desktop app that cannot take a catalog URL, and the catalog mode.
CompatibleClients PrepareCompatibleClients(const base::Context& ctx, std::string_view word, std::string_view root,
                                           const Progress& progress, const Neighbours& n,
                                           const CompatibilityUpdate& update, const Options& opts,
                                           const platform::Host& host, const config::Settings& settings,
                                           const probe::RemoteCatalogSnapshot& snapshot);

// Stops the clients and records one measurement; fails only when the context ended.
base::Error AttemptShutdown(const base::Context& ctx, Result& r, std::string_view phase, const Neighbours& n,
                            const platform::Host& host);
// The code of a stop or check error for the measurement.
std::string ShutdownCode(const base::Error& err);

}  // namespace vq::setup
