// The setup workflow: one sequential run from the key proof to the client
// preparation, over a fixed table of stages. Every neighbour (discovery,
// gateway, catalog, locks, bootstrap, storage) is a function value of one
// table, so that the whole run works on the host with fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/keys.hpp"
#include "cmd/setup/launch.hpp"
#include "cmd/setup/options.hpp"
#include "cmd/setup/progress.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/result.hpp"
#include "cmd/setup/terminal.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/skill.hpp"
#include "internal/environment/environment.hpp"
#include "internal/platform/lock.hpp"
#include "internal/platform/records.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/probe/catalog_records.hpp"
#include "internal/probe/gateway.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_report.hpp"
#include "internal/probe/history_restore.hpp"
#include "internal/probe/model_reports.hpp"
#include "internal/probe/native.hpp"
#include "internal/probe/native_result.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::setup {

using Progress = std::function<void(std::string_view)>;

// A Host returned by a client step beside its error.
struct HostOutcome {
  platform::Host host;
  base::Error error;
};

// The desktop app's compatibility update: its warnings and the Host after it.
struct UpdateOutcome {
  std::vector<std::string> warnings;
  platform::Host host;
  base::Error error;
};

// One executable's catalog capability, filled as far as the probe got.
using CapabilityOutcome = probe::CapabilityOutcome;

// The clients-stopped check handed to the history steps and the removal.
using StopCheck = std::function<base::Error()>;

// Reports of the history steps and the verification, each beside its error.
struct MigrationOutcome {
  probe::ThreadMigrationReport report;
  base::Error error;
};
struct ProjectModelsOutcome {
  probe::ProjectModelReport report;
  base::Error error;
};
struct ThreadModelsOutcome {
  probe::ModelSelectionReport report;
  base::Error error;
};
using LoginOutcome = probe::LoginReading;
using NativeOutcome = probe::NativeOutcome;

// The maintenance menu's answer in its uninstall-only form.
enum class MaintenanceChoice { Uninstall, Cancel };

struct RunState;

// Every operation of another subsystem that the workflow calls. Run binds the
// real ones; tests put fakes in their place.
struct Neighbours {
  // Step 1: the settings with the proven key (no probe when offline).
  std::function<InitialSettings(const base::Context&, const Progress&, const GatewayProbe&, const Options&)>
      initialSettings;
  GatewayProbe gateway;

  // Discovery and control of Windows and the clients.
  std::function<base::Error(const base::Context&, platform::Host&)> discover;
  std::function<base::Error(const Options&)> rejectElevated;
  std::function<base::Error(std::string_view)> validateConsoleExecutable;
  std::function<base::Result<std::string>()> actualProfile;
  std::function<base::Result<std::unique_ptr<platform::Lease>>(std::string_view folder)> acquireLock;
  std::function<base::Error(const base::Context&, const platform::Host&)> stop;
  std::function<base::Error(const platform::Host&)> assertStopped;
  std::function<HostOutcome(const base::Context&, const platform::Host&)> primeDesktopAgent;

  // Official client bootstrap.
  std::function<base::Error(std::string_view stateDir)> assertNoPendingMutator;
  std::function<base::Error(const platform::Host&)> assertMutationReady;
  std::function<HostOutcome(const base::Context&, std::string_view client, const Progress&, const platform::Host&)>
      ensure;
  std::function<UpdateOutcome(const base::Context&, const Progress&, const platform::Host&)>
      repairDesktopCompatibility;

  // Catalog and client configuration layers.
  std::function<probe::CatalogFetch(const base::Context&, std::string_view url)> fetchCatalogSnapshot;
  std::function<CapabilityOutcome(const base::Context&, std::string_view exe, std::string_view scratch)>
      inspectCatalogURLCapability;
  std::function<probe::CatalogModeOutcome(const std::vector<probe::CatalogCapability>&, const config::Settings&,
                                          const probe::RemoteCatalogSnapshot&)>
      selectCatalogMode;
  std::function<base::Error()> checkHostConfigLayers;

  // Storage and the installation record.
  std::function<base::Error(std::string_view)> checkPath;
  std::function<base::Error(std::string_view)> privateDir;
  std::function<base::Result<safeio::Snapshot>(std::string_view, int64_t)> readLimit;
  std::function<base::Result<engine::Installation>(std::string_view home)> installationInfo;

  // Repair and uninstall.
  std::function<base::Error(std::string_view config, const Options&, const config::Settings&)> recheckRepairKey;
  std::function<MaintenanceChoice(const std::string& age)> maintenance;
  std::function<RunOutcome(RunState&)> removeWindows;
  std::function<engine::RemoveResult(const base::Context&, const engine::Options&)> remove;
  std::function<base::Result<bool>(std::string_view home)> hasStoredConversations;
  // Whether conversations were moved to the product provider (unset: assume so).
  std::function<base::Result<bool>(std::string_view home)> hasRecordedMove;
  // Project files the reconciliation rewrote, back from their backups (unset: none).
  std::function<base::Error(const base::Context&, std::string_view home, const StopCheck&, probe::ProjectRestore&)>
      restoreProjectFiles;

  // Step 5: the transaction, the skill, the history and the model reconciliation.
  std::function<engine::ApplyResult(const base::Context&, const engine::Options&)> apply;
  std::function<engine::SkillOutcome(const base::Context&, std::string_view home, engine::Report*,
                                     const engine::GateFunc&)>
      configureFerretkit;
  std::function<probe::Watch(const base::Context&, const probe::PercentFunc&)> watchMaintenance;
  std::function<MigrationOutcome(const base::Context&, std::string_view exe, std::string_view home,
                                 std::string_view scratch, const StopCheck&, const config::Settings&,
                                 const std::vector<std::string>& models)>
      migrateThreads;
  std::function<ProjectModelsOutcome(const base::Context&, std::string_view exe, std::string_view home,
                                     std::string_view backup, const StopCheck&, std::string_view model,
                                     const std::vector<std::string>& models, std::string_view sandbox)>
      reconcileProjectModels;
  std::function<ThreadModelsOutcome(const base::Context&, std::string_view home, std::string_view backup,
                                    std::string_view provider, const StopCheck&, std::string_view model,
                                    const std::vector<std::string>& models)>
      reconcileThreadModels;

  // Steps 6 and 7: the login word, the native verification, the launch.
  std::function<LoginOutcome(std::string_view home)> loginState;
  std::function<NativeOutcome(const base::Context&, std::string_view exe, std::string_view home,
                              std::string_view probes, const config::Settings&)>
      native;
  Launchers launchers;

  // The process around the run.
  std::function<std::string(std::string_view)> getenv;
  std::function<bool()> stdinIsConsole;
  std::function<base::SystemTime()> now = base::Now;
  PathRules paths = NativePathRules();
};

// One run's state, owned by the driver; steps 5 to 7 continue on it.
struct RunState {
  RunState(const base::Context& c, const Neighbours& nb, Options o, CustomerDisplay d);

  const base::Context& ctx;
  const Neighbours& n;
  Options opts;
  Result result;
  platform::Host host;
  config::Settings settings;
  probe::RemoteCatalogSnapshot snapshot;
  std::string home;
  std::string stateDir;
  std::string reportPath;
  bool reportReady = false;  // the two private folders exist: outcomes return reportPath
  std::shared_ptr<environment::Store> store;
  std::function<base::Error()> updateGate;  // empty in sandbox runs
  std::unique_ptr<platform::Lease> workflowLock;
  std::unique_ptr<platform::Lease> homeLock;
  std::function<void()> stopWatcher;  // the progress watcher of step 5, when started
  CustomerDisplay display;

  // Steps 5 to 7.
  base::Error chatError;    // the conversation migration's
  base::Error modelError;   // the two reconciliations', joined
  base::Error launchError;
  std::string loginWord;
  bool nativeFailed = false;  // some native verification returned an error
  bool allVerified = false;
  bool configProven = false;

  // The progress reporter: stage, progress_events, support report, display.
  void Report(std::string_view line);
  Progress Reporter();
  bool Sandbox() const { return !opts.sandbox.empty(); }
  // The failed outcome of the current stage.
  RunOutcome Fail(int exitCode, std::string_view message, const std::vector<base::Error>& errors = {});
  // An outcome of the current result with the report path when it is due.
  RunOutcome End();
};

// Whether any error along the chain carries `code`.
bool ChainHasCode(const base::Error& err, std::string_view code, int depth = 0);

// The stage a progress line gives, or `current` ("preflight" when empty).
std::string StageOf(std::string_view line, std::string_view current);

// The run: the stages in order, then the outcome; the way out stops the
// progress watcher, releases the home lock, then the workflow lock, and
// finishes the display.
RunOutcome RunWithServices(const base::Context& ctx, const Neighbours& n, const Options& opts,
                           CustomerDisplay display);

// The normal run of the program: the real neighbours and the gateway client
// of the built-in base URL; `term` gets the progress display and the key
// prompts, `keys` is where a key is read from.
RunOutcome Run(const base::Context& ctx, const Options& opts, Terminal& term, const KeyInput& keys);
// The real neighbours of this build (discovery, elevation and bootstrap
// still stand-ins where their subsystems are missing).
Neighbours RealNeighbours(Terminal& term, const KeyInput& keys);
// Repair mode's start-up reuse of the installed key with the real services.
base::Result<Options> PrepareRepairRun(const Options& opts);

// ---------- the stages ----------
// Each returns the outcome that ends the run, or nullopt to go on.
using StageFunc = std::optional<RunOutcome> (*)(RunState&);
std::optional<RunOutcome> PrepareSandbox(RunState& st);
std::optional<RunOutcome> StepGateway(RunState& st);
std::optional<RunOutcome> StepDiscovery(RunState& st);
std::optional<RunOutcome> StepChecks(RunState& st);
std::optional<RunOutcome> StepSettings(RunState& st);
std::optional<RunOutcome> StepClients(RunState& st);
std::optional<RunOutcome> StepConfiguration(RunState& st);
std::optional<RunOutcome> StepVerification(RunState& st);
std::optional<RunOutcome> StepLaunch(RunState& st);
// The final status, message and exit code after step 7.
RunOutcome DecideOutcome(RunState& st);

// The gate of the transaction and the skill step: the context, the update
// gate (none in sandbox runs), the context again.
engine::GateFunc ConfigurationWriteGate(const base::Context& ctx, std::function<base::Error()> updateGate);
// AssertStopped of the run's Host; none in sandbox runs.
StopCheck RunStopCheck(RunState& st);
// Whether the model reconciliation may follow the conversation migration.
// The lines of a finished removal's result that name what stayed changed,
// empty when everything came back as it was.
std::vector<std::string> LeftChanged(const engine::RemovalReport& removal,
                                     const std::optional<probe::ThreadMigrationReport>& chats);
bool CanReconcileModelsAfterMigration(const base::Context& ctx, const base::Error& err,
                                      const probe::ThreadMigrationReport& report);
// The client executable of the history steps: the desktop agent, else the
// standalone client, else the discovered one.
std::string HistoryExecutable(const platform::Host& host);
// Whether the error is, or wraps, a cancellation or a passed deadline.
bool Interrupted(const base::Error& err);

// The uninstall flow after both locks: the stop, the removal with its
// history-restore hook, and the outcome.
RunOutcome RemoveWindows(RunState& st);

// The outcome of a desktop update left pending.
Result RequireSettledUpdate(Result r);
// The per-user workflow lock under the Host's local application data folder.
base::Result<std::unique_ptr<platform::Lease>> AcquireClientWorkflow(const Neighbours& n, const platform::Host& host);
// The selection word of a discovered Host: "both", "desktop" or "cli".
std::string SelectionWord(const platform::Host& host);

}  // namespace vq::setup
