// The normal run: the real neighbours of this build and the gateway client
// of the built-in base URL.
#include "buildsettings.hpp"
#include "cmd/setup/elevation.hpp"
#include "cmd/setup/profile.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/stop.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::setup {

namespace {

// The stand-in of an operation whose subsystem this build does not carry yet.
base::Error unavailable() { return base::NewError(std::string(text::kNotImplemented)); }

}  // namespace

Neighbours RealNeighbours(Terminal& term, const KeyInput& keys) {
  Neighbours n;
  n.initialSettings = [&term, &keys](const base::Context& ctx, const Progress& progress, const GatewayProbe& probe,
                                     const Options& opts) {
    const KeyReader reader = [&keys](const Options& o) { return readKey(o, keys); };
    return initialSettings(ctx, progress, getSettings(reader), probe, opts, term);
  };
  n.discover = platform::Discover;
  n.rejectElevated = [](const Options&) { return rejectElevated(); };
  n.validateConsoleExecutable = platform::ValidateConsoleExecutable;
  n.actualProfile = ActualProfile;
  n.acquireLock = platform::AcquireLock;
  n.stop = platform::Stop;
  n.assertStopped = platform::AssertStopped;
  n.primeDesktopAgent = [](const base::Context&, const platform::Host& h) { return HostOutcome{h, unavailable()}; };
  n.assertNoPendingMutator = bootstrap::AssertNoPendingMutator;
  n.assertMutationReady = bootstrap::AssertMutationReady;
  n.ensure = [](const base::Context&, std::string_view, const Progress&, const platform::Host& h) {
    return HostOutcome{h, unavailable()};
  };
  n.repairDesktopCompatibility = [](const base::Context&, const Progress&, const platform::Host& h) {
    return UpdateOutcome{{}, h, unavailable()};
  };
  n.fetchCatalogSnapshot = probe::FetchCatalogSnapshot;
  n.inspectCatalogURLCapability = probe::InspectCatalogURLCapability;
  n.selectCatalogMode = probe::SelectCatalogMode;
  n.checkHostConfigLayers = probe::CheckHostConfigLayers;
  n.checkPath = [](std::string_view path) { return safeio::CheckPath(path); };
  n.privateDir = [](std::string_view path) { return safeio::PrivateDir(path); };
  n.readLimit = safeio::ReadLimit;
  n.installationInfo = engine::InstallationInfo;
  // Only a reused repair key needs the re-check; its flow is not part of this build yet.
  n.recheckRepairKey = [](std::string_view, const Options& o, const config::Settings&) {
    return o.reusedKey ? unavailable() : base::Error();
  };
  n.maintenance = [](const std::string&) { return MaintenanceChoice::Cancel; };
  n.removeWindows = [](RunState& st) { return st.Fail(20, text::kNotImplemented); };
  n.getenv = [](std::string_view name) { return base::GetEnv(name).value_or(""); };
  n.stdinIsConsole = [&keys] { return keys.stdinIsConsole; };
  return n;
}

RunOutcome Run(const base::Context& ctx, const Options& opts, Terminal& term, const KeyInput& keys) {
  Neighbours n = RealNeighbours(term, keys);
  const probe::HTTPClient client = probe::NewHTTPClient(build::kGatewayBaseURL);
  n.gateway = [&client](const base::Context& c, std::string_view key, std::string_view model) {
    return client.Gateway(c, key, model);
  };
  auto ui = terminalprogress::New([&term](std::string_view s) { term.Err(s); }, std::string(kLivePrefix));
  return RunWithServices(ctx, n, opts, CustomerDisplay(ui, opts));
}

}  // namespace vq::setup
