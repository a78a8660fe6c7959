#include "cmd/setup/workflow.hpp"

#include <array>
#include <utility>

#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {

namespace {

// progress_events keeps the first lines only; the display and the report get all.
constexpr size_t kMaxProgressEvents = 256;

struct StagePrefix {
  std::string_view prefix;
  std::string_view stage;
};
constexpr std::array<StagePrefix, 8> kStagePrefixes = {{
    {"[1/7]", "gateway"},
    {"[2/7]", "discovery"},
    {"[3/7]", "settings"},
    {"[4/7]", "client-update"},
    {"[5/7]", "configuration"},
    {"Preparando suas conversas", "history-migration"},
    {"[6/7]", "verification"},
    {"[7/7]", "client-launch"},
}};

// The stages in run order; the sandbox preparation and discovery each do
// nothing in the other kind of run.
constexpr std::array<StageFunc, 9> kStages = {
    PrepareSandbox, StepGateway,       StepDiscovery,    StepChecks, StepSettings,
    StepClients,    StepConfiguration, StepVerification, StepLaunch,
};

}  // namespace

bool ChainHasCode(const base::Error& err, std::string_view code, int depth) {
  if (!err || depth > 64) return false;
  if (base::ErrorCode(err.Text()) == code) return true;
  for (const auto& cause : err.Unwrap()) {
    if (ChainHasCode(cause, code, depth + 1)) return true;
  }
  return false;
}

std::string StageOf(std::string_view line, std::string_view current) {
  for (const auto& p : kStagePrefixes) {
    if (line.starts_with(p.prefix)) return std::string(p.stage);
  }
  return current.empty() ? "preflight" : std::string(current);
}

RunState::RunState(const base::Context& c, const Neighbours& nb, Options o, CustomerDisplay d)
    : ctx(c), n(nb), opts(std::move(o)), result(BaseResult(opts)), display(std::move(d)) {}

void RunState::Report(std::string_view line) {
  result.stage = StageOf(line, result.stage);
  if (result.progress_events.size() < kMaxProgressEvents) result.progress_events.emplace_back(line);
  DiagnosticProgress(ctx, line, result);
  display.Write(line);
}

Progress RunState::Reporter() {
  return [this](std::string_view line) { Report(line); };
}

RunOutcome RunState::Fail(int exitCode, std::string_view message, const std::vector<base::Error>& errors) {
  result = Failure(std::move(result), exitCode, message, errors);
  return End();
}

RunOutcome RunState::End() { return {result, reportReady ? reportPath : ""}; }

Result RequireSettledUpdate(Result r) {
  r.stage = "desktop-update-pending";
  return Failure(std::move(r), exitcode::kRecovery, text::kErrDesktopPending);
}

base::Result<std::unique_ptr<platform::Lease>> AcquireClientWorkflow(const Neighbours& n, const platform::Host& host) {
  if (!n.paths.IsAbs(host.LocalAppData)) return base::Fail(std::string(text::kErrBootstrapWorkflow));
  return n.acquireLock(n.paths.Join(n.paths.Join(host.LocalAppData, "veltrasquimore"), "bootstrap-and-configuration"));
}

std::string SelectionWord(const platform::Host& host) {
  if (host.Desktop) return host.StandaloneCLI ? "both" : "desktop";
  return "cli";
}

namespace {

// Closes a lease whose release cannot change the outcome any more.
void release(std::unique_ptr<platform::Lease>& lease) {
  if (!lease) return;
  (void)lease->Close();  // the run's outcome is decided; a failed release leaves the lock to its holder's end
  lease.reset();
}

// The way out of a run, also when a panic leaves it: the progress watcher,
// the home lock, the workflow lock, the display.
struct WayOut {
  RunState& st;
  ~WayOut() {
    if (st.stopWatcher) st.stopWatcher();
    release(st.homeLock);
    release(st.workflowLock);
    st.display.Finish();
  }
};

}  // namespace

RunOutcome RunWithServices(const base::Context& ctx, const Neighbours& n, const Options& opts,
                           CustomerDisplay display) {
  RunState st(ctx, n, opts, std::move(display));
  WayOut wayOut{st};
  for (StageFunc stage : kStages) {
    if (std::optional<RunOutcome> ended = stage(st)) return *ended;
  }
  return DecideOutcome(st);
}

}  // namespace vq::setup
