// The workflow driver over fake neighbours: every refusal of steps 1 to 4,
// the diagnosis, the sandbox run, the Codex home rules and the progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "buildsettings.hpp"
#include "cmd/setup/clients.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/engine/home.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::setup {
namespace {

// A lease that writes its release into the world's journal.
class FakeLease final : public platform::Lease {
 public:
  // The journal is borrowed, not owned, so the vector must outlive the lease. Here it is the log
  // of the World, which exists until the run has given its locks back.
  FakeLease(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  // Writes the release on the first call only: the pointer is cleared afterwards, so a second
  // Close adds nothing and reports success. The tests compare the number of "lock " and "release "
  // lines, and a release written twice would upset that count.
  base::Error Close() override {
    if (log_) log_->push_back("release " + name_);
    log_ = nullptr;
    return {};
  }

 private:
  // Null once the lease is closed; Close uses that as its mark for "already released".
  std::vector<std::string>* log_;
  std::string name_;
};

// The whole text becomes the error, code included. Tests compare messages literally, so a row has
// to give the full "E_CODE: sentence" whenever it expects that text back.
base::Error err(std::string_view text) { return base::NewError(std::string(text)); }

// The machine the fakes describe: a Windows 11 user with a standalone CLI.
struct World {
  // What discover hands to the workflow. Tests change it before run(), and the fakes read it at
  // call time, so a change made between two runs counts for the second one.
  platform::Host host;
  Options opts;
  std::map<std::string, std::string> env;
  // One shared journal for several fakes, which is what lets a test compare the order of locks,
  // folder checks, migration and apply. Locks are written with their full path, releases with the
  // last path element only.
  std::vector<std::string> log;  // locks, releases, calls
  std::string display;
  // Calls counted per neighbour. Several tests rest on a zero here, such as no key proof in a
  // diagnosis and no client shutdown in a sandbox.
  int keyCalls = 0, inspectCalls = 0, selectCalls = 0, stopCalls = 0;
  // The list handed to the latest catalog mode choice, overwritten by a further call.
  std::vector<probe::CatalogCapability> selectedWith;

  // An empty error means the neighbour succeeds. A test sets just the one it is about, and the
  // fakes return it at the point where the workflow asks.
  base::Error keyError, discoverError, elevatedError, checkPathError, pendingError, layersError, readError;
  base::Error stopError, checkError, inspectError, primeError, ensureError, privateDirError;
  bool installationUnreadable = false;
  std::map<std::string, base::Error> lockErrors;  // by the last path element
  // The host that ensure reports back. Without a value it returns the host it was given, as if
  // nothing had to be installed.
  std::optional<platform::Host> ensured;
  // A template for the catalog download: each call works on a copy, and empty bytes are replaced
  // by the built-in catalog, so a test need not supply a valid one.
  probe::CatalogFetch fetch;
  bool fetchFails = false;
  // Text served for the bounded file reads. Empty text also turns off the first member of the
  // snapshot, so the default World describes a profile without that file.
  std::string config;
  int extraLines = 0;
  // The context passed to the workflow by run(). It belongs to the World so that a fake can cancel
  // it in the middle of a run.
  base::ContextWithCancel ctx = base::WithCancel(base::Context::Background());
  // Cancels the run from inside the stop call while stop itself may still succeed. The workflow
  // then has to notice the done context by itself.
  bool cancelAtStop = false;

  // Steps 5 to 7 and the removal.
  engine::ApplyResult applied;
  // Aggregate order: the state of the skill first, then the network setting.
  // TransactionRequestAndSkill finds them again as ferretkit_skill and workspace_network.
  engine::SkillOutcome skill{"installed", "enabled"};
  MigrationOutcome migration;
  ProjectModelsOutcome projects;
  ThreadModelsOutcome chats;
  LoginOutcome login{"chatgpt", {}};
  std::map<std::string, NativeOutcome> natives;  // by executable; fully verified when absent
  std::vector<std::string> nativeCalls;
  // Returned by both launchers, for the Desktop and for the CLI, which also share the one launch
  // counter below.
  base::Error launchError;
  // Copied into the Desktop launch report. False describes a launch that could not pass the
  // environment on explicitly, which must show up among the things not measured.
  bool explicitEnvironment = true;
  int launches = 0, watchStops = 0;
  engine::RemoveResult removed;
  bool conversations = false;
  // Defaults to true, so an uninstall with stored conversations moves them back unless a row says
  // that no move was recorded.
  bool recordedMove = true;
  std::vector<std::string> migratedTo;  // provider of each migration call
  // Copies of the requests as the engine would receive them, so a test can look at gates, paths
  // and flags after the run has ended.
  std::vector<engine::Options> applyRequests, removeRequests;
  // Whether standard input counts as a console. False keeps the uninstall menu out of the tests
  // that are not about it.
  bool console = false;
  MaintenanceChoice menuChoice = MaintenanceChoice::Cancel;
  std::vector<std::string> menuTitles;

  // The defaults describe a machine on which every step succeeds. Each table row then changes as
  // little as it can, so its result can be put down to that one change.
  World() {
    host.OS = "Windows 11";
    host.Build = 22631;
    host.Architecture = "amd64";
    host.Profile = "C:\\Users\\ana";
    host.LocalAppData = "C:\\Users\\ana\\AppData\\Local";
    host.CLI = "C:\\npm\\codex.exe";
    host.StandaloneCLI = true;
    host.StandaloneCLIPath = "C:\\npm\\codex.exe";
    host.StandaloneCLIVersion = "0.52.0";
    // JSON mode is the default here. Tests about the live display or the menu have to switch it
    // off themselves.
    opts.json = true;
    // Both flags have to be set for a finished run. With environment_broadcast off, the outcome
    // table expects the pending status with exit code 11 in stage "verification".
    applied.report.environment_broadcast = true;
    applied.report.environment_verified = true;
    // The default migration counts as complete with no code and no failures, the condition under
    // which the model reconciliation may follow.
    migration.report.Complete = true;
    projects.report.Complete = chats.report.Complete = true;
    removed.report.complete = true;
  }

  // Accepts both separators: "C:\Users\ana\.codex" gives ".codex", a name without a separator
  // comes back whole, and a path that ends in a separator gives an empty string.
  static std::string last(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
  }

  // Builds the table of fakes. Nearly all of them capture this World by pointer, so it must stay
  // at its address and outlive the table. Values are read when a fake is called, not when the
  // table is built, so fields set after this call still take effect.
  Neighbours neighbours() {
    Neighbours n;
    // Paths follow Windows rules whatever system runs the test, which the literal backslash paths
    // in the expectations depend on.
    n.paths = WindowsPathRules();
    // A fixed clock at the epoch makes the report name predictable: the normal run expects
    // "setup-19700101T000000.000000000Z.json".
    n.now = [] { return base::SystemTime{}; };
    n.initialSettings = [this](const base::Context&, const Progress& progress, const GatewayProbe&,
                               const Options& o) {
      ++keyCalls;
      InitialSettings p;
      // A complete set of settings even when keyError is set. The model given here matters little
      // in the normal run, where the choice of catalog mode decides it afresh.
      p.settings = config::Settings{"veltrasquimore", build::kGatewayBaseURL, "vq-key-1234567890", "gpt-6-kestrel",
                                    "catalogo-veltrasquimore.json", build::kCatalogURL, ""};
      // An offline run gets neither the first progress line nor a gateway result. That is why the
      // offline key refusal ends in stage "preflight" and the online one in "gateway".
      if (!o.offline) {
        progress("[1/7] Testando sua chave e a rota do proxy...");
        p.gateway = probe::GatewayResult{};
      }
      // Numbered from 1, so in an offline sandbox, where no line comes before them, "linha 256" is
      // exactly the 256th event.
      for (int i = 0; i < extraLines; ++i) progress("linha " + std::to_string(i + 1));
      // Set last, after the progress lines: a refused key still leaves its progress behind, as a
      // real proof that failed after it had begun would.
      p.error = keyError;
      return p;
    };
    // Hands the host over even when it returns an error. RefusedPlatformKeepsOnlyItsFacts needs
    // this, because it checks which facts the workflow keeps from a failed discovery.
    n.discover = [this](const base::Context&, platform::Host& h) {
      log.push_back("discover");
      h = host;
      return discoverError;
    };
    n.rejectElevated = [this](const Options&) { return elevatedError; };
    // Accepts by the ending alone and respects case: "C:\lab\codex.exe" passes and
    // "C:\lab\codex.lnk" is refused.
    n.validateConsoleExecutable = [](std::string_view path) {
      return path.ends_with(".exe") ? base::Error() : err("E_CLI_EXECUTABLE: informe um executavel");
    };
    n.actualProfile = [this]() -> base::Result<std::string> { return host.Profile; };
    // Looks for an arranged refusal by the last path element, then grants the lock. A refused lock
    // is not written to the journal, so the count of taken and released locks still balances in
    // those rows.
    n.acquireLock = [this](std::string_view folder) -> base::Result<std::unique_ptr<platform::Lease>> {
      const std::string name = last(folder);
      if (auto it = lockErrors.find(name); it != lockErrors.end()) return base::Fail(it->second);
      log.push_back("lock " + std::string(folder));
      // The lease gets the short name and a pointer to the same journal, so its release lands in
      // order behind whatever happened while the lock was held.
      return std::make_unique<FakeLease>(&log, name);
    };
    // Counts the call and, if asked, cancels the context before answering. With no stopError the
    // answer is success, so only the context tells the workflow that the run is over.
    n.stop = [this](const base::Context&, const platform::Host&) {
      ++stopCalls;
      if (cancelAtStop) ctx.cancel();
      return stopError;
    };
    n.assertStopped = [this](const platform::Host&) { return checkError; };
    // On success the copy gains an agent path and version, the two fields the priming row empties.
    // On failure the host comes back as it was, next to the error.
    n.primeDesktopAgent = [this](const base::Context&, const platform::Host& h) {
      platform::Host primed = h;
      primed.DesktopCLI = "C:\\app\\resources\\codex.exe";
      primed.DesktopCLIVersion = "0.52.0";
      return HostOutcome{primeError ? h : primed, primeError};
    };
    // Writes the folder it was asked about, so the normal run can prove that the check happens
    // between the two locks.
    n.assertNoPendingMutator = [this](std::string_view dir) {
      log.push_back("pending " + std::string(dir));
      return pendingError;
    };
    n.assertMutationReady = [](const platform::Host&) { return base::Error(); };
    // Returns a host and an error together. An arranged ensureError therefore shows whether the
    // workflow came this far at all, which the rows about an unanswered client rely on.
    n.ensure = [this](const base::Context&, std::string_view, const Progress&, const platform::Host& h) {
      return HostOutcome{ensured.value_or(h), ensureError};
    };
    n.repairDesktopCompatibility = [](const base::Context&, const Progress&, const platform::Host& h) {
      return UpdateOutcome{{}, h, {}};
    };
    // Reports three attempts for a failed download and one for a good one. The snapshot is filled
    // in both cases, so a caller has to look at the error and not at the bytes.
    n.fetchCatalogSnapshot = [this](const base::Context&, std::string_view url) {
      probe::CatalogFetch f = fetch;
      f.snapshot.SourceURL = url;
      if (f.snapshot.Bytes.empty()) f.snapshot.Bytes = catalog::Bytes();
      f.snapshot.Attempts = fetchFails ? 3 : 1;
      if (fetchFails) f.error = err("E_CATALOG_FETCH: catálogo indisponível");
      return f;
    };
    // Gives the same capability for whatever executable it is asked about and journals the path.
    // The number of calls is what shows that a shared engine is inspected once.
    n.inspectCatalogURLCapability = [this](const base::Context&, std::string_view exe, std::string_view) {
      ++inspectCalls;
      log.push_back("inspect " + std::string(exe));
      return CapabilityOutcome{{"", "", true, true, true, "model_catalog_url", ""}, inspectError};
    };
    // A spy, not a fake: it notes the call and its list and then lets the real selection decide,
    // so the mode expected in the normal run comes from production code.
    n.selectCatalogMode = [this](const std::vector<probe::CatalogCapability>& caps, const config::Settings& s,
                                 const probe::RemoteCatalogSnapshot& snap) {
      ++selectCalls;
      selectedWith = caps;
      return probe::SelectCatalogMode(caps, s, snap);
    };
    n.checkHostConfigLayers = [this] { return layersError; };
    n.checkPath = [this](std::string_view) { return checkPathError; };
    n.privateDir = [this](std::string_view dir) {
      log.push_back("private " + std::string(dir));
      return privateDirError;
    };
    // Serves the same text for any path and ignores the size limit; a file that is too large has
    // to be arranged through readError.
    n.readLimit = [this](std::string_view, int64_t) -> base::Result<safeio::Snapshot> {
      if (readError) return base::Fail(readError);
      return safeio::Snapshot{!config.empty(), config};
    };
    // By default an empty installation record, that is, a profile with nothing recorded; the flag
    // turns it into an unreadable record instead.
    n.installationInfo = [this](std::string_view) -> base::Result<engine::Installation> {
      if (installationUnreadable) return base::Fail("E_VAULT: registro ilegível");
      return engine::Installation{};
    };
    n.recheckRepairKey = [](std::string_view, const Options&, const config::Settings&) { return base::Error(); };
    // Notes the text handed to the menu. The length of that list tells whether a menu was shown,
    // whatever the choice was.
    n.maintenance = [this](const std::string& age) {
      menuTitles.push_back(age);
      return menuChoice;
    };
    // The real removal flow, running over the other fakes. The uninstall tests exercise it down to
    // the fake remove below.
    n.removeWindows = RemoveWindows;
    // Saves the request before answering, so a failing transaction can be examined too. The gate
    // in the request is not called here; RealApply covers that with the real engine.
    n.apply = [this](const base::Context&, const engine::Options& o) {
      applyRequests.push_back(o);
      log.push_back("apply");
      return applied;
    };
    n.configureFerretkit = [this](const base::Context&, std::string_view, engine::Report*, const engine::GateFunc&) {
      log.push_back("skill");
      return skill;
    };
    // Passes the context through unchanged and counts the stop function. A count above zero proves
    // both that a watcher was started and that it was stopped.
    n.watchMaintenance = [this](const base::Context& c, const probe::PercentFunc&) {
      return probe::Watch{c, [this] { ++watchStops; }};
    };
    // Journals the client and the scratch folder and keeps the provider apart, since the provider
    // gives the direction: "veltrasquimore" on an install, "openai" on the way back.
    n.migrateThreads = [this](const base::Context&, std::string_view exe, std::string_view, std::string_view scratch,
                              const StopCheck&, const config::Settings& s, const std::vector<std::string>&) {
      log.push_back("migrate " + std::string(exe) + " " + std::string(scratch));
      migratedTo.push_back(s.Provider);
      return migration;
    };
    n.reconcileProjectModels = [this](const base::Context&, std::string_view, std::string_view, std::string_view,
                                      const StopCheck&, std::string_view, const std::vector<std::string>&,
                                      std::string_view) {
      log.push_back("projects");
      return projects;
    };
    n.reconcileThreadModels = [this](const base::Context&, std::string_view, std::string_view, std::string_view,
                                     const StopCheck&, std::string_view, const std::vector<std::string>&) {
      log.push_back("chats");
      return chats;
    };
    n.loginState = [this](std::string_view) { return login; };
    // The path is compared literally with the keys of natives. An executable that is not in the
    // map counts as fully verified, so a test names only the client that is to fall short.
    n.native = [this](const base::Context&, std::string_view exe, std::string_view, std::string_view,
                      const config::Settings&) {
      nativeCalls.emplace_back(exe);
      if (auto it = natives.find(std::string(exe)); it != natives.end()) return it->second;
      NativeOutcome ok;
      ok.result.Available = ok.result.ConfigSchemaVerified = ok.result.ConfigUnchanged = true;
      ok.result.InferenceComplete = ok.result.RateLimitsVerified = true;
      return ok;
    };
    n.launchers.environment = [] { return std::vector<std::string>{}; };
    n.launchers.armNoticeFocus = [](const base::Context&) {};
    // Counts the attempt and fills the report before it returns the error, so a failed launch
    // still counts as one launch.
    n.launchers.launchDesktop = [this](const base::Context&, const std::vector<std::string>&, const platform::Host&,
                                       platform::DesktopLaunchReport& r) {
      ++launches;
      r.Method = "direct";
      r.ExplicitEnvironment = explicitEnvironment;
      return launchError;
    };
    n.launchers.launchCLI = [this](const base::Context&, std::string_view, std::string_view,
                                   const std::vector<std::string>&) {
      ++launches;
      return launchError;
    };
    // Imitates the order of the engine as far as the workflow depends on it: first the gate, whose
    // refusal ends the removal, then the move of the conversations.
    n.remove = [this](const base::Context&, const engine::Options& o) {
      removeRequests.push_back(o);
      if (o.Gate) {
        // The refusal goes back with the prepared report, and RestoreHistory is not called: with a
        // client still running, no conversation may be moved.
        if (base::Error e = o.Gate()) return engine::RemoveResult{removed.report, e};
      }
      // As the engine: conversations left behind never hold the removal up.
      engine::RemoveResult res = removed;
      // The error of the move is reduced to a flag and not passed on, so a failed move back leaves
      // the removal itself successful.
      if (o.RestoreHistory) res.report.history_pending = static_cast<bool>(o.RestoreHistory());
      return res;
    };
    n.hasStoredConversations = [this](std::string_view) -> base::Result<bool> { return conversations; };
    n.hasRecordedMove = [this](std::string_view) -> base::Result<bool> { return recordedMove; };
    // An unset variable gives an empty string, so the workflow cannot tell it from one that is set
    // to nothing.
    n.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    n.stdinIsConsole = [this] { return console; };
    return n;
  }

  // The same test for a sandbox run as a non-empty sandbox folder in the options, for expectations
  // that differ between the two kinds.
  bool Sandbox() const { return !opts.sandbox.empty(); }

  // Runs the whole workflow with a new table of fakes. It may be called again on the same World:
  // journal, counters and display text then go on growing, and changes to the fields count for the
  // next run.
  RunOutcome run() {
    Neighbours n = neighbours();
    // The display writes into a string and is told it is 200 columns wide, so neither a terminal
    // nor its size has a say in the result.
    auto ui = std::make_shared<terminalprogress::Display>([this](std::string_view s) { display += s; },
                                                          std::string(kLivePrefix), [] { return 200; });
    return RunWithServices(ctx.ctx, n, opts, CustomerDisplay(ui, opts));
  }
};

// Returns a changed copy and leaves the World alone, so the caller has to assign it. The
// standalone client stays, which gives a machine with both clients.
platform::Host desktopHost(World& w) {
  platform::Host h = w.host;
  h.Desktop = platform::Desktop{"C:\\Program Files\\WindowsApps\\app\\app.exe", "26.1.0", "pkg", "aumid", true};
  h.DesktopCLI = "C:\\Program Files\\WindowsApps\\app\\resources\\codex.exe";
  h.DesktopCLIVersion = "0.52.0";
  return h;
}

// One refusal: how to arrange it and what the run must answer. The status is not a column, because
// every row expects "not completed".
struct Refusal {
  const char* name;
  std::function<void(World&)> arrange;
  int exit;
  std::string message;
  std::string stage;
  // Whether the outcome names a report file. It does not simply follow the stage: in "discovery"
  // the held home lock has a report while the refused state folder has none.
  bool reportPath = false;
};

TEST(Workflow, RefusalsOfStepsOneToFour) {
  const std::string pending(text::kErrDesktopPending);
  // The expected messages below use this constant, while the errors are built by the bootstrap
  // code. If the two texts drifted apart, the rows would fail for a reason that has nothing to do
  // with the workflow.
  ASSERT_EQ(pending, bootstrap::ErrBootstrapDesktopPending().Text()) << "one pending text";
  const std::vector<Refusal> rows = {
      {"test engine not a console program",
       [](World& w) {
         // The sandbox folder itself is acceptable; the test engine ends in ".lnk" and is what
         // gets refused.
         w.opts.sandbox = "C:\\lab";
         w.opts.codexEXE = "C:\\lab\\codex.lnk";
       },
       23, "E_CLI_EXECUTABLE: informe um executavel", "preflight"},
      {"sandbox folder relative", [](World& w) { w.opts.sandbox = "lab"; }, 23,
       std::string(text::kErrSandboxRelative), "preflight"},
      {"sandbox over the real home", [](World& w) { w.opts.sandbox = "C:\\Users\\ana\\.codex\\lab"; }, 23,
       std::string(text::kErrSandboxOverlap), "preflight"},
      {"diagnosis in a sandbox",
       [](World& w) {
         // Either option alone is allowed. Together they end with exit code 12, unlike the other
         // preflight refusals about the sandbox, which end with 23.
         w.opts.sandbox = "C:\\lab";
         w.opts.diagnose = true;
       },
       12, std::string(text::kSandboxDiagnose), "preflight"},
      {"key proof failed", [](World& w) { w.keyError = err("E_HTTP: HTTP 401"); }, 20,
       "E_HTTP: HTTP 401 — nada foi configurado.", "gateway"},
      {"offline key refused",
       [](World& w) {
         // Offline, the same neighbour only checks the key without a progress line, and the
         // sentence about nothing being configured is still added to its error.
         w.opts.sandbox = "C:\\lab";
         w.opts.offline = true;
         w.keyError = err("E_KEY_FORMAT: chave vazia ou inválida");
       },
       20, "E_KEY_FORMAT: chave vazia ou inválida — nada foi configurado.", "preflight"},
      {"discovery error", [](World& w) { w.discoverError = err("E_SESSION: sessão não identificada"); }, 21,
       "E_SESSION: sessão não identificada", "discovery"},
      {"old Windows", [](World& w) { w.host.Build = 19044; }, 21, std::string(text::kErrWindowsVersion), "discovery"},
      {"32-bit Windows", [](World& w) { w.host.Architecture = "386"; }, 21, std::string(text::kErrWindowsVersion),
       "discovery"},
      {"elevated run", [](World& w) { w.elevatedError = err("E_ELEVATED: execute sem administrador"); }, 10,
       "E_ELEVATED: execute sem administrador", "discovery"},
      {"environment overrides", [](World& w) { w.host.Conflicts = {"CODEX_API_KEY"}; }, 10,
       std::string(text::kErrAuthEnv), "discovery"},
      {"desktop discovery incomplete", [](World& w) { w.host.DesktopDiscoveryIncomplete = true; }, 10,
       std::string(text::kErrDesktopDiscovery), "discovery"},
      {"the installed client never answered its version query",
       [](World& w) {
         // The client is found but not usable, so its path moves to the unverified fields and the
         // ordinary ones are emptied. Taking that for "nothing installed" would start an install
         // beside an existing client.
         w.host.UnverifiedCLI = w.host.CLI;
         w.host.UnverifiedCLISource = "path";
         w.host.CLI = w.host.StandaloneCLIPath = w.host.StandaloneCLIVersion = "";
         w.host.StandaloneCLI = false;
         // A managed install would end with this instead.
         w.ensureError = err("E_BOOTSTRAP_METADATA: metadados indisponiveis");
       },
       10, std::string(text::kErrCliUnverified), "discovery"},
      {"the unanswered client is a desktop agent without a Desktop",
       [](World& w) {
         // The same emptied fields, but the source names the agent of a Desktop that this host
         // does not have. The answer must be the same as for a client found on the path.
         w.host.UnverifiedCLI = "C:\\Users\\u\\AppData\\Local\\OpenAI\\Codex\\bin\\codex.exe";
         w.host.UnverifiedCLISource = "desktop-bundled";
         w.host.CLI = w.host.StandaloneCLIPath = w.host.StandaloneCLIVersion = "";
         w.host.StandaloneCLI = false;
         w.ensureError = err("E_BOOTSTRAP_METADATA: metadados indisponiveis");
       },
       10, std::string(text::kErrCliUnverified), "discovery"},
      {"custom home relative", [](World& w) { w.env["CODEX_HOME"] = "codex"; }, 10,
       std::string(text::kErrCodexHomeRelative), "discovery"},
      {"custom home apart from a desktop",
       [](World& w) {
         // With a Desktop present, a home other than the default one is refused. CodexHomeRules
         // shows the same kind of folder accepted for the CLI alone.
         w.host = desktopHost(w);
         w.env["CODEX_HOME"] = "D:\\codex";
       },
       10, std::string(text::kErrSharedHome), "discovery"},
      {"home path refused", [](World& w) { w.checkPathError = err("E_PATH: link no caminho"); }, 23,
       "E_PATH: link no caminho", "discovery"},
      {"installation state unreadable", [](World& w) { w.installationUnreadable = true; }, 23,
       std::string(text::kErrInstallationState), "discovery"},
      {"workflow lock held",
       [](World& w) {
         // The key is the last path element of the lock folder. This lock comes first, so no home
         // lock has been taken when the refusal arrives.
         w.lockErrors["bootstrap-and-configuration"] = err("E_BUSY: outra instalacao esta usando este perfil");
       },
       22, "E_BUSY: outra instalacao esta usando este perfil", "discovery"},
      {"local data folder unknown", [](World& w) { w.host.LocalAppData = ""; }, 22,
       std::string(text::kErrBootstrapWorkflow), "discovery"},
      {"desktop update pending",
       [](World& w) {
         // The pending error is wrapped under another text. The workflow has to find it through
         // the wrapper, answer with the pending text and not with "E_BOOTSTRAP: gate", and use
         // exit code 24.
         w.pendingError =
             base::WrapError("E_BOOTSTRAP: gate", bootstrap::pendingDesktopDeployment(bootstrap::ErrBootstrapInstall()));
       }, 24, pending,
       "desktop-update-pending"},
      {"installer may still run",
       [](World& w) { w.pendingError = err("E_BOOTSTRAP_UPDATE_UNCERTAIN: atualizador pode continuar ativo"); }, 22,
       "E_BOOTSTRAP_UPDATE_UNCERTAIN: atualizador pode continuar ativo", "discovery"},
      {"home lock held", [](World& w) { w.lockErrors[".codex"] = err("E_BUSY: outra instalacao esta usando este perfil"); },
       22, "E_BUSY: outra instalacao esta usando este perfil", "discovery", true},
      {"state folder not private", [](World& w) { w.privateDirError = err("E_PRIVATE_DIR: pasta compartilhada"); },
       20, "E_PRIVATE_DIR: pasta compartilhada", "discovery"},
      {"catalog snapshot refused", [](World& w) { w.fetchFails = true; }, 10, "E_CATALOG_FETCH: catálogo indisponível",
       "settings", true},
      {"config.toml unreadable", [](World& w) { w.readError = err("E_READ: arquivo grande demais"); }, 20,
       "E_READ: arquivo grande demais", "settings", true},
      {"config.toml not TOML", [](World& w) { w.config = "model = [\n"; }, 20, std::string(text::kErrConfigToml),
       "settings", true},
      {"config.toml the editor cannot change safely", [](World& w) { w.config = "model = 5\n"; }, 20,
       std::string(text::kErrConfigLayout), "settings", true},
      {"system policy layers", [](World& w) { w.layersError = err("E_POLICY_LAYER: chave não permitida"); }, 10,
       "E_POLICY_LAYER: chave não permitida", "client-compatibility", true},
      {"first install failed",
       [](World& w) {
         // No client at all, and none found unverified either: the one situation in this table
         // where the workflow goes on to the managed install and meets ensureError.
         w.host.CLI = w.host.StandaloneCLIPath = w.host.StandaloneCLIVersion = "";
         w.host.StandaloneCLI = false;
         w.ensureError = err("E_BOOTSTRAP_DOWNLOAD: download falhou");
       },
       10, "E_BOOTSTRAP_DOWNLOAD: download falhou", "settings", true},
      {"first install left a desktop deployment pending",
       [pending](World& w) {
         // The same pending error as at the gate, now out of the install itself. The code 24
         // stays, but there is a report by now because the run had already reached the settings.
         w.host.CLI = w.host.StandaloneCLIPath = w.host.StandaloneCLIVersion = "";
         w.host.StandaloneCLI = false;
         w.ensureError = bootstrap::pendingDesktopDeployment(bootstrap::ErrBootstrapInstall());
       },
       24, pending, "desktop-update-pending", true},
      {"a look-alike of the pending text is no pending journal",
       [pending](World& w) { w.pendingError = err(pending); }, 22, pending, "discovery"},
      {"desktop agent priming",
       [](World& w) {
         // The Desktop is installed but its agent has no path or version yet, which sends the
         // workflow to the priming call and its arranged error.
         w.host = desktopHost(w);
         w.host.DesktopCLI = w.host.DesktopCLIVersion = "";
         w.primeError = err("E_DESKTOP_REGISTRATION: não foi possível confirmar o registro do Desktop");
       },
       10, "E_DESKTOP_REGISTRATION: não foi possível confirmar o registro do Desktop", "client-compatibility", true},
      {"selected client unconfirmed", [](World& w) { w.host.StandaloneCLIVersion = ""; }, 10,
       std::string(text::kErrRequiredCLI), "client-compatibility", true},
      {"client preparation failed",
       [](World& w) { w.inspectError = err("E_CATALOG_CAPABILITY_UNKNOWN: app-server não respondeu"); }, 10,
       "E_CATALOG_CAPABILITY_UNKNOWN: app-server não respondeu", "client-compatibility", true},
      {"run ended during the shutdown", [](World& w) { w.cancelAtStop = true; }, 22, "context canceled",
       "client-compatibility", true},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    // A new World per row, so no journal line, counter or arranged error reaches the next one.
    World w;
    row.arrange(w);
    RunOutcome out = w.run();
    EXPECT_EQ(out.result.exit_code, row.exit);
    EXPECT_EQ(out.result.message, row.message);
    EXPECT_EQ(out.result.stage, row.stage);
    EXPECT_EQ(out.result.status, text::kStatusNotCompleted);
    // Only the presence of a path is compared; the path itself is printed if the expectation
    // fails.
    EXPECT_EQ(!out.reportPath.empty(), row.reportPath) << out.reportPath;
    // Applies to messages whose code starts with "E_CONFIG_". The user gets a fixed sentence
    // there, so the cause has to be kept somewhere else.
    if (row.message.starts_with("E_CONFIG_")) {
      // The editor's own message stays in the record, under the sentence's code.
      ASSERT_EQ(out.result.technical_details.size(), 1u);
      // Sentence and detail must carry the same code, or a reader of the report could not match
      // the two.
      EXPECT_EQ(out.result.technical_details[0].code, fault::Code(row.message));
      EXPECT_TRUE(out.result.technical_details[0].message.starts_with(fault::Code(row.message) + ": config: "))
          << out.result.technical_details[0].message;
    }
    // Every lock taken was released, the home lock before the workflow lock.
    const auto taken = std::count_if(w.log.begin(), w.log.end(), [](auto& l) { return l.starts_with("lock "); });
    const auto freed = std::count_if(w.log.begin(), w.log.end(), [](auto& l) { return l.starts_with("release "); });
    EXPECT_EQ(taken, freed);
    // A lock that was not taken has no release line, so find returns end(). The order is compared
    // only when both releases are there, which leaves out the early refusals and the sandbox runs.
    auto home = std::find(w.log.begin(), w.log.end(), "release .codex");
    auto flow = std::find(w.log.begin(), w.log.end(), "release bootstrap-and-configuration");
    if (home != w.log.end() && flow != w.log.end()) EXPECT_LT(home, flow);
  }
}

// Follows one install with all defaults and checks what steps 1 to 4 leave in the result: client,
// home, consent, catalog mode, shutdown and the order of the first events and locks.
TEST(Workflow, NormalRunThroughStepFour) {
  World w;
  RunOutcome out = w.run();
  EXPECT_EQ(out.result.client, "cli");
  EXPECT_EQ(out.result.desktop_download_url, build::kDesktopDownloadURL);
  EXPECT_TRUE(out.result.shared_default_home);
  // Folder and name come from the local data folder of the host and the clock fixed at the epoch.
  EXPECT_EQ(out.reportPath, "C:\\Users\\ana\\AppData\\Local\\veltrasquimore\\state\\reports\\setup-"
                            "19700101T000000.000000000Z.json");
  // An ASSERT, because the next line dereferences the value; an empty optional must end the test
  // here.
  ASSERT_TRUE(out.result.install_consent);
  // The standalone client is already there, so no install takes place and nobody has to agree to
  // one.
  EXPECT_EQ(out.result.install_consent->source, "not-needed");
  ASSERT_TRUE(out.result.catalog_compatibility);
  EXPECT_EQ(out.result.catalog_compatibility->Mode, "url");
  ASSERT_EQ(out.result.shutdown.size(), 1u);
  EXPECT_EQ(out.result.shutdown[0].phase, "before-configuration");
  EXPECT_TRUE(out.result.shutdown[0].confirmed);
  // Guards the iterator range below: begin() + 5 would run past the end of a shorter list. More
  // events may follow, since the run does not stop after step four.
  ASSERT_GE(out.result.progress_events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(out.result.progress_events.begin(), out.result.progress_events.begin() + 5),
            (std::vector<std::string>{"[1/7] Testando sua chave e a rota do proxy...", std::string(text::kProgressDiscovery),
                                      std::string(text::kProgressSettings), std::string(text::kTokenRestart),
                                      std::string(text::kProgressClients)}));
  // The hosted default of the built-in catalog replaces the settings' model.
  EXPECT_EQ(w.selectCalls, 1);
  // Locks in their one order; the state folder's pending check between them.
  const std::vector<std::string> order = {
      "discover",
      "lock C:\\Users\\ana\\AppData\\Local\\veltrasquimore\\bootstrap-and-configuration",
      "pending C:\\Users\\ana\\AppData\\Local\\veltrasquimore\\state",
      "lock C:\\Users\\ana\\.codex",
  };
  // The same guard for the first four journal lines; the later ones belong to the following steps
  // and are left open.
  ASSERT_GE(w.log.size(), order.size());
  EXPECT_EQ(std::vector<std::string>(w.log.begin(), w.log.begin() + 4), order);
}

// The journal is compared as a whole, so any lock, folder check or client inspection added to the
// diagnosis would show up here and fail the test.
TEST(Workflow, DiagnosisReadsOnly) {
  World w;
  w.opts.diagnose = true;
  RunOutcome out = w.run();
  EXPECT_EQ(out.result.exit_code, 0);
  EXPECT_EQ(out.result.status, text::kStatusDiagnosis);
  EXPECT_EQ(out.result.message, text::kDiagnoseMessage);
  EXPECT_EQ(out.reportPath, "");
  EXPECT_EQ(w.keyCalls, 0);
  EXPECT_EQ(w.log, std::vector<std::string>{"discover"}) << "no lock, no folder";
  EXPECT_EQ(out.result.progress_events, std::vector<std::string>{std::string(text::kProgressDiscovery)});
  ASSERT_TRUE(out.result.host);
  EXPECT_EQ(out.result.host->Build, 22631u);
}

// The fake discovery returns the full host along with its error. The empty profile in the result
// therefore proves that the workflow itself drops the other facts.
TEST(Workflow, RefusedPlatformKeepsOnlyItsFacts) {
  World w;
  w.host.Build = 9600;
  w.host.OS = "Windows 10";
  w.discoverError = err("E_PLATFORM: Windows sem suporte");
  RunOutcome out = w.run();
  ASSERT_TRUE(out.result.host);
  EXPECT_EQ(out.result.host->Build, 9600u);
  EXPECT_EQ(out.result.host->OS, "Windows 10");
  EXPECT_EQ(out.result.host->Profile, "") << "only OS, build and architecture";
}

TEST(Workflow, SandboxTakesOnlyTheHomeLock) {
  World w;
  // Written with a "." element and a trailing separator on purpose: every path expected below
  // starts with the tidied "C:\lab\S".
  w.opts.sandbox = "C:\\lab\\.\\S\\";
  w.opts.offline = true;
  RunOutcome out = w.run();
  EXPECT_EQ(out.result.client, "sandbox");
  EXPECT_EQ(out.reportPath, "C:\\lab\\S\\relatorio.json");
  // The complete journal of an offline sandbox without a test engine. There is no discovery, no
  // workflow lock, no inspection and no migration, and the lock on the sandbox's own home is
  // released last.
  EXPECT_EQ(w.log, (std::vector<std::string>{"lock C:\\lab\\S\\profile\\.codex", "private C:\\lab\\S\\state",
                                             "private C:\\lab\\S", "apply", "skill", "release .codex"}));
  // Clients of the real user have nothing to do with a sandbox home, so they must not be closed
  // for it.
  EXPECT_EQ(w.stopCalls, 0);
  EXPECT_FALSE(out.result.install_consent);
  EXPECT_EQ(w.selectCalls, 1) << "an empty list still chooses the mode";
  EXPECT_TRUE(w.selectedWith.empty());
  EXPECT_EQ(out.result.warnings, std::vector<std::string>{std::string(text::kWarnOffline)});
  EXPECT_EQ(out.result.catalog_attempts, 0);
}

TEST(Workflow, SandboxInspectsASharedEngineOnce) {
  World w;
  w.opts.sandbox = "C:\\lab";
  w.opts.offline = true;
  // Both options name one file. The engine is inspected once and the answer is entered twice,
  // under the Desktop name first and the CLI name second.
  w.opts.codexEXE = w.opts.desktopEXE = "C:\\lab\\codex.exe";
  RunOutcome out = w.run();
  EXPECT_EQ(w.inspectCalls, 1);
  ASSERT_EQ(w.selectedWith.size(), 2u);
  EXPECT_EQ(w.selectedWith[0].Client, "desktop_agent");
  EXPECT_EQ(w.selectedWith[1].Client, "isolated_cli");
}

// Which folder becomes the home for a given CODEX_HOME, with and without a Desktop. A custom value
// equal to the default apart from its case is accepted in the user's spelling and still counts as
// the shared default home.
TEST(Workflow, CodexHomeRules) {
  struct Row {
    const char* name;
    bool desktop;
    // Empty means that the variable is not set at all, which is a different case from the row with
    // white space only.
    std::string custom;
    std::string home;  // empty: refused
    bool shared;
  };
  const std::vector<Row> rows = {
      {"unset", false, "", "C:\\Users\\ana\\.codex", true},
      {"white space only", true, " \t ", "C:\\Users\\ana\\.codex", true},
      {"default in other case with a desktop", true, "c:\\users\\ANA\\.Codex", "c:\\users\\ANA\\.Codex", true},
      {"another folder for the cli", false, "D:\\codex\\", "D:\\codex", false},
      {"another folder with a desktop", true, "D:\\codex", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (row.desktop) w.host = desktopHost(w);
    if (!row.custom.empty()) w.env["CODEX_HOME"] = row.custom;
    RunOutcome out = w.run();
    // For a refused home only the message is checked; no lock with a home path could be expected.
    if (row.home.empty()) {
      EXPECT_EQ(out.result.message, text::kErrSharedHome);
      continue;
    }
    EXPECT_EQ(out.result.status, text::kStatusReady) << out.result.message;
    EXPECT_EQ(out.result.shared_default_home, row.shared);
    // The home is read from the journal line of its lock. It must be the tidied path: "D:\codex\"
    // is locked as "D:\codex".
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "lock " + row.home), w.log.end());
  }
}

TEST(Workflow, ProgressBeyondTheListReachesTheDisplay) {
  World w;
  w.opts.json = false;
  w.opts.details = true;
  w.opts.sandbox = "C:\\lab";
  w.opts.offline = true;
  w.extraLines = 300;
  RunOutcome out = w.run();
  ASSERT_EQ(out.result.progress_events.size(), 256u);
  EXPECT_EQ(out.result.progress_events.back(), "linha 256");
  EXPECT_NE(w.display.find("linha 257\n"), std::string::npos);
  EXPECT_NE(w.display.find("linha 300\n"), std::string::npos);
}


// A migration report whose only failures are chats preserved in isolation.
MigrationOutcome isolatedChats() {
  // The figures agree with each other: 3 discovered, 2 migrated, 1 failed, and the entry list
  // holds just the failed chat. The tests for reconciliation and for the follow-up status both
  // start from this report.
  MigrationOutcome m;
  m.report.Complete = false;
  m.report.Code = "E_THREAD_MIGRATION_PARTIAL";
  m.report.Discovered = 3;
  m.report.Migrated = 2;
  m.report.Failed = 1;
  m.report.Entries = {{"Plano da viagem", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "preserved", false, "", "",
                       "E_THREAD_MIGRATION_FILE_BUSY"}};
  // Exactly the code, without a sentence after it. CanReconcileModelsAfterMigration accepts this
  // text and refuses the same code followed by ": 1 chat".
  m.error = err("E_THREAD_MIGRATION_PARTIAL");
  return m;
}

// Four flags in a row, easily swapped: schema verified, config unchanged, inference complete, rate
// limits verified. Available is not set, unlike in the default answer of the fake.
NativeOutcome nativeWith(bool schema, bool unchanged, bool inference, bool limits, base::Error e = {}) {
  NativeOutcome v;
  v.result.ConfigSchemaVerified = schema;
  v.result.ConfigUnchanged = unchanged;
  v.result.InferenceComplete = inference;
  v.result.RateLimitsVerified = limits;
  v.error = e;
  return v;
}

// One row per way out after the transaction. Status, exit code, stage and message are compared
// literally, and the checks below the table derive launches, warnings and the watcher from the
// same row.
TEST(Workflow, OutcomeLadder) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    std::string status;
    int exit;
    std::string stage;
    std::string message;
    // Independent of the status: it is set both on a configured run and on pending ones.
    bool loginPending = false;
    // True only where preserved chats are the sole thing left to do; a launch or model error
    // beside them clears it.
    bool followupOnly = false;
  };
  // The path the default host reports for its standalone client; natives has to be keyed by this
  // very string.
  const std::string cli = "C:\\npm\\codex.exe";
  const std::string pendingStatus(text::kStatusVerificationPending);
  const std::vector<Row> rows = {
      {"verified ChatGPT login", [](World&) {}, "PRONTO", 0, "complete", std::string(text::kReadyMessage)},
      {"no-open with a verified ChatGPT login", [](World& w) { w.opts.noOpen = true; }, "PRONTO", 0, "complete",
       std::string(text::kReadyMessage)},
      {"ChatGPT login, inference unproven",
       [cli](World& w) { w.natives[cli] = nativeWith(true, true, false, true); }, pendingStatus, 11, "client-launch",
       std::string(text::kVerificationPendingMessage)},
      {"ChatGPT login, native error",
       [cli](World& w) { w.natives[cli] = nativeWith(true, true, false, false, err("E_NATIVE: sem resposta")); },
       pendingStatus, 11, "client-launch", std::string(text::kVerificationPendingMessage)},
      {"no login yet", [](World& w) { w.login = {"missing", {}}; }, "CONFIGURADO", 0, "complete",
       std::string(text::kConfiguredMessage), true},
      {"API-key login, inference unproven without error",
       [cli](World& w) {
         // Without an error, unproven inference is acceptable for an API-key login: the run counts
         // as configured, exit code 0, with the sign-in still to come.
         w.login = {"api-key", {}};
         w.natives[cli] = nativeWith(true, true, false, false);
       },
       "CONFIGURADO", 0, "complete", std::string(text::kConfiguredMessage), true},
      {"no login yet, native error",
       [cli](World& w) {
         // The same flags as in the row above plus an error, and the result drops to pending with
         // code 11. The error makes the difference, not the unproven inference.
         w.login = {"missing", {}};
         w.natives[cli] = nativeWith(true, true, false, false, err("E_NATIVE: sem resposta"));
       },
       pendingStatus, 11, "client-launch", std::string(text::kVerificationPendingMessage), true},
      {"login unreadable",
       [](World& w) { w.login = {"unreadable", err("E_READ: auth.json")}; }, pendingStatus, 11, "client-launch",
       std::string(text::kVerificationPendingMessage)},
      {"environment not announced", [](World& w) { w.applied.report.environment_broadcast = false; }, pendingStatus,
       11, "verification", std::string(text::kNotConfirmed)},
      {"config not proven",
       [cli](World& w) { w.natives[cli] = nativeWith(true, false, true, true); }, pendingStatus, 11, "verification",
       std::string(text::kNotConfirmed)},
      {"launch failed, no login",
       [](World& w) {
         // The launch error becomes the message even though the sign-in is pending as well, and
         // login_pending stays set beside it.
         w.login = {"missing", {}};
         w.launchError = err("E_CLI_LAUNCH: não abriu");
       },
       pendingStatus, 11, "client-launch", "E_CLI_LAUNCH: não abriu", true},
      {"launch failed, ChatGPT login", [](World& w) { w.launchError = err("E_CLI_LAUNCH: não abriu"); },
       pendingStatus, 11, "client-launch", "E_CLI_LAUNCH: não abriu"},
      {"no space for the chats",
       [](World& w) {
         // Flag, code and error are set together, as a failed migration would report them. The
         // space code gets a message of its own; other incomplete migrations share the general
         // one.
         w.migration.report.Complete = false;
         w.migration.report.Code = "E_THREAD_MIGRATION_SPACE";
         w.migration.error = err("E_THREAD_MIGRATION_SPACE: espaço insuficiente");
       },
       pendingStatus, 11, "history-migration", std::string(text::kChatsNoSpace)},
      {"isolated chats only", [](World& w) { w.migration = isolatedChats(); },
       std::string(text::kStatusChatsNeedAttention), 11, "history-migration", std::string(text::kChatsFollowup), false,
       true},
      {"isolated chats, no login, inference unproven",
       [cli](World& w) {
         // Missing login and unproven inference come without an error, so they do not disturb the
         // follow-up status, and both flags end up true.
         w.migration = isolatedChats();
         w.login = {"missing", {}};
         w.natives[cli] = nativeWith(true, true, false, false);
       },
       std::string(text::kStatusChatsNeedAttention), 11, "history-migration", std::string(text::kChatsFollowup), true,
       true},
      {"isolated chats and a launch failure",
       [](World& w) {
         // A failed launch is a real problem next to the chats, so the milder status is lost. The
         // stage remains the history step, which outranks the launch.
         w.migration = isolatedChats();
         w.login = {"missing", {}};
         w.launchError = err("E_CLI_LAUNCH: não abriu");
       },
       pendingStatus, 11, "history-migration", std::string(text::kChatsPending), true},
      {"isolated chats and a model error",
       [](World& w) {
         // Isolated chats let the reconciliation go ahead, so this model error does occur; the run
         // is then pending and no longer a mere follow-up.
         w.migration = isolatedChats();
         w.chats.error = err("E_MODEL_SELECTION_WRITE: falhou");
       },
       pendingStatus, 11, "history-migration", std::string(text::kChatsPending)},
      {"other chats pending",
       [](World& w) {
         // Any code other than the partial one: nothing says that the remaining chats are intact
         // on their own, so the general pending message applies.
         w.migration.report.Complete = false;
         w.migration.report.Code = "E_THREAD_MIGRATION_NATIVE";
         w.migration.error = err("E_THREAD_MIGRATION_NATIVE: política do cliente");
       },
       pendingStatus, 11, "history-migration", std::string(text::kChatsPending)},
      {"project models failed",
       [](World& w) { w.projects.error = err("E_PROJECT_MODELS: projeto ilegível"); }, pendingStatus, 11,
       "model-selection", std::string(text::kModelsPending)},
      {"conversation recovery required",
       [](World& w) {
         // The one history outcome with exit code 24 instead of 11. The launch check below relies
         // on that code: no client may open while a recovery is due.
         w.migration.report.Complete = false;
         w.migration.report.Code = "E_THREAD_MIGRATION_RECOVERY_REQUIRED";
         w.migration.error = err("E_THREAD_MIGRATION_RECOVERY_REQUIRED: journal");
       },
       pendingStatus, 24, "history-migration", std::string(text::kHistoryRecovery)},
      {"transaction failed", [](World& w) { w.applied.error = err("E_RECOVERY: diverge"); },
       std::string(text::kStatusNotCompleted), 24, "configuration", "E_RECOVERY: diverge"},
      {"deadline inside the transaction",
       [](World& w) { w.applied.error = base::WrapError("E_ENV_SET: falhou", base::ErrDeadlineExceeded()); },
       std::string(text::kStatusNotCompleted), 24, "configuration", std::string(text::kErrConfigurationCanceled)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    row.arrange(w);
    RunOutcome out = w.run();
    const Result& r = out.result;
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.exit_code, row.exit);
    EXPECT_EQ(r.stage, row.stage);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(r.login_pending, row.loginPending);
    EXPECT_EQ(r.chat_followup_only, row.followupOnly);
    // Complete as soon as the transaction succeeded. Later trouble with chats, models or the
    // launch does not take it back.
    EXPECT_EQ(r.installation_complete, !w.applied.error);
    EXPECT_FALSE(out.reportPath.empty()) << "every outcome after the apply names the report";
    // The watcher lives from the history steps to their end, on every way out.
    EXPECT_EQ(w.watchStops > 0, !w.applied.error);
    // A client is opened for pending results with code 11 too, for instance when there is no space
    // for the chats. It is held back when the configuration is unconfirmed, a recovery is due or
    // the user asked for no launch.
    const bool launched = r.stage != "verification" && r.exit_code != 24 && !w.opts.noOpen;
    EXPECT_EQ(w.launches, launched ? 1 : 0);
    EXPECT_EQ(r.client_opened, launched && !w.launchError);
    EXPECT_EQ(r.client_launch_failed, launched && w.launchError);
    const bool signInWarning = std::find(r.warnings.begin(), r.warnings.end(), text::kWarnLoginPending) !=
                               r.warnings.end();
    // The warning is left out where another message takes priority: "launch failed, no login" has
    // login_pending set and still carries no sign-in warning.
    EXPECT_EQ(signInWarning, r.login_pending && r.stage != "history-migration" && !w.launchError);
  }
}

// Looks at the request the transaction receives, then at the order of the steps after it. The
// default run is no sandbox, so FailAt must stay empty although the option names a fault point.
TEST(Workflow, TransactionRequestAndSkill) {
  World w;
  w.opts.fault = "auth";  // only a sandbox run hands its fault point on
  RunOutcome out = w.run();
  ASSERT_EQ(w.applyRequests.size(), 1u);
  const engine::Options& o = w.applyRequests[0];
  EXPECT_EQ(o.Home, "C:\\Users\\ana\\.codex");
  EXPECT_TRUE(o.MigrateAPIKey);
  EXPECT_FALSE(o.Sandbox);
  EXPECT_EQ(o.FailAt, "");
  // Gate and environment store belong to an install on the real profile; RestoreHistory belongs to
  // the removal and must be empty here.
  EXPECT_TRUE(o.Gate);
  EXPECT_TRUE(o.Env);
  EXPECT_FALSE(o.RestoreHistory);
  EXPECT_EQ(o.Settings.APIKey, "vq-key-1234567890");
  EXPECT_EQ(out.result.ferretkit_skill, "installed");
  EXPECT_EQ(out.result.workspace_network, "enabled");
  // The migration runs the standalone client with its own journal folder.
  EXPECT_NE(std::find(w.log.begin(), w.log.end(),
                      "migrate C:\\npm\\codex.exe C:\\Users\\ana\\AppData\\Local\\veltrasquimore\\state\\thread-migration"),
            w.log.end());
  EXPECT_EQ(w.migratedTo, std::vector<std::string>{"veltrasquimore"});
  const auto& ev = out.result.progress_events;
  // Index of the first event equal to the line, or the size of the list if it is absent. An absent
  // line on the left of a comparison therefore makes that comparison fail.
  auto at = [&ev](std::string_view line) { return std::find(ev.begin(), ev.end(), line) - ev.begin(); };
  EXPECT_LT(at(text::kDoNotOpenCodex), at(text::kProgressConfiguration));
  EXPECT_LT(at(text::kProgressConfiguration), at(text::kProgressHistory));
  EXPECT_LT(at(text::kProgressHistory), at(text::kProgressVerification));
  EXPECT_LT(at(text::kProgressVerification), at(text::kProgressOpenCLI));
}

TEST(Workflow, OneNativeVerificationPerExecutable) {
  World w;
  w.host = desktopHost(w);
  // The host now has two clients with one path, the condition for sharing a single verification.
  w.host.DesktopCLI = w.host.StandaloneCLIPath;  // the desktop's agent is the standalone client
  w.natives[w.host.StandaloneCLIPath] = nativeWith(true, true, false, true, err("E_NATIVE: sem resposta"));
  RunOutcome out = w.run();
  EXPECT_EQ(w.nativeCalls, std::vector<std::string>{"C:\\npm\\codex.exe"});
  ASSERT_EQ(out.result.native.size(), 2u);
  // Compared as JSON, so the two entries have to agree in everything the report would show.
  EXPECT_EQ(probe::ToJson(out.result.native["cli"]), probe::ToJson(out.result.native["desktop_agent"]));
  // Matched by the ending, because the warning puts text in front of the error and this test does
  // not settle which client is named there.
  const auto warned = std::count_if(out.result.warnings.begin(), out.result.warnings.end(),
                                    [](const std::string& x) { return x.ends_with(": E_NATIVE: sem resposta"); });
  EXPECT_EQ(warned, 1) << "one warning for the one verification";
  EXPECT_EQ(out.result.status, text::kStatusVerificationPending);
  EXPECT_EQ(out.result.desktop_launch->Method, "direct") << "both opens the desktop";
}

// A launch without an explicit environment is still a success. It only adds a note at the end of
// the list of things not measured, and the status stays ready.
TEST(Workflow, DesktopOpenedThroughTheBrokerIsNotMeasured) {
  World w;
  w.host = desktopHost(w);
  w.explicitEnvironment = false;
  RunOutcome out = w.run();
  EXPECT_EQ(out.result.status, text::kStatusReady);
  EXPECT_EQ(out.result.not_measured.back(), text::kNotMeasuredBroker);
  EXPECT_NE(std::find(out.result.progress_events.begin(), out.result.progress_events.end(),
                      text::kProgressOpenDesktop),
            out.result.progress_events.end());
}

// The rule that decides whether models may be reconciled: the context is live, and either the run
// was clean or it ended with exactly the partial code. Error and report must both agree.
TEST(Workflow, CanReconcileModelsAfterMigration) {
  auto ctx = base::WithCancel(base::Context::Background());
  probe::ThreadMigrationReport complete;
  complete.Complete = true;
  const probe::ThreadMigrationReport partial = isolatedChats().report;
  struct Row {
    const char* name;
    base::Error error;
    probe::ThreadMigrationReport report;
    bool want;
  };
  // Complete is still true here. The count of failures alone has to be enough for a refusal.
  probe::ThreadMigrationReport failedComplete = complete;
  failedComplete.Failed = 1;
  // Complete and without failures, but with a code, which also contradicts a clean run.
  probe::ThreadMigrationReport coded = complete;
  coded.Code = "E_THREAD_MIGRATION_PARTIAL";
  const std::vector<Row> rows = {
      {"clean run", {}, complete, true},
      {"clean run with a failure counted", {}, failedComplete, false},
      {"clean run with a code", {}, coded, false},
      {"exact partial", err("E_THREAD_MIGRATION_PARTIAL"), partial, true},
      {"partial with more text", err("E_THREAD_MIGRATION_PARTIAL: 1 chat"), partial, false},
      {"other code", err("E_THREAD_MIGRATION_NATIVE"), partial, false},
      {"canceled", base::WrapError("E_THREAD_MIGRATION_PARTIAL", base::ErrCanceled()), partial, false},
      {"deadline", base::ErrDeadlineExceeded(), complete, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CanReconcileModelsAfterMigration(ctx.ctx, row.error, row.report), row.want);
  }
  // Only after the loop, since a canceled context would make the accepted rows fail. The arguments
  // are those of the clean run, so the refusal can come only from the context.
  ctx.cancel();
  EXPECT_FALSE(CanReconcileModelsAfterMigration(ctx.ctx, {}, complete)) << "a done context";
}

// The same rule seen through the whole workflow: both reconciliation steps leave a journal line,
// or the migration failure keeps them from running.
TEST(Workflow, ReconciliationFollowsOnlyAllowedMigrations) {
  for (bool isolated : {true, false}) {
    SCOPED_TRACE(isolated);
    World w;
    if (isolated) {
      w.migration = isolatedChats();
    } else {
      w.migration.report.Complete = false;
      w.migration.error = err("E_THREAD_MIGRATION_CLIENT_ACTIVE: cliente aberto");
      w.migration.report.Code = "E_THREAD_MIGRATION_CLIENT_ACTIVE";
    }
    w.run();
    const bool reconciled = std::find(w.log.begin(), w.log.end(), "projects") != w.log.end() &&
                            std::find(w.log.begin(), w.log.end(), "chats") != w.log.end();
    EXPECT_EQ(reconciled, isolated);
  }
}

// The gate asks the context, then the update check, then the context again. The parts below pin
// down each of these and the case with no update check.
TEST(Workflow, ConfigurationWriteGate) {
  int calls = 0;
  auto ctx = base::WithCancel(base::Context::Background());
  base::Error refusal = err("E_BOOTSTRAP_UPDATE_UNCERTAIN: atualizador ativo");
  // The inner check refuses on its second call only, so one gate can show both answers. It holds
  // calls and refusal by reference, and both live to the end of the test.
  engine::GateFunc gate = ConfigurationWriteGate(ctx.ctx, [&] {
    ++calls;
    return calls == 2 ? refusal : base::Error();
  });
  EXPECT_FALSE(gate());
  EXPECT_TRUE(base::Is(gate(), refusal));
  EXPECT_FALSE(ConfigurationWriteGate(ctx.ctx, {})()) << "no update gate in sandbox runs";
  // Cancels the context from within a check that itself succeeds. Without the second look at the
  // context this gate would let the write through.
  engine::GateFunc late = ConfigurationWriteGate(ctx.ctx, [&] {
    ctx.cancel();
    return base::Error();
  });
  EXPECT_TRUE(base::Is(late(), base::ErrCanceled())) << "the context is asked again after the update gate";
  // Set back to zero so that a single call of the inner check would be visible; the context was
  // already canceled by the gate above.
  calls = 0;
  EXPECT_TRUE(base::Is(gate(), base::ErrCanceled()));
  EXPECT_EQ(calls, 0) << "a done context is refused before the update gate";
}


// Step 5 on a real sandbox home with the real transaction and skill step.
struct RealApply {
  // Holds home, state, environment file and journal. It lives as long as the object, so a second
  // step() finds what the first one left behind.
  testkit::TempDir dir;
  World w;
  Neighbours n;
  // Counts across all steps of one object and is not reset between them.
  int gateCalls = 0;
  // Compared with the count after it has been raised, so 1 would mean the very first call and 0
  // can never match.
  int refuseAt = 0;  // 0: never

  RealApply() {
    // The fakes point at the member w, so an object of this type must not be copied or moved after
    // construction.
    n = w.neighbours();
    // The paths lead to real files here, so they have to follow the system the test runs on and
    // not the Windows rules of the fakes.
    n.paths = NativePathRules();
    n.apply = engine::Apply;
    n.configureFerretkit = engine::ConfigureFerretkit;
  }

  // Calls step 5 by itself on a hand-made RunState. Everything the earlier steps would have
  // supplied, such as home, state folder, store, settings and update gate, has to be filled in
  // first.
  RunOutcome step(const base::Context& ctx) {
    Options o;
    o.json = true;
    o.offline = true;
    o.sandbox = dir.str();
    auto ui = std::make_shared<terminalprogress::Display>([](std::string_view) {}, std::string(kLivePrefix),
                                                          [] { return 80; });
    RunState st(ctx, n, o, CustomerDisplay(ui, o));
    st.home = dir.File("home");
    // Does nothing if the folder is already there, which is the case for the second step on the
    // same object.
    std::filesystem::create_directories(dir.path() / "home");
    st.stateDir = dir.File("state");
    // Keeps the environment changes in a file of the temporary folder, away from the variables of
    // the user who runs the tests. Both steps of one object use the same file.
    st.store = std::make_shared<environment::FakeStore>(dir.File("environment.json"));
    st.settings = config::Settings{"veltrasquimore", build::kGatewayBaseURL, "vqk-live-0123456789abcdef0123456789abcdef",
                                   "gpt-6-kestrel", n.paths.Join(st.home, "catalogo-veltrasquimore.json"),
                                   build::kCatalogURL, ""};
    st.updateGate = [this]() -> base::Error {
      ++gateCalls;
      return gateCalls == refuseAt ? err("E_BOOTSTRAP_UPDATE_UNCERTAIN: atualizador pode continuar ativo")
                                   : base::Error();
    };
    // An empty result means that the step is done and the workflow would go on; a value is an
    // early end. End() turns the first case into an outcome that can be compared as well.
    std::optional<RunOutcome> out = StepConfiguration(st);
    return out ? *out : st.End();
  }
};

// Interrupts the real transaction through its gate at two places and shows that a plain second run
// completes the work.
TEST(Workflow, RefusingGateStopsTheTransactionAndTheNextRunFinishes) {
  int full = 0;
  {
    RealApply a;
    // The skill step may ask the gate as well, so the count is read as soon as Apply returns and
    // before that step begins.
    a.n.apply = [&](const base::Context& c, const engine::Options& o) {
      engine::ApplyResult r = engine::Apply(c, o);
      full = a.gateCalls;  // the transaction's own calls, without the skill step's
      return r;
    };
    ASSERT_EQ(a.step(base::Context::Background()).result.exit_code, 12);
    // Makes sure that the two refusals tested below are different calls and that the second call
    // is not already the last.
    ASSERT_GT(full, 2);
  }
  // The second call, and the last call of the transaction (its journal then exists).
  for (int refuseAt : {2, full}) {
    SCOPED_TRACE(refuseAt);
    RealApply a;
    a.refuseAt = refuseAt;
    RunOutcome first = a.step(base::Context::Background());
    EXPECT_EQ(first.result.exit_code, 24);
    EXPECT_EQ(first.result.message, "E_BOOTSTRAP_UPDATE_UNCERTAIN: atualizador pode continuar ativo");
    EXPECT_EQ(first.result.stage, "configuration");
    EXPECT_FALSE(first.result.installation_complete);
    ASSERT_TRUE(first.result.configuration);
    EXPECT_EQ(a.gateCalls, refuseAt) << "nothing is asked after the refusal";
    // The path strings are UTF-8, hence u8path; the ordinary constructor would read them in the
    // system's narrow encoding on Windows.
    const bool journaled = std::filesystem::exists(std::filesystem::u8path(engine::JournalPath(a.dir.File("home"))));
    // Asserted for the last call only. For the second call either state is allowed, and the checks
    // after the next run follow whichever was found.
    if (refuseAt == full) EXPECT_TRUE(journaled);

    a.refuseAt = 0;
    RunOutcome second = a.step(base::Context::Background());
    EXPECT_EQ(second.result.exit_code, 12) << second.result.message;
    EXPECT_EQ(second.result.status, text::kStatusSandboxConfigured);
    EXPECT_TRUE(second.result.installation_complete);
    ASSERT_TRUE(second.result.configuration);
    // Recovery is reported exactly when a journal was left. The transaction id then has to be the
    // old one: the run resumes the started transaction and does not begin another over it.
    EXPECT_EQ(second.result.configuration->recovered, journaled);
    if (journaled) EXPECT_EQ(second.result.configuration->transaction, first.result.configuration->transaction);
    // The journal must be gone after success, or the run after that would see an interrupted
    // transaction again.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(engine::JournalPath(a.dir.File("home")))));
  }
}

TEST(Workflow, DeadlineInsideTheTransactionIsACancellation) {
  RealApply a;
  // The deadline has passed when the transaction asks its gate first.
  auto late = base::WithDeadline(base::Context::Background(), base::Context::Clock::now() - std::chrono::seconds(1));
  RunOutcome out = a.step(late.ctx);
  EXPECT_EQ(out.result.exit_code, 24);
  EXPECT_EQ(out.result.message, text::kErrConfigurationCanceled);
  EXPECT_EQ(out.result.stage, "configuration");
  EXPECT_EQ(out.result.status, text::kStatusNotCompleted);
  // The context is asked before the update check, so a passed deadline ends the transaction
  // without that check being called.
  EXPECT_EQ(a.gateCalls, 0);
}


// Runs the real removal flow over the fakes. One row decides the outcome, and the block below
// checks what holds for all: no key proof, no apply, one removal request and a report.
TEST(Workflow, UninstallFlow) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    std::string status;
    int exit;
    // Providers of the expected migration calls, in order. Empty means that no conversation is to
    // be moved.
    std::vector<std::string> migratedTo;
    bool leftChanged = false;
  };
  const std::vector<Row> rows = {
      {"removed", [](World&) {}, "PROXY REMOVIDO", 0, {}},
      {"conversations move back", [](World& w) { w.conversations = true; }, "PROXY REMOVIDO", 0, {"openai"}},
      {"a client still runs at the gate",
       [](World& w) { w.checkError = err("E_CODEX_RUNNING: ainda há processo Codex identificado"); },
       "REMOCAO PENDENTE", 24, {}},
      {"history restore failed: the rest is removed, the result says what stayed",
       [](World& w) {
         // The move is attempted, which is why the provider is still listed, but its failure
         // changes only the message and not the exit code.
         w.conversations = true;
         w.migration.error = err("E_THREAD_MIGRATION_CLIENT_ACTIVE: cliente aberto");
       },
       "PROXY REMOVIDO", 0, {"openai"}, true},
      {"nothing was moved: no client is asked for",
       [](World& w) {
         // Conversations exist, yet no record says the setup moved them. They stay where they are,
         // and the migration client is not called.
         w.conversations = true;
         w.recordedMove = false;
       },
       "PROXY REMOVIDO", 0, {}},
      {"stop unconfirmed is a warning", [](World& w) { w.stopError = err("E_CODEX_RUNNING: encerramento"); },
       "PROXY REMOVIDO", 0, {}},
      {"sandbox",
       [](World& w) {
         // Conversations in a sandbox are moved back too, but without a client path, since the row
         // names no test engine.
         w.opts.sandbox = "C:\\lab";
         w.conversations = true;
       },
       "SANDBOX REMOVIDA", 12, {"openai"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.opts.uninstall = true;
    // An installed Desktop with empty details is enough. The agent path on the next line is what
    // counts, because the move back is expected to run with it and not with the standalone client.
    w.host.Desktop = platform::Desktop{};
    w.host.DesktopCLI = "C:\\app\\resources\\codex.exe";
    row.arrange(w);
    RunOutcome out = w.run();
    const Result& r = out.result;
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.exit_code, row.exit);
    EXPECT_EQ(r.stage, "uninstall");
    EXPECT_EQ(w.keyCalls, 0) << "no key for an uninstall";
    EXPECT_TRUE(w.applyRequests.empty());
    EXPECT_EQ(r.desktop_download_url, "");
    EXPECT_FALSE(out.reportPath.empty());
    ASSERT_TRUE(r.removal);
    EXPECT_EQ(w.migratedTo, row.migratedTo);
    // The report has a migration section only if a migration was called, so an empty section
    // cannot pass for a successful move.
    EXPECT_EQ(r.thread_migration.has_value(), !row.migratedTo.empty());
    const bool pendingWarning =
        std::find(r.warnings.begin(), r.warnings.end(), text::kWarnUninstallPending) != r.warnings.end();
    EXPECT_EQ(pendingWarning, row.exit == 24);
    if (row.leftChanged) {
      // Compared by its beginning, because the lines about what stayed changed follow it.
      EXPECT_TRUE(r.message.starts_with(text::kRemovedPartialHead)) << r.message;
    } else {
      EXPECT_EQ(r.message, row.exit == 24 ? text::kRemovalPendingMessage : text::kRemovedMessage);
    }
    const bool stopWarning = std::find(r.warnings.begin(), r.warnings.end(), text::kWarnStop) != r.warnings.end();
    // A shutdown that could not be confirmed is only a warning. What really stops the removal is
    // the check of the gate, right before anything is changed.
    EXPECT_EQ(stopWarning, static_cast<bool>(w.stopError));
    ASSERT_EQ(w.removeRequests.size(), 1u);
    const engine::Options& req = w.removeRequests[0];
    EXPECT_EQ(static_cast<bool>(req.Gate), !w.Sandbox()) << "the clients-stopped check, none in a sandbox";
    EXPECT_EQ(w.stopCalls, w.Sandbox() ? 0 : 1);
    // Handed over in every row. Whether anything is moved is decided inside the callback, so an
    // uninstall without conversations has it as well.
    EXPECT_TRUE(req.RestoreHistory);
    EXPECT_EQ(req.Sandbox, w.Sandbox());
    if (!row.migratedTo.empty()) {
      const std::string state = w.Sandbox() ? "C:\\lab\\state" : "C:\\Users\\ana\\AppData\\Local\\veltrasquimore\\state";
      // The way back uses its own scratch folder, "thread-migration-openai", apart from the
      // "thread-migration" of the install. In a sandbox the client part is empty, which leaves two
      // spaces in the journal line.
      EXPECT_NE(std::find(w.log.begin(), w.log.end(),
                          "migrate " + std::string(w.Sandbox() ? "" : "C:\\app\\resources\\codex.exe") + " " + state +
                              "\\thread-migration-openai"),
                w.log.end());
    }
  }
}

// Two runs on one World: the first is refused at the gate, the second finds the client gone. A
// refused removal must leave nothing that stands in the way of the next attempt.
TEST(Workflow, UninstallAfterAPendingRemovalFinishes) {
  World w;
  w.opts.uninstall = true;
  w.checkError = err("E_CODEX_RUNNING: ainda há processo Codex identificado");
  EXPECT_EQ(w.run().result.exit_code, 24);
  w.checkError = {};
  w.removeRequests.clear();
  RunOutcome again = w.run();
  EXPECT_EQ(again.result.status, text::kStatusProxyRemoved);
  EXPECT_EQ(again.result.exit_code, 0);
}

// How sandbox runs end, with exit code 12 in every row. The engines given decide the history
// steps, while the native verification also needs an online run.
TEST(Workflow, SandboxVerificationEnds) {
  struct Row {
    const char* name;
    // Test engines for the CLI and the Desktop; empty means none was given.
    std::string codex, desktop;
    bool offline;
    std::string login;
    std::string status;
    std::vector<std::string> verified;  // executables
    // Expected only for an online run with a ChatGPT login and no engine: there is a login that
    // could have been verified but no client to do it with.
    bool isolationWarning;
  };
  const std::string exe = "C:\\lab\\codex.exe";
  const std::vector<Row> rows = {
      {"offline with an engine", exe, "", true, "chatgpt", std::string(text::kStatusSandboxConfigured), {}, false},
      {"no engine, ChatGPT login", "", "", false, "chatgpt", std::string(text::kStatusSandboxProofs), {}, true},
      {"no engine, no login", "", "", false, "missing", std::string(text::kStatusSandboxProofs), {}, false},
      {"one engine for both names", exe, exe, false, "chatgpt", std::string(text::kStatusSandboxProofs), {exe}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.opts.sandbox = "C:\\lab";
    w.opts.offline = row.offline;
    w.opts.codexEXE = row.codex;
    w.opts.desktopEXE = row.desktop;
    w.login = {row.login, {}};
    RunOutcome out = w.run();
    EXPECT_EQ(out.result.status, row.status);
    EXPECT_EQ(out.result.exit_code, 12);
    EXPECT_EQ(w.nativeCalls, row.verified);
    const bool engines = !row.codex.empty() || !row.desktop.empty();
    EXPECT_EQ(w.watchStops > 0, engines) << "history steps only with a test engine";
    EXPECT_EQ(w.launches, 0);
    const auto& warn = out.result.warnings;
    EXPECT_EQ(std::find(warn.begin(), warn.end(), text::kWarnSandboxIsolation) != warn.end(), row.isolationWarning);
    // The single verification is entered under both client names, as in a normal run with a shared
    // executable.
    if (!row.verified.empty()) EXPECT_EQ(out.result.native.size(), 2u);
  }
}

// A sandbox usually ends with code 12. A model error must not be hidden behind that: the run is
// pending with code 11 and has a message of its own for the sandbox.
TEST(Workflow, OfflineSandboxWithAModelError) {
  World w;
  w.opts.sandbox = "C:\\lab";
  w.opts.offline = true;
  w.opts.codexEXE = "C:\\lab\\codex.exe";
  w.chats.error = err("E_MODEL_SELECTION_WRITE: falhou");
  RunOutcome out = w.run();
  EXPECT_EQ(out.result.exit_code, 11);
  EXPECT_EQ(out.result.stage, "model-selection");
  EXPECT_EQ(out.result.message, text::kSandboxModelsPending);
  EXPECT_EQ(out.result.status, text::kStatusVerificationPending);
}

// A panic after the apply: the support wrapper reports the result of the last
// progress line, which already holds the applied configuration.
TEST(Workflow, PanicAfterTheApplyIsIndeterminate) {
  World w;
  testkit::TempDir dir;
  // Starts from the real report environment and replaces two parts, so the support wrapper writes
  // its files into the temporary folder.
  ReportEnv env = SystemReportEnv();
  const std::string local = dir.str();
  env.localAppData = [local]() -> base::Result<std::string> { return local; };
  // Ignores the flag it is given and passes false, along with an empty client, while the root
  // still comes from the wrapper.
  env.newRecorder = [](std::string root, bool) { return diagnostics::Recorder::NewWithClient(std::move(root), false, {}); };
  // Gets its context from the wrapper and not from the World. It holds w by reference, so w must
  // exist until RunDiagnosed returns.
  RunFunc run = [&w](const base::Context& ctx, const Options& o) {
    Neighbours n = w.neighbours();
    // Throws in the verification step, when the transaction has succeeded and the watcher and both
    // locks are still held.
    n.native = [](const base::Context&, std::string_view, std::string_view, std::string_view,
                  const config::Settings&) -> NativeOutcome { throw std::runtime_error("falha interna"); };
    auto ui = std::make_shared<terminalprogress::Display>([](std::string_view) {}, std::string(kLivePrefix),
                                                          [] { return 80; });
    return RunWithServices(ctx, n, o, CustomerDisplay(ui, o));
  };
  RunOutcome out = RunDiagnosed(base::Context::Background(), run, w.opts, env, NativePathRules());
  EXPECT_EQ(out.result.status, text::kStatusIndeterminate);
  EXPECT_EQ(out.result.exit_code, 24);
  EXPECT_EQ(out.result.stage, "verification");
  EXPECT_TRUE(out.result.installation_complete);
  ASSERT_TRUE(out.result.configuration);
  // The way out still ran: the watcher stopped, both locks released.
  EXPECT_EQ(w.watchStops, 1);
  EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "release .codex"), 1);
  EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "release bootstrap-and-configuration"), 1);
}


// The menu appears on a console without JSON output. The JSON row arranges Cancel on purpose: had
// the menu been asked, the run would end with 13 and not 0.
TEST(Workflow, UninstallMenuOnAConsole) {
  struct Row {
    const char* name;
    bool json;
    MaintenanceChoice choice;
    bool shown;
    int exit;
  };
  const std::vector<Row> rows = {
      {"canceled", false, MaintenanceChoice::Cancel, true, 13},
      {"confirmed", false, MaintenanceChoice::Uninstall, true, 0},
      {"no menu with json", true, MaintenanceChoice::Cancel, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.opts.uninstall = true;
    w.opts.json = row.json;
    // Needed in every row, so that in the last one it is the JSON option and not the missing
    // console that keeps the menu away.
    w.console = true;
    w.menuChoice = row.choice;
    RunOutcome out = w.run();
    EXPECT_EQ(w.menuTitles.size(), row.shown ? 1u : 0u);
    EXPECT_EQ(out.result.exit_code, row.exit);
    // Code 13 stands for a cancelled menu, and then the engine must not receive any request.
    EXPECT_EQ(w.removeRequests.size(), row.exit == 13 ? 0u : 1u);
    if (row.exit == 13) {
      EXPECT_EQ(out.result.status, text::kStatusCanceled);
      EXPECT_TRUE(out.result.canceled_by_user);
      EXPECT_EQ(out.result.desktop_download_url, "") << "a removal offers no desktop download";
      EXPECT_EQ(std::count_if(w.log.begin(), w.log.end(), [](auto& l) { return l.starts_with("lock "); }), 0)
          << "the menu comes before the locks";
    }
  }
}

}  // namespace
}  // namespace vq::setup

namespace vq::setup {
namespace {

// The lines of what stayed changed, from the removal report and the move back.
TEST(Workflow, RemovalLeftChangedLines) {
  // A removal that restored everything, with no migration report at all, must give no lines.
  engine::RemovalReport all;
  EXPECT_TRUE(LeftChanged(all, std::nullopt).empty());
  engine::RemovalReport some;
  // One entry of each kind: a whole file, a part of a file after a colon, a single option of
  // config.toml and a project file. The path after "project:" has a colon of its own, so only the
  // prefix may be cut off.
  some.not_restored = {"auth.json", "auth.json:managed-key", "config.toml:model", "project:C:\\p\\.codex\\config.toml"};
  some.history_pending = true;
  probe::ThreadMigrationReport chats;
  chats.Code = "E_THREAD_MIGRATION_PARTIAL";
  chats.Entries.push_back({"Plano de viagem", "0a000000-0000-4000-8000-00000000000a", "preserved", false, "", "",
                           "E_THREAD_MIGRATION_FORMAT"});
  // A chat that was moved back gets no line, although it stands in the same list as the preserved
  // one.
  chats.Entries.push_back({"", "0b000000-0000-4000-8000-00000000000b", "migrated", false, "", "", ""});
  EXPECT_EQ(LeftChanged(some, chats),
            (std::vector<std::string>{
                std::string(text::kLeftAuthChanged), std::string(text::kLeftAuthManagedKey),
                "- a opção \"model\" do config.toml mudou depois da instalação e ficou como está.",
                "- o arquivo de projeto C:\\p\\.codex\\config.toml mudou depois da instalação e ficou como está.",
                "- a conversa \"Plano de viagem\" não pôde ser devolvida (E_THREAD_MIGRATION_FORMAT)."}));
  // Many: eight by name, the rest counted.
  for (int i = 0; i < 10; ++i) chats.Entries.push_back({"Outra", "id", "preserved", false, "", "", "E_X"});
  auto many = LeftChanged(some, chats);
  // Four lines for the files and eight for chats by name. There are 11 preserved chats, the first
  // one and the ten added, so the last line counts 11 - 8 = 3.
  ASSERT_EQ(many.size(), 4u + 8u + 1u);
  EXPECT_EQ(many.back(), "- e mais 3 conversa(s) que não puderam ser devolvidas; a lista completa está no relatório.");
  // Without entries there is no chat to name, so the code of the whole migration decides the line;
  // this one has its own sentence about the absent client.
  chats.Code = "E_THREAD_MIGRATION_UNAVAILABLE";
  chats.Entries.clear();
  engine::RemovalReport pending;
  pending.history_pending = true;
  EXPECT_EQ(LeftChanged(pending, chats), (std::vector<std::string>{std::string(text::kLeftChatsNoClient)}));
  // A code without its own sentence gets the general one, with the code in brackets and the advice
  // to run the removal again.
  chats.Code = "E_THREAD_MIGRATION_DATABASE";
  EXPECT_EQ(LeftChanged(pending, chats),
            (std::vector<std::string>{"- as conversas não puderam ser devolvidas agora (E_THREAD_MIGRATION_DATABASE). "
                                      "Execute a remoção de novo para continuar."}));
}

}  // namespace
}  // namespace vq::setup
