// The uninstall flow after both locks: the clients are stopped, the removal
// runs with the clients-stopped check as its gate and moves the conversations
// back to "openai" between its config.toml write and the environment restore.
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"

namespace vq::setup {

RunOutcome RemoveWindows(RunState& st) {
  st.result.stage = "uninstall";
  st.result.desktop_download_url.clear();
  StopCheck stop;
  if (!st.Sandbox()) {
    if (base::Error err = st.n.stop(st.ctx, st.host)) {
      // A warning only: the gate of the removal decides whether anything still runs.
      (void)fault::Record(st.ctx, "uninstall.stop", err);
      st.result.warnings.emplace_back(text::kWarnStop);
    }
    stop = RunStopCheck(st);
  }
  auto historyRestore = [&st, stop]() -> base::Error {
    auto stored = st.n.hasStoredConversations(st.home);
    if (!stored) return stored.error();
    if (!*stored) return {};
    config::Settings back;
    back.Provider = probe::kRestoreProvider;
    MigrationOutcome moved =
        st.n.migrateThreads(st.ctx, HistoryExecutable(st.host), st.home,
                            st.n.paths.Join(st.stateDir, "thread-migration-openai"), stop, back, {});
    st.result.thread_migration = moved.report;
    return moved.error;
  };
  engine::Options req;
  req.Home = st.home;
  req.Env = st.store;
  req.Gate = stop;
  req.Sandbox = st.Sandbox();
  req.RestoreHistory = historyRestore;
  engine::RemoveResult removed = st.n.remove(st.ctx, req);
  st.result.removal = removed.report;
  if (removed.error) {
    st.result = Failure(std::move(st.result), exitcode::kRecovery, text::kRemovalPendingMessage, {removed.error});
    st.result.status = text::kStatusRemovalPending;
    st.result.warnings.emplace_back(text::kWarnUninstallPending);
    return {st.result, st.reportPath};
  }
  st.result.status = st.Sandbox() ? text::kStatusSandboxRemoved : text::kStatusProxyRemoved;
  st.result.exit_code = st.Sandbox() ? exitcode::kSandbox : exitcode::kSuccess;
  st.result.message = text::kRemovedMessage;
  return {st.result, st.reportPath};
}

}  // namespace vq::setup
