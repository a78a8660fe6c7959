// The normal run: the real neighbours of this build and the gateway client
// of the built-in base URL.
#include "buildsettings.hpp"
#include "cmd/setup/elevation.hpp"
#include "cmd/setup/focus.hpp"
#include "cmd/setup/profile.hpp"
#include "cmd/setup/repair.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/desktop_repair.hpp"
#include "internal/bootstrap/install.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/engine/skill.hpp"
#include "internal/keyinput/keyinput.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/desktoplaunch.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/stop.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_entry.hpp"
#include "internal/probe/history_models.hpp"
#include "internal/probe/history_projects.hpp"
#include "internal/probe/history_restore.hpp"
#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::setup {

// Binds the slots to the real functions, with a lambda where the call needs adapting. Several
// lambdas hold references to term and keys, so both must outlive the returned value and its
// copies. The gateway slot is left unset, because the client it needs lives in Run.
Neighbours RealNeighbours(Terminal& term, const KeyInput& keys) {
  Neighbours n;
  n.initialSettings = [&term, &keys](const base::Context& ctx, const Progress& progress, const GatewayProbe& probe,
                                     const Options& opts) {
    // readKey needs the key input as well as the options; reader binds the former, which leaves
    // getSettings a function of the options alone.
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
  n.primeDesktopAgent = [](const base::Context& c, const platform::Host& h) {
    platform::HostResult r = platform::PrimeDesktopAgent(c, h);
    return HostOutcome{std::move(r.host), r.error};
  };
  n.assertNoPendingMutator = bootstrap::AssertNoPendingMutator;
  n.assertMutationReady = bootstrap::AssertMutationReady;
  // Ensure takes the host by reference as its last argument, so it gets a copy and the caller's
  // host stays as it was.
  n.ensure = [](const base::Context& ctx, std::string_view client, const Progress& p, const platform::Host& h) {
    platform::Host out = h;
    // The call needs its own statement: written inside the braces after out, it would run too
    // late, as braces evaluate from left to right and out would be copied with the host from
    // before Ensure.
    base::Error e = bootstrap::Ensure(ctx, client, p, out);
    return HostOutcome{out, e};
  };
  n.repairDesktopCompatibility = [](const base::Context& ctx, const Progress& p, const platform::Host& h) {
    platform::Host out = h;
    auto warnings = bootstrap::RepairDesktopCompatibility(ctx, p, out);
    // A failed update still returns the host copy, together with the error and no warnings; a
    // successful one returns the warnings and an empty error.
    return warnings ? UpdateOutcome{*warnings, out, {}} : UpdateOutcome{{}, out, warnings.error()};
  };
  n.fetchCatalogSnapshot = probe::FetchCatalogSnapshot;
  n.inspectCatalogURLCapability = probe::InspectCatalogURLCapability;
  n.selectCatalogMode = probe::SelectCatalogMode;
  n.checkHostConfigLayers = probe::CheckHostConfigLayers;
  n.checkPath = [](std::string_view path) { return safeio::CheckPath(path); };
  n.privateDir = [](std::string_view path) { return safeio::PrivateDir(path); };
  n.readLimit = safeio::ReadLimit;
  n.installationInfo = engine::InstallationInfo;
  // The recheck uses the base URL built into this program, the same one that Run gives its client
  // and PrepareRepairRun passes on.
  n.recheckRepairKey = [](std::string_view config, const Options& o, const config::Settings& s) {
    return RecheckRepairKey(config, o, s, build::kGatewayBaseURL);
  };
  n.maintenance = [&term](const std::string& age) {
    const keyinput::Writer out = [&term](std::string_view s) {
      term.Out(s);
      return true;
    };
    // Any answer other than kUninstall becomes Cancel, so removal needs that one explicit choice.
    return keyinput::Maintenance(out, age) == keyinput::kUninstall ? MaintenanceChoice::Uninstall
                                                                   : MaintenanceChoice::Cancel;
  };
  n.removeWindows = RemoveWindows;
  n.remove = engine::Remove;
  n.hasStoredConversations = engine::HasStoredConversations;
  n.hasRecordedMove = probe::HasRecordedMove;
  n.restoreProjectFiles = probe::RestoreProjectFiles;
  n.apply = engine::Apply;
  n.configureFerretkit = engine::ConfigureFerretkit;
  n.watchMaintenance = [](const base::Context& ctx, const probe::PercentFunc& percent) {
    return probe::WatchMaintenance(ctx, percent);
  };
  n.migrateThreads = [](const base::Context& ctx, std::string_view exe, std::string_view home,
                        std::string_view scratch, const StopCheck& stop, const config::Settings& settings,
                        const std::vector<std::string>& models) {
    // The report is filled through the last argument and the error comes back as the return value,
    // so whatever was written to the report reaches the caller even when the error is set. The two
    // reconcile slots below work the same way.
    MigrationOutcome out;
    out.error = probe::MigrateThreads(ctx, exe, home, scratch, stop, settings, models, out.report);
    return out;
  };
  n.reconcileProjectModels = [](const base::Context& ctx, std::string_view exe, std::string_view home,
                                std::string_view backup, const StopCheck& stop, std::string_view model,
                                const std::vector<std::string>& models, std::string_view sandbox) {
    ProjectModelsOutcome out;
    out.error = probe::ReconcileProjectModels(ctx, exe, home, backup, stop, model, models, sandbox, out.report);
    return out;
  };
  n.reconcileThreadModels = [](const base::Context& ctx, std::string_view home, std::string_view backup,
                               std::string_view provider, const StopCheck& stop, std::string_view model,
                               const std::vector<std::string>& models) {
    ThreadModelsOutcome out;
    out.error = probe::ReconcileThreadModels(ctx, home, backup, provider, stop, model, models, out.report);
    return out;
  };
  n.loginState = probe::LoginState;
  n.native = probe::Native;
  n.launchers.environment = base::CurrentEnvironment;
  n.launchers.armNoticeFocus = armNoticeFocus;
  n.launchers.launchDesktop = platform::LaunchDesktopMeasured;
  n.launchers.launchCLI = LaunchCLI;
  // An unset variable gives an empty string, so users of this slot cannot tell it from a variable
  // that is set but empty.
  n.getenv = [](std::string_view name) { return base::GetEnv(name).value_or(""); };
  // Read through the reference at each call, not copied when the slots are bound.
  n.stdinIsConsole = [&keys] { return keys.stdinIsConsole; };
  return n;
}

// Has no terminal or key input to bind, so it fills just the slots listed here instead of calling
// RealNeighbours. If PrepareRepair comes to use another slot, that slot must be set here too.
base::Result<Options> PrepareRepairRun(const Options& opts) {
  Neighbours n;
  n.actualProfile = ActualProfile;
  n.getenv = [](std::string_view name) { return base::GetEnv(name).value_or(""); };
  n.checkPath = [](std::string_view path) { return safeio::CheckPath(path); };
  n.installationInfo = engine::InstallationInfo;
  n.readLimit = safeio::ReadLimit;
  return PrepareRepair(opts, n, build::kGatewayBaseURL);
}

RunOutcome Run(const base::Context& ctx, const Options& opts, Terminal& term, const KeyInput& keys) {
  Neighbours n = RealNeighbours(term, keys);
  const probe::HTTPClient client = probe::NewHTTPClient(build::kGatewayBaseURL);
  // Fills the slot that RealNeighbours leaves open. The lambda refers to the local client, so
  // neither n nor a copy of it may be used after this function returns. One client serves all
  // gateway calls made through the slot.
  n.gateway = [&client](const base::Context& c, std::string_view key, std::string_view model) {
    return client.Gateway(c, key, model);
  };
  // Live progress is written through term.Err, which keeps it apart from text sent to term.Out,
  // such as the maintenance prompt.
  auto ui = terminalprogress::New([&term](std::string_view s) { term.Err(s); }, std::string(kLivePrefix));
  return RunWithServices(ctx, n, opts, CustomerDisplay(ui, opts));
}

}  // namespace vq::setup
