/*
 * Wraps one run in a support report: progress lines and failure records meet in a state shared
 * through the run's context, and while it is open each of them hands the recorder a fresh
 * document. RunDiagnosed picks the folder, starts the recorder, hooks up the collector and calls
 * the workflow or the self-test behind a catch-all. finishReports then closes the collector and
 * the state, writes the local file, delivers the final document and writes the file again with the
 * delivery's outcome. A read-only diagnosis bypasses this, and a recorder that cannot start leaves
 * the run without the shared state.
 */
#include "cmd/setup/report.hpp"

#include <mutex>

#include "cmd/setup/outcome.hpp"
#include "cmd/setup/profile.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/process.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::setup {

namespace {

constexpr size_t kMaxEvents = 128;

// The per-run report state, reached through the run's context. Lock order:
// mu first, then the collector's own lock (inside Details). Nothing under mu
// records into the collector, whose change callback takes mu.
struct DiagnosticsState {
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<fault::Collector> collector;
  std::shared_ptr<diagnostics::Recorder> recorder;
  std::vector<diagnostics::Event> events;
  // The result of the last progress line. A workflow that throws returns no result, so this copy
  // supplies its stage and what was known by then.
  Result latest;
  std::string lastStage;
};

void mergeDetails(Result& r, const std::vector<fault::Detail>& more) {
  r.technical_details = fault::Merge(r.technical_details, more);
}

// Holds the state weakly because the state owns the collector and the collector owns this
// callback; a strong pointer would close a cycle and none of them would be freed.
void snapshotOnChange(const std::weak_ptr<DiagnosticsState>& weak) {
  auto st = weak.lock();
  if (!st) return;
  std::lock_guard lock(st->mu);
  if (st->closed) return;
  // Works on a copy, so collected details go into the snapshot and do not pile up in `latest`.
  Result r = st->latest;
  mergeDetails(r, st->collector->Details());
  (void)st->recorder->Snapshot(true, RemoteDocument(r, st->events, false));
}

// Sandbox and self-test outcomes that succeeded although their exit code is not 0.
bool succeededAway(const Result& r) {
  return r.status == text::kStatusSandboxConfigured || r.status == text::kStatusSandboxProofs ||
         r.status == text::kStatusSandboxRemoved || r.status == text::kStatusDiagnosticsTest;
}

base::Error writeReport(const std::string& path, const Result& r, const PathRules& paths) {
  if (base::Error err = safeio::PrivateDir(paths.Dir(path))) return err;
  return safeio::WritePrivate(path, ToReportJson(r));
}

RunOutcome selfTest(const base::Context& ctx, const Options& opts, const ReportEnv& env) {
  if (!opts.diagnosticsCase.empty()) return RunDiagnosticScenario(ctx, opts, env);
  Result r = BaseResult(opts);
  r.stage = "support-test";
  r.message = text::kSelfTestMessage;
  r.status = text::kStatusDiagnosticsTest;
  r.exit_code = exitcode::kSandbox;
  DiagnosticProgress(ctx, r.message, r);
  return {r, ""};
}

struct Ran {
  RunOutcome outcome;
  std::exception_ptr panic;
};

Ran guarded(const std::function<RunOutcome()>& f) {
  Ran ran;
  try {
    ran.outcome = f();
  } catch (...) {
    ran.panic = std::current_exception();
  }
  return ran;
}

RunOutcome finishReports(const base::Context& ctx, DiagnosticsState& st, Ran ran, const std::string& root,
                         const base::Error& rootError, const PathRules& paths) {
  Result r = std::move(ran.outcome.result);
  if (ran.panic) {
    {
      // The lock ends with this block, before fault::Panic below: recording there triggers the
      // collector's callback, which takes the same mutex and would deadlock.
      std::lock_guard lock(st.mu);
      r = st.latest;
    }
    fault::Detail d = fault::Panic(ctx, r.stage, ran.panic);  // recorded while the collector is still open
    r.status = text::kStatusIndeterminate;
    r.exit_code = exitcode::kRecovery;
    r.technical_details.push_back(d);
    r.message = d.message + std::string(text::kPanicSuffix);
    r.panic_stack = d.stack;
    ran.outcome.reportPath.clear();
  }
  // The collector is closed first and its details are read after `closed` is set, so the final
  // list no longer changes while the report is being built.
  st.collector->Close();
  std::vector<diagnostics::Event> events;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    events = st.events;
  }
  mergeDetails(r, st.collector->Details());
  // A cancel the user chose is no failure: it gets no made-up record.
  if (r.exit_code != 0 && r.technical_details.empty() && !succeededAway(r) && !r.canceled_by_user) {
    fault::Detail d = fault::Describe(r.stage, base::NewError(r.message));
    d.cause_known = false;
    d.message = fault::Scrub(r.message + std::string(text::kCauseUnknownSuffix), fault::kMessageLimit);
    r.technical_details.push_back(d);
  }
  r.message = fault::Scrub(r.message, fault::kMessageLimit);
  for (auto& w : r.warnings) w = fault::Scrub(w, fault::kMessageLimit);
  r.report_id = st.recorder->ID();
  r.diagnostic_events = events;
  r.duration_ms = st.recorder->Elapsed();
  r.finished_at = base::Rfc3339Seconds(base::Now());
  // Comes after the unknown-cause step on purpose: a detail about the folder added earlier would
  // make the list non-empty, and a failed run without a cause would no longer be marked as such.
  if (rootError) {
    r.warnings.emplace_back(text::kWarnReportDirectory);
    mergeDetails(r, {fault::Describe("diagnostics.directory", rootError)});
  }
  std::string path = ran.outcome.reportPath;
  if (path.empty() && !root.empty()) path = paths.Join(root, "setup-" + r.report_id + ".json");
  if (!path.empty()) {
    // The first write happens before delivery, so a local report exists even if sending does not
    // finish. When it fails, the path is cleared, which skips the second write and returns no path
    // for a file that is not there.
    if (base::Error err = writeReport(path, r, paths)) {
      mergeDetails(r, {fault::Describe("diagnostics.local-write", err)});
      r.warnings.emplace_back(text::kWarnReportWrite);
      path.clear();
    }
  }
  diagnostics::Delivery delivery = st.recorder->Finish(RemoteDocument(r, events, true));
  r.diagnostic_delivery = delivery;
  if (delivery.status != "received" && delivery.cause) mergeDetails(r, {*delivery.cause});
  // Writes the same file again, now with the delivery status and its cause, which did not exist at
  // the first write.
  if (!path.empty()) {
    if (base::Error err = writeReport(path, r, paths)) {
      mergeDetails(r, {fault::Describe("diagnostics.local-receipt-write", err)});
      r.warnings.push_back(std::string(text::kWarnReportWritePrefix) + fault::Scrub(err.Text(), 512));
      path.clear();
    }
  }
  return {r, path};
}

RunOutcome recordRecorderFailure(const base::Context& ctx, Ran ran, const base::Error& recorderError) {
  Result& r = ran.outcome.result;
  if (ran.panic) {
    fault::Detail d = fault::Panic(ctx, "diagnostics.unavailable", ran.panic);
    r.technical_details.push_back(d);
    r.message = d.message;
    r.exit_code = exitcode::kRecovery;
    r.status = text::kStatusIndeterminate;
  }
  mergeDetails(r, {fault::Describe("diagnostics.initialize", recorderError)});
  r.warnings.emplace_back(text::kWarnReportRandom);
  // Only the recorder's wrapper writes the local report: without it there is
  // no file at the workflow's path to name.
  ran.outcome.reportPath.clear();
  return ran.outcome;
}

}  // namespace

ReportEnv SystemReportEnv() {
  ReportEnv env;
  env.newRecorder = [](std::string root, bool enabled) { return diagnostics::Recorder::New(std::move(root), enabled); };
  env.profile = ActualProfile;
  env.localAppData = LocalAppData;
  env.getenv = [](std::string_view name) { return base::GetEnv(name).value_or(""); };
  env.ownExecutable = OwnExecutable;
  return env;
}

void DiagnosticProgress(const base::Context& ctx, std::string_view line, const Result& current) {
  auto st = ctx.Value<DiagnosticsState>();
  if (!st) return;
  std::lock_guard lock(st->mu);
  if (st->closed) return;
  Result r = current;
  mergeDetails(r, st->collector->Details());
  st->latest = r;
  st->events.push_back({st->recorder->Elapsed(), r.stage, diagnostics::Scrub(line, 512)});
  // Drops the oldest event once there are more than kMaxEvents: the 129th line pushes out the
  // first, so a long run keeps its most recent 128.
  if (st->events.size() > kMaxEvents) st->events.erase(st->events.begin());
  // Must be worked out before lastStage is updated below. lastStage starts empty, so the first
  // line with a named stage counts as a change.
  const bool stageChanged = r.stage != st->lastStage;
  (void)st->recorder->Snapshot(stageChanged, RemoteDocument(r, st->events, false));
  st->lastStage = r.stage;
}

base::Result<std::string> DiagnosticRoot(const Options& opts, const ReportEnv& env, const PathRules& paths) {
  std::string root;
  if (!opts.sandbox.empty()) {
    auto profile = env.profile();
    if (!profile) return base::Fail(profile.error());
    // Called for its checks: a relative sandbox, or one that overlaps the real Codex home, fails
    // here before a folder is created. The returned home itself is not used.
    auto home = SandboxHome(paths, opts.sandbox, *profile, env.getenv("CODEX_HOME"));
    if (!home) return base::Fail(home.error());
    root = paths.Join(paths.Join(paths.Clean(opts.sandbox), "state"), "reports");
  } else {
    auto local = env.localAppData();
    if (!local) return base::Fail(local.error());
    root = paths.Join(paths.Join(paths.Join(*local, "veltrasquimore"), "state"), "reports");
  }
  if (base::Error err = safeio::PrivateDir(root)) return base::Fail(err);
  return root;
}

RunOutcome RunDiagnosed(const base::Context& ctx, const RunFunc& run, const Options& opts, const ReportEnv& env,
                        const PathRules& paths) {
  if (opts.diagnose) return run(ctx, opts);
  auto rootResult = DiagnosticRoot(opts, env, paths);
  const std::string root = rootResult ? *rootResult : "";
  const base::Error rootError = rootResult ? base::Error() : rootResult.error();
  // A normal online run sends even when the folder is unavailable. A sandbox run sends nothing,
  // except a self-test whose folder could be prepared: sandbox plus self-test gives true, and
  // false once rootError is set.
  const bool enabled = (opts.sandbox.empty() && !opts.offline) || (opts.diagnosticsSelfTest && !rootError);
  auto recorder = env.newRecorder(root, enabled);
  if (!recorder) {
    Ran ran = guarded([&] { return run(ctx, opts); });
    return recordRecorderFailure(ctx, std::move(ran), recorder.error());
  }
  auto st = std::make_shared<DiagnosticsState>();
  st->recorder = *recorder;
  st->collector = std::make_shared<fault::Collector>();
  st->latest = BaseResult(opts);
  const Result initial = st->latest;
  // Registered before the first progress line, so that the user and machine names are already
  // known as secrets when texts are scrubbed.
  for (const char* name : {"USERNAME", "COMPUTERNAME"}) fault::RegisterSecret(env.getenv(name));
  const base::Context runCtx = base::WithValue(fault::WithCollector(ctx, st->collector), st);
  std::weak_ptr<DiagnosticsState> weak = st;
  // Set after recorder, collector and `latest` are filled in, since the callback reads all three.
  st->collector->OnChange([weak] { snapshotOnChange(weak); });
  DiagnosticProgress(runCtx, text::kRunStarted, initial);
  Ran ran = guarded([&] { return opts.diagnosticsSelfTest ? selfTest(runCtx, opts, env) : run(runCtx, opts); });
  RunOutcome out;
  try {
    out = finishReports(runCtx, *st, std::move(ran), root, rootError, paths);
  } catch (...) {
    // The report machinery never changes the run's outcome; what it lost is in its cause.
    out.result = st->latest;
    out.result.status = text::kStatusIndeterminate;
    out.result.exit_code = exitcode::kRecovery;
    out.result.technical_details.push_back(fault::Panic(runCtx, "diagnostics.finish", std::current_exception()));
  }
  // Repeats the close in finishReports for the case where that function threw before reaching it.
  st->collector->Close();
  st->recorder->Close();
  return out;
}

}  // namespace vq::setup
