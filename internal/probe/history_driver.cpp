// The migration of every local conversation of one Codex home: journal
// replay, inventory, families one journaled transaction at a time, the final
// verification and the report.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_sqlite.hpp"

namespace vq::probe {

namespace fs = std::filesystem;
namespace np = base::path::native;

namespace {

// Going through char8_t makes std::filesystem take the bytes as UTF-8. A plain char string would
// be read in the native narrow encoding, which on Windows is often a different one.
fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

base::Error recovery(const base::Error& cause) {
  return fault::Wrap("E_THREAD_MIGRATION_RECOVERY_REQUIRED", "history-migration.recovery", cause);
}

// The copy into std::string gives snprintf the terminating null a string_view lacks. Conversions
// in fmt must be for long long; a format using only the first one ignores b, and output beyond 255
// characters is cut.
std::string format(std::string_view fmt, long long a, long long b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, std::string(fmt).c_str(), a, b);
  return buf;
}

// A folder holds any entry, or cannot be read for another reason than not existing.
bool folderHasContent(const std::string& dir) {
  // The error_code overload is needed so that an unreadable folder is reported through ec and does
  // not throw.
  std::error_code ec;
  fs::directory_iterator it(fsPath(dir), ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

// What is migrated or failed together: either the linked nodes of one family, or a single index
// row without nodes. The pointers borrow from the inventory, which must outlive the units and not
// be altered while they are in use.
struct Unit {
  std::vector<historyNode*> nodes;
  const historyThread* index_only = nullptr;
};

// Turns the result of each unit into report numbers and entries. It also remembers the failed ids,
// which the final verification uses to tell expected leftovers from unexplained ones.
class Run {
 public:
  Run(historyJob& job, std::string_view target, ThreadMigrationReport& report)
      : job_(job), target_(target), report_(report) {}

  void fail(const std::string& key, const base::Error& failure) {
    // A chat can fail twice, for instance in the inventory and again in its family, but is counted
    // once. Failures with an empty key cannot be told apart, so each of them counts.
    if (!key.empty() && !failed_.insert(key).second) return;
    report_.Failed++;
    base::Error recorded = fault::Record(job_.ctx, "history-migration.history", failure);
    (void)recorded;  // the same error, kept in the run's collector
    ThreadMigrationEntry e;
    e.Title = failedChatTitle(job_.ctx, *job_.db, key);
    e.ID = key;
    e.Status = "preserved";
    e.Code = migrationCode(failure);
    report_.Entries.push_back(std::move(e));
  }

  void failUnit(const Unit& u, const base::Error& failure) {
    if (u.index_only) {
      fail(u.index_only->id, failure);
      return;
    }
    for (auto* n : u.nodes) {
      // A node without index rows has no thread id to report, so the id from its header stands in
      // and the failure still shows up.
      if (n->threads.empty()) fail(n->header.id, failure);
      for (const auto& t : n->threads) fail(t.id, failure);
    }
  }

  // Call this only once the unit's intent is committed or was empty, because it reports chats as
  // migrated. A chat counts as changed if its row is in the intent or if the file of its node gets
  // new content.
  void count(const Unit& u, const familyIntent& intent) {
    std::set<std::string> changed;
    for (const auto& t : intent.threads) changed.insert(t.before.id);
    std::string backup = intent.dir.empty() ? "" : np::Join(job_.journal, intent.dir);
    for (auto* n : u.nodes) {
      for (const auto& f : intent.files) {
        // Files planned with equal hashes are not rewritten, so they add neither to PhysicalFiles
        // nor to the changed chats.
        if (f.path == n->path && f.old_hash != f.new_hash) {
          report_.PhysicalFiles++;
          for (const auto& t : n->threads) changed.insert(t.id);
        }
      }
    }
    // Provider is the value read before the units ran, so the changed set has to be tested first.
    // With target X, a changed row counts as migrated, an unchanged one on X as already
    // configured, and an unchanged one on Y as another provider.
    auto chat = [&](const historyThread& t) {
      if (changed.contains(t.id)) {
        report_.Migrated++;
        ThreadMigrationEntry e;
        e.ID = t.id;
        e.Status = "migrated";
        e.Archived = t.archived;
        e.Backup = backup;
        report_.Entries.push_back(std::move(e));
      } else if (t.provider == target_) {
        report_.AlreadyConfigured++;
      } else {
        report_.OtherProviders++;
      }
    };
    for (auto* n : u.nodes) {
      for (const auto& t : n->threads) chat(t);
    }
    // An index-only chat whose row changed gets two entries, one as migrated and one saying that
    // its local history is missing.
    if (u.index_only) {
      chat(*u.index_only);
      ThreadMigrationEntry e;
      e.ID = u.index_only->id;
      e.Status = "index_only_missing_local_history";
      e.Archived = u.index_only->archived;
      report_.Entries.push_back(std::move(e));
    }
  }

  bool failed(const std::string& id) const { return failed_.contains(id); }

 private:
  historyJob& job_;
  std::string target_;
  ThreadMigrationReport& report_;
  std::set<std::string> failed_;
};

// Collects connected nodes with an explicit stack: if A links to B and B to C while D stands
// alone, the result is the units A, B, C and D. Links must be recorded on both sides; if only A
// listed B and B came first, B would become a unit without A.
std::vector<Unit> families(historyInventory& inv) {
  std::vector<Unit> units;
  std::set<historyNode*> visited;
  for (auto& start : inv.nodes) {
    if (visited.contains(start.get())) continue;
    Unit u;
    std::vector<historyNode*> stack = {start.get()};
    while (!stack.empty()) {
      historyNode* n = stack.back();
      stack.pop_back();
      // A node can be pushed by several neighbors before its turn comes, and links may form
      // cycles. The insert lets the first visit through and ends the loop.
      if (!visited.insert(n).second) continue;
      u.nodes.push_back(n);
      for (auto* nb : n->neighbors) stack.push_back(nb);
    }
    units.push_back(std::move(u));
  }
  for (const auto& row : inv.index_only) units.push_back(Unit{{}, &row});
  return units;
}

}  // namespace

// Gives a one-line label for the report. A key that is not a history id yields an empty title,
// while a valid id without a usable title gets the untitled label.
std::string failedChatTitle(const base::Context& ctx, Database& db, std::string_view key) {
  (void)ctx;
  if (!matchHistoryID(key)) return "";
  std::string title;
  // The second query is for databases whose threads table has no name column, where preparing the
  // first one fails. NULLIF makes an empty name fall back to the title.
  for (std::string_view sql : {"SELECT COALESCE(NULLIF(name,''),title,'') FROM main.threads WHERE id=?",
                               "SELECT COALESCE(title,'') FROM main.threads WHERE id=?"}) {
    auto st = db.Prepare(sql);
    if (!st) continue;
    st->Bind(1, key);
    auto row = st->Step();
    if (!row || !*row) continue;
    auto t = st->Text(0);
    if (!t) continue;
    title = *t;
    break;
  }
  std::string scrubbed = fault::Scrub(title, 240);
  std::string out;
  bool space = false;
  for (char c : scrubbed) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A run of whitespace is held back until the next visible character, so leading and trailing
    // whitespace disappears: "  a \n b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.empty()) out = std::string(kUntitledPrefix) + std::string(key.substr(0, 8)) + ")";
  return out;
}

// The report is filled along the way and is meaningful even when an error comes back. PARTIAL, for
// example, means that some chats failed while the others were committed.
base::Error migrateLocalHistories(const base::Context& ctx, std::string_view home, std::string_view journal,
                                  std::string_view target, const StopCheck& stop, const HistoryOptions& options,
                                  std::shared_ptr<const historySelection> selection, ThreadMigrationReport& report) {
  // 1 to 3: destination, folders, the first stop check.
  if (target != kInstallProvider && target != kRestoreProvider) return migrationError("DESTINATION");
  for (const std::string& dir : {std::string(journal), np::Join(journal, "origins"),
                                 np::Join(journal, "physical-origins")}) {
    if (auto e = safeio::PrivateDir(dir)) return e;
  }
  if (stop) {
    if (auto e = stop()) return fault::Wrap("E_THREAD_MIGRATION_CLIENT_ACTIVE", "history-migration", e);
  }
  // 4 to 7: journals, generations, an absent or empty store.
  std::string pending_path = np::Join(journal, "pending.json");
  std::string family_path = np::Join(journal, "pending-family.json");
  // Both journals are read before anything else is judged, because whether one exists decides how
  // later errors are reported and whether the early exits may be taken.
  auto pending = safeio::ReadLimit(pending_path, kJournalLimit);
  if (!pending) return recovery(pending.error());
  auto pending_family = safeio::ReadLimit(family_path, kJournalLimit);
  if (!pending_family) return recovery(pending_family.error());
  bool journal_exists = pending->exists || pending_family->exists;
  // With a journal present, an interrupted transaction is still open, so the same error is raised
  // to one that asks for recovery.
  if (auto e = checkHistoryGenerations(home)) return journal_exists ? recovery(e) : e;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the database path counts as
  // present and not as an absent store.
  bool state_missing = fs::symlink_status(fsPath(historyDatabase(home, "state_5.sqlite")), ec).type() ==
                       fs::file_type::not_found;
  // No database and no conversations means there is nothing to do. Conversations without the
  // expected database point to a layout this code does not handle, so the run refuses instead of
  // reporting success.
  if (state_missing && !journal_exists) {
    for (std::string_view folder : {"sessions", "archived_sessions"}) {
      if (folderHasContent(homeFile(home, folder))) return migrationError("STORAGE_VERSION");
    }
    report.Complete = true;
    return {};
  }
  // The empty check is skipped when a journal exists, as its early return would leave the
  // interrupted transaction unreplayed.
  if (!journal_exists) {
    auto empty = emptyLocalHistoryStore(ctx, home);
    if (!empty) return fault::Wrap("E_THREAD_MIGRATION_DATABASE", "history-migration.empty-check", empty.error());
    if (*empty) {
      report.Complete = true;
      return {};
    }
  }
  // 8, 9: the run's connection and job.
  auto db = connectHistory(ctx, home);
  if (!db) return journal_exists ? recovery(db.error()) : db.error();
  // The job holds only a raw pointer to the connection, so db must stay alive as long as the job
  // does. Options left unset keep the job's own defaults.
  historyJob job(ctx, std::string(home), std::string(journal), db->get(), stop);
  job.fault = options.fault;
  if (options.wait) job.wait = options.wait;
  if (options.free_space) job.free_space = options.free_space;
  Run run(job, target, report);

  // 10, 11: replay what an interrupted run left.
  if (pending->exists) {
    maintenanceStep(ctx, 2, 0, 0);
    auto intent = decodeHistoryIntent(pending->bytes);
    if (!intent) return recovery(migrationError("INVALID_JOURNAL"));
    // A failed replay of this journal ends the run. The family journal below has two further ways
    // out before it does the same.
    if (auto e = job.commit(true, pending->bytes, *intent)) return recovery(e);
    report.RecoveredTransactions++;
  }
  if (pending_family->exists) {
    maintenanceStep(ctx, 2, 0, 0);
    auto intent = decodeFamily(pending_family->bytes);
    if (!intent) return recovery(migrationError("INVALID_JOURNAL"));
    if (auto e = job.commitFamily(true, pending_family->bytes, *intent)) {
      // The order matters: abandoning is tried only if the journal could not be retired. If either
      // works, the run continues and the transaction counts as recovered; if neither does,
      // recovery is still required.
      if (job.retireUnstartedFamily(true, pending_family->bytes, e, *intent) ||
          job.abandonChangedFamily(true, pending_family->bytes, *intent)) {
        // Its chats are planned afresh below; one fails only when that fails.
        // Why the replay could not go on stays in the run's record.
        (void)fault::Record(ctx, "history-migration.recovery", e);
        report.RecoveredTransactions++;
      } else {
        return recovery(e);
      }
    } else {
      report.RecoveredTransactions++;
      releaseStagedCandidates(ctx, journal, *intent);
    }
  }

  // 12 to 14: rows, inventory, families.
  auto rows = allHistThreads(ctx, *job.db);
  if (!rows) return rows.error();
  report.Discovered = static_cast<int64_t>(rows->size());
  job.sweepLeftovers(*rows);
  job.loadDone(target, selection.get());
  maintenanceStep(ctx, 3, 0, 0);
  historyInventory inv = inventoryHistories(home, *rows);
  for (auto& n : inv.nodes) n->selection = selection;
  // These ids enter the failed set before any unit runs, so a later failure of the same chat does
  // not raise the count again.
  for (const auto& [key, problem] : inv.problems) run.fail(key, problem);
  std::vector<Unit> units = families(inv);
  const int64_t total = static_cast<int64_t>(units.size());

  // 15: the units, several to a journal. Staging waits beside the rollouts
  // until its batch commits, so a batch is bounded in chats, staged bytes and
  // journal size; a batch that cannot start goes again one unit at a time,
  // so a busy file fails only its own chats.
  struct Pending {
    size_t unit = 0;
    familyIntent intent;
  };
  struct Batch {
    familyIntent intent;
    std::vector<Pending> units;
    std::map<std::string, doneFile> done;
    int64_t staged = 0;
    size_t journal_bytes = 0;
  };
  Batch batch;
  // Gives up the batch before it has a journal: its staged files are discarded and the accumulated
  // sizes return to zero.
  auto drop = [&] {
    job.discardStaged(batch.intent);
    batch = Batch{};
  };
  // Declared ahead of flush because the two call each other: process flushes full batches, and
  // flush sends the units of a batch that could not start back through process.
  std::function<base::Error(const std::vector<size_t>&, size_t, bool)> process;
  auto flush = [&]() -> base::Error {
    if (batch.units.empty()) return {};
    // The shared batch is emptied first, since a retry through process fills it again and calls
    // flush while this call is still running.
    Batch b = std::move(batch);
    batch = Batch{};
    // Each family was planned on its own, so file numbers may repeat once families are joined. Two
    // files from one and one from another become 0, 1 and 2. This must precede familyJson so that
    // the journal carries the final numbers.
    for (size_t j = 0; j < b.intent.files.size(); ++j) b.intent.files[j].number = static_cast<int64_t>(j);
    std::string bytes = familyJson(b.intent);
    // Without a written journal nothing has been committed, so the staged files can go and the
    // error ends the run.
    if (auto e = job.writeJournal(b.intent, bytes)) {
      job.discardStaged(b.intent);
      return e;
    }
    report.BackupDirectory = std::string(journal);
    job.batch = b.units.size() > 1;
    base::Error committed = job.commitFamily(true, bytes, b.intent);
    job.batch = false;
    if (auto e = committed) {
      // If the journal cannot be retired, the transaction may have begun, and neither a retry nor
      // a per-chat failure would be right. The run stops and asks for recovery.
      if (!job.retireUnstartedFamily(true, bytes, e, b.intent)) return recovery(e);
      // A unit that was alone has no one else to blame, so its chats fail and the run goes on with
      // the next units.
      if (b.units.size() == 1) {
        run.failUnit(units[b.units.front().unit], e);
        return {};
      }
      // Why the batch could not go on stays in the run's record.
      (void)fault::Record(ctx, "history-migration.batch", e);
      // If a batch of units 4, 5 and 6 cannot start because of 5, the three are planned anew and
      // committed one by one, and only 5 fails. The limit of 1 also ends the recursion, as each
      // such batch takes the single-unit branch above.
      std::vector<size_t> again;
      for (const auto& p : b.units) again.push_back(p.unit);
      return process(again, 1, true);
    }
    if (auto e = job.point("driver.after-commit")) return e;
    releaseStagedCandidates(ctx, journal, b.intent);
    // Entries join done_now only after the commit, so a failed batch leaves none behind. A map
    // merge keeps the entry already there when a key occurs twice.
    job.done_now.merge(b.done);
    for (const auto& p : b.units) run.count(units[p.unit], p.intent);
    return {};
  };
  // Plans the given units in order and flushes whenever a batch holds limit units or reaches a
  // size bound. The again flag marks a retry, so that MissingLocal is not counted twice for the
  // same unit.
  process = [&](const std::vector<size_t>& which, size_t limit, bool again) -> base::Error {
    for (size_t i : which) {
      const Unit& u = units[i];
      maintenanceStep(ctx, 4, static_cast<int64_t>(i), total);
      if (auto e = job.ready()) {
        drop();
        return e;
      }
      if (u.index_only && !again) report.MissingLocal++;
      auto intent = job.planFamily(u.nodes, u.index_only, target);
      base::Error failure = intent ? base::Error() : intent.error();
      // Only a plan with changes needs room. If there is too little, its own staged files are
      // discarded here, since they are not part of the batch yet.
      if (intent && !intent->Empty()) {
        failure = checkHistoryCommitSpace(journal, *intent, job.free_space);
        if (failure) job.discardStaged(*intent);
      }
      if (failure) {
        // Lack of space would hit later units as well, so it ends the run, whereas other planning
        // failures cost only this unit.
        if (migrationCode(failure) == "E_THREAD_MIGRATION_SPACE") {
          // What the batch staged had its room: it goes in before the run stops.
          if (auto e = flush()) return e;
          return failure;
        }
        run.failUnit(u, failure);
        continue;
      }
      // Nothing has to be committed, so the unit's done entries and counts are taken over at once
      // without waiting for a flush.
      if (intent->Empty()) {
        job.done_now.merge(job.done_planned);
        run.count(u, *intent);
        continue;
      }
      // A family whose journal would take the batch past its size starts the
      // next batch: a family alone fits wherever it fitted before.
      const size_t journal_bytes = familyJson(*intent).size();
      // With 90 percent of the bound used and a plan of 20 percent, the batch is flushed first and
      // the plan opens the next one. The test for an empty batch lets a plan larger than the bound
      // through on its own.
      if (!batch.units.empty() && batch.journal_bytes + journal_bytes > static_cast<size_t>(kBatchJournal)) {
        // The flush may go back into process, which uses job.done_planned for the units it
        // retries. This unit's entries are set aside and restored afterwards, or they would be
        // lost or mixed up.
        auto planned = std::move(job.done_planned);
        if (auto e = flush()) {
          job.discardStaged(*intent);
          return e;
        }
        job.done_planned = std::move(planned);
      }
      // Adds up the decoded sizes of the files that get new content. It has to run before the
      // merge below, which moves the entries out of done_planned.
      for (const auto& f : intent->files) {
        if (f.old_hash == f.new_hash) continue;
        auto d = job.done_planned.find(historyPathKey(f.path));
        if (d != job.done_planned.end()) batch.staged += d->second.decoded;
      }
      batch.journal_bytes += journal_bytes;
      batch.done.merge(job.done_planned);
      for (const auto& f : intent->files) batch.intent.files.push_back(f);
      for (const auto& t : intent->threads) batch.intent.threads.push_back(t);
      for (const auto& r : intent->receipts) batch.intent.receipts.push_back(r);
      batch.intent.target = intent->target;
      // The unit keeps its own intent beside the merged one, because count needs to know what
      // changed for this unit alone. The move comes last, after the lists have been copied.
      batch.units.push_back({i, std::move(*intent)});
      if (batch.units.size() >= limit || batch.staged >= kBatchStaged ||
          batch.journal_bytes >= static_cast<size_t>(kBatchJournal)) {
        if (auto e = flush()) return e;
      }
    }
    // Commits the final batch, which may have reached none of the bounds.
    return flush();
  };
  std::vector<size_t> all(units.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (auto e = process(all, kBatchUnits, false)) return e;
  // Reached only if no unit ended the run; after such an error the ledger is not rewritten.
  job.saveDone(target, selection.get());

  // 16: the final verification of an install.
  if (target == kInstallProvider) {
    if (auto e = job.ready()) return e;
    auto again = allHistThreads(ctx, *job.db);
    if (!again) return familyError("PROVIDER_VERIFY", again.error());
    // The rows are compared with the baseline by position, so both reads must return them in the
    // same order. A chat added, removed or archived during the run makes the verification fail.
    if (again->size() != rows->size()) {
      return familyError("PROVIDER_VERIFY", base::NewError(format(kIndexChangedFormat,
                                                                  static_cast<long long>(rows->size()),
                                                                  static_cast<long long>(again->size()))));
    }
    int64_t unexplained = 0;
    for (size_t k = 0; k < again->size(); ++k) {
      const auto& a = (*again)[k];
      const auto& b = (*rows)[k];
      if (a.id != b.id || a.archived != b.archived) {
        return familyError("PROVIDER_VERIFY", base::NewError(std::string(kRowsChangedText)));
      }
      if (a.provider == target) {
        report.VerifiedProviders++;
      } else {
        report.RemainingProvider++;
        // A chat still on another provider is acceptable only if its failure was reported. With 10
        // rows, 8 on the target and 1 of the other 2 failed, one is unexplained and the
        // verification fails.
        if (!run.failed(a.id)) unexplained++;
      }
    }
    if (unexplained > 0) {
      return familyError("PROVIDER_VERIFY", base::NewError(format(kUnexplainedFormat, unexplained)));
    }
  }

  // 17: the outcome.
  report.Complete = report.Failed == 0;
  if (!report.Complete) return migrationError("PARTIAL");
  maintenanceStep(ctx, 4, total, total);
  return {};
}

}  // namespace vq::probe
