// The uninstall flow after both locks: the clients are stopped, the removal
// runs with the clients-stopped check as its gate and moves the conversations
// back to "openai" between its config.toml write and the environment restore.
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_report.hpp"
#include "internal/probe/history_restore.hpp"

namespace vq::setup {

// The stop check is taken first and serves twice: as the removal's gate and as the precondition
// handed to the history callback. That callback fills projects and thread_migration, which are
// read only after st.n.remove returns, so the final message can name what stayed behind.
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
    // Taken after the stop attempt even if that failed. A sandbox run skips both and passes on the
    // default StopCheck.
    stop = RunStopCheck(st);
  }
  probe::ProjectRestore projects;
  // Handed to the removal as RestoreHistory. projects is captured by reference because its lists
  // are merged into the report below; an empty Error also stands for "nothing to move".
  auto historyRestore = [&st, stop, &projects]() -> base::Error {
    // Project files come back from their backups; no client is needed.
    if (st.n.restoreProjectFiles) {
      // Starting from empty keeps a repeated call from listing a file twice.
      projects = {};
      if (base::Error e = st.n.restoreProjectFiles(st.ctx, st.home, stop, projects)) {
        (void)fault::Record(st.ctx, "uninstall.project-files", e);
      }
    }
    // Nothing moved, nothing to move back: no client is needed for that.
    if (st.n.hasRecordedMove) {
      auto moved = st.n.hasRecordedMove(st.home);
      // A failed look-up does not count as "nothing moved": it falls through to the conversation
      // check below, whose own failure is returned.
      if (moved && !*moved) return {};
    }
    auto stored = st.n.hasStoredConversations(st.home);
    if (!stored) return stored.error();
    if (!*stored) return {};
    config::Settings back;
    back.Provider = probe::kRestoreProvider;
    MigrationOutcome moved =
        st.n.migrateThreads(st.ctx, HistoryExecutable(st.host), st.home,
                            st.n.paths.Join(st.stateDir, "thread-migration-openai"), stop, back, {});
    // Stored before the error is returned, so LeftChanged can still name the chats that failed.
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
  // The prefix is what LeftChanged matches and cuts off, and the lists must be extended before the
  // report is copied into the result.
  for (const auto& f : projects.restored) removed.report.restored.push_back("project:" + f);
  for (const auto& f : projects.kept) removed.report.not_restored.push_back("project:" + f);
  st.result.removal = removed.report;
  if (removed.error) {
    st.result = Failure(std::move(st.result), exitcode::kRecovery, text::kRemovalPendingMessage, {removed.error});
    // Set after Failure, so that this status is the one that stays.
    st.result.status = text::kStatusRemovalPending;
    st.result.warnings.emplace_back(text::kWarnUninstallPending);
    return {st.result, st.reportPath};
  }
  st.result.status = st.Sandbox() ? text::kStatusSandboxRemoved : text::kStatusProxyRemoved;
  st.result.exit_code = st.Sandbox() ? exitcode::kSandbox : exitcode::kSuccess;
  std::vector<std::string> left = LeftChanged(removed.report, st.result.thread_migration);
  if (left.empty()) {
    st.result.message = text::kRemovedMessage;
  } else {
    std::string m(text::kRemovedPartialHead);
    for (const auto& l : left) m += "\n" + l;
    st.result.message = m + "\n" + std::string(text::kRemovedPartialTail);
  }
  return {st.result, st.reportPath};
}

namespace {

// The format with each "%s" replaced by the next argument.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Near the end compare sees a single character and cannot match, so there is no read past the
    // format. With the arguments used up, a further "%s" is copied as it is; inserted text is not
    // scanned again, so a title holding "%s" stays intact.
    if (format.compare(i, 2, "%s") == 0 && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> LeftChanged(const engine::RemovalReport& removal,
                                     const std::optional<probe::ThreadMigrationReport>& chats) {
  std::vector<std::string> out;
  for (const std::string& what : removal.not_restored) {
    if (what == "auth.json") {
      out.emplace_back(text::kLeftAuthChanged);
    } else if (what == "auth.json:managed-key") {
      out.emplace_back(text::kLeftAuthManagedKey);
    } else if (what == "auth.json:unavailable") {
      out.emplace_back(text::kLeftAuthUnavailable);
    } else if (what.starts_with("config.toml:")) {
      // 12 is the length of "config.toml:", so "config.toml:model" gives "model" in quotes.
      out.push_back(fill(text::kLeftConfigFormat, {"\"" + what.substr(12) + "\""}));
    } else if (what.starts_with("project:")) {
      out.push_back(fill(text::kLeftProjectFormat, {what.substr(8)}));
    }
  }
  if (!removal.history_pending) return out;
  const std::string code = chats ? chats->Code : std::string();
  if (code == "E_THREAD_MIGRATION_UNAVAILABLE" || code == "E_THREAD_MIGRATION_EXECUTABLE") {
    out.emplace_back(text::kLeftChatsNoClient);
    return out;
  }
  // A few by name; the report keeps every one.
  constexpr int kNamedChats = 8;
  int named = 0, more = 0;
  if (chats) {
    for (const auto& e : chats->Entries) {
      if (e.Code.empty()) continue;
      // With 10 failed entries, 8 get a line and more ends at 2.
      if (named == kNamedChats) {
        ++more;
        continue;
      }
      out.push_back(fill(text::kLeftChatFormat, {e.Title.empty() ? e.ID : e.Title, e.Code}));
      ++named;
    }
  }
  if (more > 0) out.push_back(fill(text::kLeftChatsMoreFormat, {std::to_string(more)}));
  // Covers a pending history with no report or no failed entry, so the customer still gets a line.
  if (named == 0) out.push_back(fill(text::kLeftChatsRetry, {code.empty() ? std::string("E_THREAD_MIGRATION") : code}));
  return out;
}

}  // namespace vq::setup
