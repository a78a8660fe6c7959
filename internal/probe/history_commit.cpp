// Commit of one family journal as one transaction, its replay after an
// interruption, the retirement of a journal that never started, the file
// replacement with its retries, and the older single-chat journal.
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_sqlite.hpp"

namespace vq::probe {

namespace np = base::path::native;

namespace {

// The zero stands for the first attempt, made at once. At most six attempts follow each other,
// with 3250 ms of waiting between them.
constexpr int kPausesMs[] = {0, 100, 250, 500, 900, 1500};
// The old provider and path are in the WHERE clause, so a row that no longer holds them updates
// nothing and the change count gives it away.
constexpr std::string_view kRowUpdate =
    "UPDATE main.threads SET model_provider=?,rollout_path=? WHERE id=? AND model_provider=? AND rollout_path=?";

// A rewritten conversation keeps its age and rights (the client picks idle
// chats by their age), and its new name is on the disk before the commit.
constexpr safeio::StreamOptions kRolloutSwap{.keep_metadata = true, .sync_folder = true};

base::Error invalid() { return migrationError("INVALID_JOURNAL"); }
base::Error conflict() { return migrationError("CONFLICT"); }

// Accepts an id, with or without .json, directly inside one of the two receipt folders. The text
// must already be in its cleaned form, so a path that climbs out through a parent folder is
// refused before it is joined to the journal folder.
bool validRel(std::string_view rel) {
  if (rel != np::Clean(rel)) return false;
  std::string dir = np::Dir(rel);
  if (dir != "origins" && dir != "physical-origins") return false;
  std::string name = np::Base(rel);
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return matchHistoryID(name);
}

bool sameState(const safeio::Snapshot& s, const safeio::Snapshot& want) { return safeio::Same(s, want); }

// A version-2 file entry names its candidate beside the rollout, in the
// shape of our stream candidates, whenever the file changes.
bool validBeside(const familyFile& f) {
  // A file that keeps its bytes has nothing to swap, so neither its candidate nor its provider is
  // looked at.
  if (f.old_hash == f.new_hash) return true;
  return np::IsAbs(f.candidate) && np::Clean(f.candidate) == f.candidate &&
         historyPathKey(np::Dir(f.candidate)) == historyPathKey(np::Dir(f.path)) &&
         safeio::IsStreamCandidateName(np::Base(f.candidate)) && matchHistoryName(f.provider);
}


}  // namespace

// Returns early with the context's error when the context ends during the pause.
base::Error waitHistoryRetry(const base::Context& ctx, std::chrono::milliseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

// An error here means stop now. The context is asked first, and the stop callback only when the
// context is still live.
base::Error historyJob::ready() const {
  if (auto e = ctx.Err()) return e;
  if (stop) return stop();
  return {};
}

// Named place where a test can make the commit fail; without a hook it does nothing. Callers treat
// its error like that of a real step.
base::Error historyJob::point(std::string_view name) const { return fault ? fault(name) : base::Error(); }

std::string historyJob::backupFile(const familyIntent& intent, int64_t number, std::string_view kind) const {
  return np::Join(np::Join(journal, intent.dir), stagedName(number, kind));
}

// Compare and set on the stored positions. Already new counts as done, which lets a replay pass,
// and anything other than the planned old or new positions is a conflict.
base::Error historyJob::movePositions(const familyFile& f) {
  auto cur = getPositions(ctx, *db, f.physical);
  if (!cur) return cur.error();
  if (*cur == f.new_pos) return {};
  if (!(*cur == f.old_pos)) return conflict();
  return writePositions(ctx, *db, f.physical, *cur, f.new_pos);
}

// Moves the thread rows inside the open transaction and only checks the receipts. Receipts are
// files that a rollback could not undo, so they are written after the commit, but a foreign one
// has to stop the family before any rollout is replaced.
base::Error historyJob::moveRows(const familyIntent& intent) {
  for (const auto& t : intent.threads) {
    // A move may change the provider and the path, never the id, the mode or the archived flag.
    if (!matchHistoryID(t.before.id) || t.before.id != t.after.id || !matchHistoryName(t.after.provider) ||
        t.before.mode != t.after.mode || t.before.archived != t.after.archived) {
      return invalid();
    }
    auto row = readThread(*db, t.before.id);
    if (!row) return row.error();
    if (!*row) return conflict();
    // Moved by an earlier run; a replay goes on with the next row.
    if (**row == t.after) continue;
    if (!(**row == t.before)) return conflict();
    auto st = db->Prepare(kRowUpdate);
    if (!st) return st.error();
    st->Bind(1, t.after.provider).Bind(2, t.after.path).Bind(3, t.before.id).Bind(4, (*row)->provider).Bind(5, (*row)->path);
    if (auto e = st->Run()) return e;
    if (db->Changes() != 1) return conflict();
  }
  for (const auto& r : intent.receipts) {
    if (!validRel(r.rel)) return invalid();
    auto cur = safeio::ReadLimit(np::Join(journal, r.rel), kJournalLimit);
    if (!cur) return cur.error();
    // Either state passes, because an earlier run may have stopped after writing some of the
    // receipts.
    if (!sameState(*cur, r.before) && !sameState(*cur, r.after)) return migrationError("ORIGIN_CONFLICT");
  }
  return {};
}

// The planned states choose the action: no file afterwards means remove, no file before means
// create, and otherwise replace. Removal and replacement pass the expected old state along.
base::Error historyJob::applyReceipt(const familyReceipt& r) {
  const std::string path = np::Join(journal, r.rel);
  if (!r.after.exists) return safeio::RemoveOwned(path, r.before);
  if (!r.before.exists) return safeio::CreateDurable(path, r.after.bytes, kJournalLimit);
  return safeio::WriteAtomicCompareLimit(path, r.before, r.after.bytes, kJournalLimit);
}

// Runs after the commit and reads everything back before the first receipt is written, so a
// receipt never records a move that did not hold. A failure here leaves the journal in place, and
// its replay comes back to this step.
base::Error historyJob::verifyAndApplyReceipts(const familyIntent& intent) {
  for (const auto& f : intent.files) {
    auto hash = hashFile(f.path);
    auto cur = getPositions(ctx, *db, f.physical);
    if (!hash || *hash != f.new_hash || !cur || !(*cur == f.new_pos)) return migrationError("VERIFY");
  }
  for (const auto& t : intent.threads) {
    auto row = readThread(*db, t.before.id);
    if (!row || !*row || !(**row == t.after)) return migrationError("VERIFY");
  }
  for (const auto& r : intent.receipts) {
    auto cur = safeio::ReadLimit(np::Join(journal, r.rel), kJournalLimit);
    if (!cur) return cur.error();
    // Written by an earlier run, so only the remaining receipts are applied.
    if (sameState(*cur, r.after)) continue;
    if (auto e = applyReceipt(r)) return e;
  }
  return {};
}

// Runs the given steps under an immediate transaction, then verifies and writes the receipts. A
// rollback covers the database only; rollouts already replaced keep their new bytes, and a replay
// accepts them as they are.
base::Error historyJob::transact(const familyIntent& intent, const std::function<base::Error()>& inside) {
  auto tx = ImmediateTransaction::Begin(*db);
  if (!tx) return tx.error();
  if (auto e = inside()) {
    // A failed rollback hides the first error, since the state of the index is then the more
    // serious news.
    if (auto rb = (*tx)->Rollback()) return familyError("ROLLBACK", rb);
    return e;
  }
  if (auto e = (*tx)->Commit()) {
    if (auto rb = (*tx)->Rollback()) return familyError("ROLLBACK", rb);
    return e;
  }
  // From here on the index is committed, so an error no longer rolls anything back; the journal is
  // still there to finish the work.
  if (auto e = point("commit.after-commit")) return e;
  if (auto e = verifyAndApplyReceipts(intent)) return e;
  return point("commit.after-receipts");
}

// Tries again only while the error says the file is busy; other errors return at once. In a batch
// there is a single attempt, so one busy file does not hold up the rest.
base::Error historyJob::retryBusy(const std::function<base::Error()>& attempt) {
  base::Error last;
  for (int pause : kPausesMs) {
    if (pause > 0 && batch) break;
    if (pause > 0) {
      // The waiting time is kept on the job, so all files share one budget. A pause that would go
      // over it is neither charged nor taken.
      auto total = budget.spent + std::chrono::milliseconds(pause);
      if (total > kRetryBudget) break;
      budget.spent = total;
      if (auto e = wait(ctx, std::chrono::milliseconds(pause))) return e;
      // The job may have been told to stop during the pause, so this is asked again before the
      // file is touched.
      if (auto e = ready()) return e;
    }
    auto e = attempt();
    if (!e) return {};
    if (!safeio::ReplacementBusy(e)) return e;
    last = e;
  }
  // The zero pause makes sure that at least one attempt ran, so there is a last error to wrap.
  return fault::Wrap(kFileBusyMessage, "history-migration.replace", last);
}

// Copies a staged candidate over the rollout. Both hashes go along, the old one for what must be
// there and the new one for what must arrive.
base::Error historyJob::replaceHistory(std::string_view candidate, const familyFile& file) {
  return retryBusy([&] {
    return safeio::CopyStream(ctx, candidate, file.path, file.old_hash, file.new_hash, kRolloutSwap);
  });
}

// True when the file already holds its new bytes, false when it holds the old ones, and a conflict
// for anything else. A file with equal hashes gives true, so the callers skip its swap without a
// case of their own.
base::Result<bool> historyJob::atPlannedBytes(const familyFile& f) {
  auto hash = hashFile(f.path);
  if (!hash) return base::Fail(hash.error());
  if (*hash != f.old_hash && *hash != f.new_hash) return base::Fail(conflict());
  auto h = firstHeader(f.path);
  if (!h) return base::Fail(familyError("HEADER", h.error()));
  // Compared with the logical id, while positions are looked up by the physical one.
  if (h->id != f.logical) return base::Fail(familyError("HEADER"));
  return *hash == f.new_hash;
}

// Commits a family whose copies lie in a backup folder; the version with candidates beside the
// rollouts goes to commitBeside. All files are checked and all rows moved before the first
// replacement, so a conflict found on the way rolls back with no rollout touched by this run.
base::Error historyJob::commitFamily(bool exists, std::string_view bytes, const familyIntent& intent) {
  if (auto e = ready()) return e;
  if (intent.version == kBesideFamily) return commitBeside(exists, bytes, intent);
  if (intent.version != kStagedFamily || !matchBackupDir(intent.dir) ||
      (intent.target != kInstallProvider && intent.target != kRestoreProvider)) {
    return invalid();
  }
  auto family = safeio::ReadLimit(np::Join(np::Join(journal, intent.dir), "family.json"), kJournalLimit);
  if (!family) return family.error();
  // The journal and the copy in the backup folder must agree byte for byte, otherwise the folder
  // does not belong to this journal.
  if (family->exists != exists || family->bytes != bytes) return invalid();
  if (auto e = point("commit.before-begin")) return e;

  auto inside = [&]() -> base::Error {
    std::vector<bool> at_new(intent.files.size(), false);
    for (size_t j = 0; j < intent.files.size(); ++j) {
      const auto& f = intent.files[j];
      // The number has to equal the position in the list, because it also names the staged copies
      // of the file.
      if (f.number != static_cast<int64_t>(j) || !matchHistoryID(f.physical) || !matchHistoryID(f.logical) ||
          !np::IsAbs(f.path) || !np::Within(np::Clean(home), np::Clean(f.path))) {
        return invalid();
      }
      if (auto e = checkHistoryFile(home, f.path)) return e;
      auto state = atPlannedBytes(f);
      if (!state) return state.error();
      at_new[j] = *state;
      // Both copies are hashed even for a file that is already new: the original is what a later
      // restore depends on.
      if (f.old_hash != f.new_hash) {
        auto orig = safeio::ReadStream(ctx, backupFile(intent, f.number, "original"));
        if (!orig) return orig.error();
        auto cand = safeio::ReadStream(ctx, backupFile(intent, f.number, "candidate"));
        if (!cand) return cand.error();
        if (*orig != f.old_hash || *cand != f.new_hash) return migrationError("BACKUP");
      }
      if (auto e = movePositions(f)) return e;
    }
    if (auto e = moveRows(intent)) return e;
    if (auto e = point("commit.before-replace")) return e;
    for (size_t j = 0; j < intent.files.size(); ++j) {
      const auto& f = intent.files[j];
      // Asked between files, so a stop takes effect at the next one. The transaction then rolls
      // back, and the replay finds some files new and some old.
      if (auto e = ready()) return e;
      // Hashed above in this transaction; the replacement compares the old
      // bytes again itself before its swap.
      if (at_new[j]) continue;
      if (auto e = replaceHistory(backupFile(intent, f.number, "candidate"), f)) return e;
      if (auto e = point("commit.after-replace")) return e;
    }
    return {};
  };
  if (auto e = transact(intent, inside)) return e;
  // The folder is a committed family's backup from here on.
  std::string marker = np::Join(np::Join(journal, intent.dir), kUncommittedMarker);
  auto held = safeio::ReadLimit(marker, kJournalLimit);
  if (!held) return held.error();
  if (auto e = safeio::RemoveOwned(marker, *held)) return e;
  // The journal goes last. An interruption before this leads to a replay that finds files, rows
  // and positions already at their new values.
  return removeJournal(exists, bytes);
}

// Drops the journal only when every file, position, row and receipt still has its planned old
// state. A single difference, or a state that can't be read, returns false and keeps the journal
// for a replay.
bool historyJob::retireUnstartedFamily(bool exists, std::string_view bytes, const base::Error& failure,
                                       const familyIntent& intent) {
  // A busy file, or a candidate beside a rollout that is gone or changed:
  // when nothing moved yet, the journal goes and the family is planned again.
  const bool busy = safeio::ReplacementBusy(failure) && migrationCode(failure) == "E_THREAD_MIGRATION_FILE_BUSY";
  const bool lost = intent.version == kBesideFamily && migrationCode(failure) == "E_THREAD_MIGRATION_CANDIDATE";
  // An error from ready means the job is stopping, and a stopping job leaves the journal alone.
  if (!(busy || lost) || intent.files.empty() || ready()) return false;
  for (const auto& f : intent.files) {
    auto hash = hashFile(f.path);
    auto cur = getPositions(ctx, *db, f.physical);
    if (!hash || *hash != f.old_hash || !cur || !(*cur == f.old_pos)) return false;
  }
  for (const auto& t : intent.threads) {
    auto row = readThread(*db, t.before.id);
    if (!row || !*row || !(**row == t.before)) return false;
  }
  for (const auto& r : intent.receipts) {
    auto cur = safeio::ReadLimit(np::Join(journal, r.rel), kJournalLimit);
    if (!cur || !sameState(*cur, r.before)) return false;
  }
  // The journal goes before the staged files: the other way round, an interruption would leave a
  // journal naming candidates that are gone.
  if (ready() || removeJournal(exists, bytes)) return false;
  discardStaged(intent);  // nothing of it was used
  return true;
}

// Gives up a family when at least one rollout matches neither its old nor its new bytes, for
// example after new turns were added. Files whose rows never moved get their old bytes back,
// receipts are written for what did move, and then the journal goes. On false the journal stays,
// though some files may already be restored.
bool historyJob::abandonChangedFamily(bool exists, std::string_view bytes, const familyIntent& intent) {
  const bool beside = intent.version == kBesideFamily;
  if ((beside ? !intent.dir.empty() : !matchBackupDir(intent.dir)) || ready()) return false;
  struct State {
    bool changed = false;  // neither the planned old nor new bytes, or gone
    bool at_new = false;
  };
  std::vector<State> files(intent.files.size());
  bool any_changed = false;
  for (size_t i = 0; i < intent.files.size(); ++i) {
    const auto& f = intent.files[i];
    if (beside && (!validBeside(f) || !np::Within(np::Clean(home), np::Clean(f.path)))) return false;
    auto st = safeio::StateOf(f.path);
    if (!st) return false;  // unreadable: keep the journal
    if (!*st) {
      // A rollout gone with its old bytes kept beside it is a stopped swap,
      // not a change: those bytes may be the only copy, so the journal stays.
      if (beside) {
        auto kept = safeio::StateOf(keepName(f));
        // Kept bytes that exist, or whose state can't be read, both end the attempt.
        if (!kept || *kept) return false;
      }
      files[i].changed = true;
    } else {
      auto hash = hashFile(f.path);
      if (!hash) return false;
      files[i].at_new = *hash == f.new_hash;
      // Exactly one of three holds for a file that is there: old, new or changed. Only the last
      // makes the family one to abandon.
      files[i].changed = *hash != f.old_hash && !files[i].at_new;
    }
    any_changed = any_changed || files[i].changed;
  }
  // With every file at planned bytes a replay can still finish, so nothing is given up.
  if (!any_changed) return false;

  // Rows by the file they point at after the move.
  std::map<std::string, bool> row_after;  // chat id -> row already moved
  for (const auto& t : intent.threads) {
    auto row = readThread(*db, t.before.id);
    if (!row) return false;
    // A missing row counts as not moved.
    row_after[t.before.id] = *row && **row == t.after;
  }
  std::set<std::string> restored, folders;
  for (size_t i = 0; i < intent.files.size(); ++i) {
    const auto& f = intent.files[i];
    // Only a file with its new bytes can need restoring; a changed one is left alone, because it
    // holds content that is in neither copy.
    if (!files[i].at_new || f.old_hash == f.new_hash) continue;
    bool rows_before = true;
    for (const auto& t : intent.threads) {
      // One moved row that points at the file is enough to keep the new bytes, as the index
      // already agrees with them.
      if (historyPathKey(t.after.path) == historyPathKey(f.path) && row_after[t.before.id]) rows_before = false;
    }
    if (!rows_before) continue;
    // The index never moved with this file: it gets its original bytes back,
    // from the file kept beside it or from the backup folder's copy.
    if (beside) {
      auto kept = hashFile(keepName(f));
      if (!kept || *kept != f.old_hash) return false;
      // The swap in reverse: the kept bytes return to the rollout's name and the new bytes go back
      // to the candidate's.
      if (safeio::ReplaceKeeping(keepName(f), f.path, f.candidate)) return false;
      folders.insert(np::Dir(f.path));
    } else if (safeio::CopyStream(ctx, backupFile(intent, f.number, "original"), f.path, f.new_hash, f.old_hash,
                                  kRolloutSwap)) {
      return false;
    }
    restored.insert(f.physical);
  }
  // Receipts under origins are named by chat and follow that chat's row. The others are named by
  // the physical id and follow the file, so a restored file gets none.
  for (const auto& r : intent.receipts) {
    std::string name = np::Base(r.rel);
    if (name.ends_with(".json")) name.resize(name.size() - 5);
    bool after = false;
    if (np::Dir(r.rel) == "origins") {
      after = row_after[name];
    } else {
      for (size_t i = 0; i < intent.files.size(); ++i) {
        const auto& f = intent.files[i];
        if (f.physical != name || restored.contains(name) || f.old_hash == f.new_hash) continue;
        // Moved when its header names the provider planned, even with turns
        // written after it.
        auto now = firstHeader(f.path);
        std::string planned = f.provider;
        if (!beside) {
          auto h = firstHeader(backupFile(intent, f.number, "candidate"));
          // Staged entries take the planned provider from the candidate's header. If that can't be
          // read the name stays empty, and only the exact new bytes then count as moved.
          planned = h ? h->provider : "";
        }
        after = files[i].at_new || (now && !planned.empty() && now->provider == planned);
      }
    }
    if (!after || !validRel(r.rel)) continue;
    auto cur = safeio::ReadLimit(np::Join(journal, r.rel), kJournalLimit);
    // Only a receipt still in its old state is written; one already written or changed by others
    // stays.
    if (!cur || !sameState(*cur, r.before)) continue;
    if (applyReceipt(r)) return false;
  }
  // The restored names have to be on the disk before the journal is removed, since after that
  // nothing would repeat the restore.
  for (const auto& dir : folders) {
    if (safeio::SyncFolder(dir)) return false;
  }
  if (removeJournal(exists, bytes)) return false;
  discardStaged(intent);  // its chats are planned afresh
  return true;
}

// Puts the candidate in the rollout's place and keeps the old bytes beside it. The hash is taken
// again on each attempt, because the file may have been written during the pause; that error is
// not a busy one and ends the retries.
base::Error historyJob::replaceBeside(const familyFile& file) {
  const std::string kept = keepName(file);
  return retryBusy([&]() -> base::Error {
    // Still the planned bytes right before the swap (proven while it keeps
    // the state this run read it in).
    auto now = hashFile(file.path);
    if (!now) return now.error();
    if (*now != file.old_hash) return safeio::ErrChanged();
    // A kept file of an earlier attempt is ours and stale: the rollout holds
    // the old bytes itself.
    (void)safeio::RemoveLeftover(kept);
    if (auto e = safeio::ReplaceKeeping(file.candidate, file.path, kept)) return e;
    // The candidate, proven as written, now stands under the rollout's name.
    auto st = safeio::StateOf(file.path);
    if (st && *st) {
      auto it = proven.find({historyPathKey(file.candidate), (*st)->volume, (*st)->index});
      // The candidate's known hash is carried over to the new name only when volume, index, size
      // and time are all the same. Otherwise nothing is recorded, and the swap still counts as
      // done.
      if (it != proven.end() && it->second.size == (*st)->size && it->second.mtime == (*st)->mtime) {
        prove(file.path, **st, it->second.hash);
      }
    }
    return {};
  });
}

base::Error historyJob::unswap(const std::vector<const familyFile*>& swapped) {
  // Each file gets its kept bytes back and the candidate its name: the state
  // the journal was written in, on the disk before the journal can go.
  std::set<std::string> folders;
  // Undone in reverse order, the last swap first. The file that was busy is not in the list, as it
  // was never swapped.
  for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
    const familyFile& f = **it;
    if (auto e = safeio::ReplaceKeeping(keepName(f), f.path, f.candidate)) return e;
    folders.insert(np::Dir(f.path));
  }
  for (const auto& dir : folders) {
    if (auto e = safeio::SyncFolder(dir)) return e;
  }
  return {};
}

// Commits a family whose candidates lie beside the rollouts, with no backup folder. The order is
// as for staged files: check everything, move positions and rows, swap, sync the folders, commit.
// Until the journal is removed a replay can take up from any mix of old and new files.
base::Error historyJob::commitBeside(bool exists, std::string_view bytes, const familyIntent& intent) {
  // A folder name would belong to the staged version, so it must be empty here.
  if (!intent.dir.empty() || (intent.target != kInstallProvider && intent.target != kRestoreProvider)) {
    return invalid();
  }
  if (auto e = point("commit.before-begin")) return e;
  std::set<std::string> folders;  // of the rollouts replaced, synced once each
  auto inside = [&]() -> base::Error {
    std::vector<bool> at_new(intent.files.size(), false);
    for (size_t j = 0; j < intent.files.size(); ++j) {
      const auto& f = intent.files[j];
      if (f.number != static_cast<int64_t>(j) || !matchHistoryID(f.physical) || !matchHistoryID(f.logical) ||
          !np::IsAbs(f.path) || !np::Within(np::Clean(home), np::Clean(f.path)) || !validBeside(f)) {
        return invalid();
      }
      if (auto e = checkHistoryFile(home, f.path)) return e;
      if (f.old_hash != f.new_hash) {
        // A replacement stopped inside the system's swap left no rollout, the
        // candidate under its name and the old bytes kept: finish it.
        auto st = safeio::StateOf(f.path);
        if (!st) return st.error();
        if (!*st) {
          auto kept = hashFile(keepName(f));
          auto cand = hashFile(f.candidate);
          // Both remaining files must have their planned bytes before the name is filled again;
          // with one missing or different it is not our stopped swap.
          if (!kept || !cand || *kept != f.old_hash || *cand != f.new_hash) return conflict();
          if (auto e = safeio::MoveNoReplace(f.candidate, f.path)) return e;
          // The second loop skips this file as already new, so its folder has to be noted here to
          // be synced.
          folders.insert(np::Dir(f.path));
        }
      }
      auto state = atPlannedBytes(f);
      if (!state) return state.error();
      at_new[j] = *state;
      // The candidate is needed only while the rollout is old; after a swap it stands under the
      // rollout's own name.
      if (f.old_hash != f.new_hash && !at_new[j]) {
        auto cand = hashFile(f.candidate);
        if (!cand || *cand != f.new_hash) return migrationError("CANDIDATE");
      }
      if (auto e = movePositions(f)) return e;
    }
    if (auto e = moveRows(intent)) return e;
    if (auto e = point("commit.before-replace")) return e;
    // Holds only the swaps made by this call. Files found new from an earlier run are not undone.
    std::vector<const familyFile*> swapped;
    for (size_t j = 0; j < intent.files.size(); ++j) {
      const auto& f = intent.files[j];
      if (auto e = ready()) return e;
      if (at_new[j]) continue;
      if (auto e = replaceBeside(f)) {
        // A batch does not wait for a busy file, so its swaps are undone at once and the family
        // can be planned again. Outside a batch they stay for the replay. If undoing fails, that
        // error is returned in place of the busy one.
        if (batch && safeio::ReplacementBusy(e)) {
          if (auto undo = unswap(swapped)) return undo;
        }
        return e;
      }
      swapped.push_back(&f);
      folders.insert(np::Dir(f.path));
      if (auto e = point("commit.after-replace")) return e;
    }
    // The new names are on the disk before the index says so.
    for (const auto& dir : folders) {
      if (auto e = safeio::SyncFolder(dir)) return e;
    }
    return {};
  };
  if (auto e = transact(intent, inside)) return e;
  return removeJournal(exists, bytes);
}

// Writes the journal that a later replay starts from. Only files that change and have a candidate
// of their own need a folder sync; for staged families the candidate is empty.
base::Error historyJob::writeJournal(const familyIntent& intent, std::string_view bytes) {
  // The candidates' names reach the disk before a journal names them: one
  // sync per folder.
  std::set<std::string> folders;
  for (const auto& f : intent.files) {
    if (f.old_hash != f.new_hash && !f.candidate.empty()) folders.insert(np::Dir(f.path));
  }
  for (const auto& dir : folders) {
    if (auto e = safeio::SyncFolder(dir)) return e;
  }
  return safeio::CreateDurable(np::Join(journal, "pending-family.json"), bytes, kJournalLimit);
}

base::Error historyJob::removeJournal(bool exists, std::string_view bytes) {
  // The bytes the caller read go along, so that only this very journal is removed.
  return safeio::RemoveOwned(np::Join(journal, "pending-family.json"), {exists, std::string(bytes)});
}

// Commits or replays the older journal for one chat. File, positions and row each accept the old
// or the new state, and only what is still old is changed, so the same call serves the first run
// and a replay.
base::Error historyJob::commit(bool exists, std::string_view bytes, const historyIntent& in) {
  if (auto e = ready()) return e;
  // A removal must lead away from the install provider in both index and header, and carries no
  // earlier origin. An install must lead to it in both, and an earlier origin, if given, must be
  // valid for this chat.
  bool direction = in.remove ? (in.from == kInstallProvider && in.header_from == kInstallProvider &&
                                in.to != kInstallProvider && !in.prior_origin)
                             : (in.to == kInstallProvider && in.header_to == kInstallProvider &&
                                (!in.prior_origin || in.prior_origin->valid(in.id)));
  if (!matchHistoryID(in.id) || !matchBackupDir(in.dir) || !matchHistoryName(in.from) || !matchHistoryName(in.to) ||
      !matchHistoryName(in.header_from) || !matchHistoryName(in.header_to) ||
      (in.from == in.to && in.header_from == in.header_to) || !direction) {
    return invalid();
  }
  std::string dir = np::Join(journal, in.dir);
  auto meta = safeio::ReadLimit(np::Join(dir, "metadata.json"), kJournalLimit);
  if (!meta || meta->exists != exists || meta->bytes != bytes) return invalid();
  auto original = safeio::ReadLimit(np::Join(dir, "original"), kJournalLimit);
  if (!original || !original->exists || safeio::Hash(original->bytes) != in.old_hash) return migrationError("BACKUP");
  auto candidate = safeio::ReadLimit(np::Join(dir, "candidate"), kJournalLimit);
  if (!candidate || !candidate->exists || safeio::Hash(candidate->bytes) != in.new_hash) {
    return migrationError("CANDIDATE");
  }
  auto tx = ImmediateTransaction::Begin(*db);
  if (!tx) return tx.error();
  // Filled inside the transaction and used again by the check after the commit.
  std::string path;
  auto inside = [&]() -> base::Error {
    auto row = readThread(*db, in.id);
    if (!row) return row.error();
    if (!*row || (*row)->mode != "paginated" || ((*row)->provider != in.from && (*row)->provider != in.to)) {
      return conflict();
    }
    auto actual = actualRollout(home, **row);
    if (!actual) return actual.error();
    path = *actual;
    auto rel = np::Rel(home, path);
    // The path is worked out afresh from the row, so a rollout that has moved since the journal
    // was written is a conflict.
    if (!rel || *rel != in.rel) return conflict();
    auto file = safeio::ReadLimit(path, kJournalLimit);
    if (!file) return file.error();
    // Compared byte for byte with the two backup copies, whose hashes were checked above.
    if (!file->exists || (file->bytes != original->bytes && file->bytes != candidate->bytes)) return conflict();
    auto cur = getPositions(ctx, *db, in.id);
    if (!cur) return cur.error();
    if (*cur == in.old_pos) {
      if (auto e = writePositions(ctx, *db, in.id, *cur, in.new_pos)) return e;
    } else if (!(*cur == in.new_pos)) {
      return conflict();
    }
    // The provider is one of the two planned, so if it is not the target it is the old one, which
    // the WHERE clause asks for again.
    if ((*row)->provider != in.to) {
      auto st = db->Prepare("UPDATE main.threads SET model_provider=? WHERE id=? AND model_provider=?");
      if (!st) return st.error();
      st->Bind(1, in.to).Bind(2, in.id).Bind(3, in.from);
      if (auto e = st->Run()) return e;
      if (db->Changes() != 1) return conflict();
    }
    if (auto e = ready()) return e;
    // The file is written last, when the database steps have all succeeded, but still before the
    // commit.
    if (file->bytes != candidate->bytes) {
      if (auto e = safeio::WriteAtomicCompareLimit(path, {true, original->bytes}, candidate->bytes, kJournalLimit)) {
        return e;
      }
    }
    return {};
  };
  if (auto e = inside()) {
    base::Error ignored = (*tx)->Rollback();  // the older journal's replay keeps its own failure
    (void)ignored;
    return e;
  }
  if (auto e = (*tx)->Commit()) return e;
  // Read back after the commit, so the origin receipt is written only for a move that can be seen
  // in row, positions and file.
  auto row = readThread(*db, in.id);
  auto cur = getPositions(ctx, *db, in.id);
  auto file = safeio::ReadLimit(path, kJournalLimit);
  if (!row || !*row || (*row)->provider != in.to || !cur || !(*cur == in.new_pos) || !file || !file->exists ||
      file->bytes != candidate->bytes) {
    return migrationError("VERIFY");
  }
  // The receipt comes before the journal is removed; a failure between the two is made good by a
  // replay, which finds the receipt in order.
  if (auto e = mark(in)) return e;
  return safeio::RemoveOwned(np::Join(journal, "pending.json"), {exists, std::string(bytes)});
}

// Brings the chat's origin receipt in line with the finished move. Each branch accepts the result
// of an earlier run, so repeating it does no harm, and a receipt that says something else is a
// conflict and is not overwritten.
base::Error historyJob::mark(const historyIntent& in) {
  auto r = receipt(in.id);
  if (!r) return r.error();
  std::string path = np::Join(np::Join(journal, "origins"), in.id + ".json");
  if (in.remove) {
    // Already removed by an earlier run.
    if (!r->exists) return {};
    // The receipt may go only if the chat went back to the very provider and header it names.
    if (r->origin.uninstallIndex() == in.to && r->origin.header == in.header_to) {
      return safeio::RemoveOwned(path, {true, r->bytes});
    }
    return migrationError("ORIGIN_CONFLICT");
  }
  if (!in.prior_origin) {
    if (!r->exists) {
      // The first install records where the chat came from. The empty expected state means that no
      // receipt may be there yet.
      return safeio::WriteAtomicCompareLimit(path, {}, originJson({in.id, in.from, in.header_from}), kJournalLimit);
    }
    if (r->origin.provider == in.from && r->origin.header == in.header_from) return {};
    return migrationError("ORIGIN_CONFLICT");
  }
  // With an earlier origin nothing is written: the receipt must still hold that origin, so a
  // second move does not replace the first one's record.
  if (r->exists && r->origin.id == in.prior_origin->id && r->origin.provider == in.prior_origin->provider &&
      r->origin.header == in.prior_origin->header) {
    return {};
  }
  return migrationError("ORIGIN_CONFLICT");
}

}  // namespace vq::probe
