// Step 5: the journaled configuration through the write gate, the skill, then
// the conversation history and the model reconciliation under the progress
// watcher. An offline sandbox run ends here.
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

// Builds the check that the engine and the skill setup receive as their write gate. An empty
// updateGate reduces it to the cancellation check. The context is held by reference and must
// outlive the returned function.
engine::GateFunc ConfigurationWriteGate(const base::Context& ctx, std::function<base::Error()> updateGate) {
  return [&ctx, updateGate = std::move(updateGate)]() -> base::Error {
    if (base::Error err = ctx.Err()) return err;
    base::Error refused = updateGate ? updateGate() : base::Error();
    // Asked again because updateGate may take time; a cancellation during it wins over whatever
    // refusal it returned.
    if (base::Error err = ctx.Err()) return err;
    return refused;
  };
}

StopCheck RunStopCheck(RunState& st) {
  if (st.Sandbox()) return {};
  // Reads st.host when called, not when built, so the check follows later changes to the host.
  return [&st] { return st.n.assertStopped(st.host); };
}

bool Interrupted(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) return true;
  // A cause rebuilt from the context's text counts as well.
  const std::string canceled = base::ErrCanceled().Text();
  const std::string deadline = base::ErrDeadlineExceeded().Text();
  // Walks the tree of causes breadth first, with the vector as its queue. The loop uses an index
  // because push_back may reallocate. At most 256 errors are examined, which bounds the walk even
  // if the causes form a cycle.
  std::vector<base::Error> todo = {err};
  for (size_t i = 0; i < todo.size() && i < 256; ++i) {
    if (todo[i].Text() == canceled || todo[i].Text() == deadline) return true;
    for (const auto& cause : todo[i].Unwrap()) todo.push_back(cause);
  }
  return false;
}

// Two results allow the model step: a clean migration, or one that failed only in part. For
// example, no error with Complete, Failed 0 and an empty Code passes; so does Failed 2, not
// Complete, with both Code and the error text equal to the partial code. Any other mix is refused,
// as is a cancelled run.
bool CanReconcileModelsAfterMigration(const base::Context& ctx, const base::Error& err,
                                      const probe::ThreadMigrationReport& report) {
  if (ctx.Done() || Interrupted(err)) return false;
  if (!err) return report.Complete && report.Failed == 0 && report.Code.empty();
  return !report.Complete && report.Failed >= 1 && report.Code == text::kCodeMigrationPartial &&
         err.Text() == text::kCodeMigrationPartial;
}

std::string HistoryExecutable(const platform::Host& host) {
  // The order is the preference: the desktop's own CLI, then the standalone one, then the general
  // entry. The result is empty when none is set.
  for (const std::string* exe : {&host.DesktopCLI, &host.StandaloneCLIPath, &host.CLI}) {
    if (!exe->empty()) return *exe;
  }
  return {};
}

namespace {

// The history steps; the watcher is stopped on the driver's way out when one
// of them ends the run.
std::optional<RunOutcome> historySteps(RunState& st) {
  const PathRules& p = st.n.paths;
  CustomerDisplay* display = &st.display;
  probe::Watch watch = st.n.watchMaintenance(st.ctx, [display](int percent) { display->Percent(percent); });
  // Stored before the first possible return, so an early exit below still leaves the driver
  // something to stop.
  st.stopWatcher = watch.stop;
  const base::Context& ctx = watch.ctx;
  st.result.stage = "history-migration";
  st.Report(text::kProgressHistory);
  const std::string exe = HistoryExecutable(st.host);
  const StopCheck stop = RunStopCheck(st);
  MigrationOutcome moved = st.n.migrateThreads(ctx, exe, st.home, p.Join(st.stateDir, "thread-migration"), stop,
                                               st.settings, st.snapshot.Models);
  st.result.thread_migration = moved.report;
  // Tested before the general error branch, since this code ends the run while other migration
  // errors become a warning.
  if (moved.report.Code == text::kCodeRecoveryRequired) {
    return st.Fail(exitcode::kRecovery, text::kHistoryRecovery, {moved.error});
  }
  if (moved.error) {
    st.chatError = fault::Record(st.ctx, "history-migration", moved.error);
    st.result.warnings.push_back(moved.report.Code + std::string(text::kWarnChatsSuffix));
  }
  if (CanReconcileModelsAfterMigration(st.ctx, moved.error, moved.report)) {
    st.result.stage = "model-selection";
    const std::string backups = p.Join(p.Join(st.home, "backups"), "veltrasquimore");
    ProjectModelsOutcome projects =
        st.n.reconcileProjectModels(ctx, exe, st.home, p.Join(backups, "project-models-v1"), stop, st.settings.Model,
                                    st.snapshot.Models, st.Sandbox() ? st.opts.sandbox : "");
    st.result.project_models = projects.report;
    // Runs even when the project step failed; the two errors are gathered afterwards, and a single
    // one is kept as it is instead of being joined.
    ThreadModelsOutcome chats =
        st.n.reconcileThreadModels(ctx, st.home, p.Join(backups, "model-selection-v1"), st.settings.Provider, stop,
                                   st.settings.Model, st.snapshot.Models);
    st.result.model_selection = chats.report;
    std::vector<base::Error> errs;
    for (const base::Error* e : {&projects.error, &chats.error}) {
      if (*e) errs.push_back(*e);
    }
    if (!errs.empty()) {
      st.modelError = fault::Record(st.ctx, "model-selection", errs.size() == 1 ? errs[0] : base::Join(errs));
      st.result.warnings.emplace_back(text::kWarnModels);
    }
  }
  if (st.stopWatcher) st.stopWatcher();
  // Cleared after the call so that the driver's way out does not stop the same watcher again.
  st.stopWatcher = nullptr;
  st.display.Finish();
  return std::nullopt;
}

}  // namespace

std::optional<RunOutcome> StepConfiguration(RunState& st) {
  st.Report(text::kDoNotOpenCodex);
  st.Report(text::kProgressConfiguration);
  st.result.stage = "configuration";
  engine::Options req;
  req.Home = st.home;
  req.Settings = st.settings;
  req.Env = st.store;
  req.Gate = ConfigurationWriteGate(st.ctx, st.updateGate);
  req.MigrateAPIKey = true;
  // A requested fault reaches the engine only in a sandbox; a normal run passes an empty value.
  req.FailAt = st.Sandbox() ? st.opts.fault : "";
  req.Sandbox = st.Sandbox();
  req.Progress = st.Reporter();
  engine::ApplyResult applied = st.n.apply(st.ctx, req);
  // Kept before the error check, so a failed apply still shows what it reported.
  st.result.configuration = applied.report;
  if (applied.error) {
    // Both branches exit with the recovery code, because a cancelled apply may already have begun
    // writing; only the message differs.
    if (Interrupted(applied.error)) {
      return st.Fail(exitcode::kRecovery, text::kErrConfigurationCanceled, {applied.error});
    }
    return st.Fail(exitcode::kRecovery, applied.error.Text(), {applied.error});
  }
  // Set as soon as the apply succeeds, so a later history failure still reports the installation
  // as complete.
  st.result.installation_complete = true;
  // Passes the report stored in the result, not a copy; the dereference is valid because it was
  // assigned just above.
  engine::SkillOutcome skill = st.n.configureFerretkit(st.ctx, st.home, &*st.result.configuration,
                                                       ConfigurationWriteGate(st.ctx, st.updateGate));
  st.result.ferretkit_skill = skill.skill;
  st.result.workspace_network = skill.network;
  const bool engines = !st.opts.codexEXE.empty() || !st.opts.desktopEXE.empty();
  // A sandbox run enters the history steps only when an engine path was given, while a normal run
  // does so regardless.
  if (!st.Sandbox() || engines) {
    if (auto out = historySteps(st)) return out;
  }
  if (st.Sandbox() && st.opts.offline) {
    // A recorded model error turns the otherwise successful sandbox ending into a pending one.
    if (st.modelError) return st.Fail(exitcode::kAppliedPending, text::kSandboxModelsPending, {st.modelError});
    st.result.status = text::kStatusSandboxConfigured;
    st.result.exit_code = exitcode::kSandbox;
    st.result.message = text::kSandboxConfiguredMessage;
    return st.End();
  }
  return std::nullopt;
}

}  // namespace vq::setup
