/*
 * Undoes what an installation changed: it moves chats back to their former provider, gives them
 * their former model, and puts rewritten project files back. Each step works from records written
 * at the time of the change and acts only where the current value is still the one that was
 * written, so later edits by the user survive. moveBackLocalHistories reads the model records,
 * runs the provider move and then updates the thread rows. For project files,
 * rememberProjectRewrite leaves a record that RestoreProjectFiles later uses and removes.
 * HasRecordedMove tells whether there is any move to undo.
 */
#include "internal/probe/history_restore.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/base/fspath.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_sqlite.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace fs = std::filesystem;
namespace np = base::path::native;

namespace {

using base::FsPath;
using base::Utf8Path;

// `what` is used only when there is no cause; otherwise the cause is wrapped under the same code.
base::Error restoreError(std::string_view what, const base::Error& cause) {
  return fault::Wrap("E_THREAD_MIGRATION_MODEL_RESTORE", "history-migration.model-restore",
                     cause ? cause : base::NewError(std::string(what)));
}

// One previous-models.json: its chats, or nothing when it does not decode.
std::map<std::string, restoredModel> decodeSelectionBackup(std::string_view json) {
  std::map<std::string, restoredModel> out;
  auto doc = base::ParseJson(json);
  if (!doc || !doc->IsObject()) return {};
  const base::JsonValue* version = doc->Find("Version");
  const base::JsonValue* written = doc->Find("Default");
  const base::JsonValue* changes = doc->Find("Changes");
  if (!version || version->AsInt64() != 1 || !written || !written->IsString() || written->string.empty() ||
      !changes || !changes->IsArray()) {
    return {};
  }
  for (const auto& c : changes->items) {
    const base::JsonValue* id = c.Find("ID");
    const base::JsonValue* before = c.Find("Before");
    // One malformed change rejects the whole file, including the entries already read: it returns
    // an empty map and not `out`.
    if (!id || !id->IsString() || !matchHistoryID(id->string) || !before || !before->IsString()) return {};
    out[id->string] = {written->string, before->string};
  }
  return out;
}

}  // namespace

std::string modelSelectionFolder(std::string_view home) {
  return np::Join(np::Join(np::Join(home, "backups"), "veltrasquimore"), "model-selection-v1");
}

// Merges the backups of all model selections into one map from chat id to the model written and
// the one before it. A missing folder means that nothing was recorded; other listing errors fail.
base::Result<std::map<std::string, restoredModel>> recordedModelChanges(std::string_view root) {
  std::map<std::string, restoredModel> out;
  if (auto e = safeio::CheckPath(root)) return base::Fail(e);
  std::error_code ec;
  fs::directory_iterator it(FsPath(root), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::ErrnoError("model-restore.list", ec.value()));
  }
  struct found {
    fs::file_time_type when;
    std::string path;
  };
  std::vector<found> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::ErrnoError("model-restore.list", ec.value()));
    if (!Utf8Path(it->path().filename()).starts_with("selection-")) continue;
    std::string file = np::Join(Utf8Path(it->path()), "previous-models.json");
    std::error_code fec;
    auto when = fs::last_write_time(FsPath(file), fec);
    // A selection folder without a readable previous-models.json is passed over.
    if (fec) continue;
    files.push_back({when, file});
  }
  // Oldest first, with the path deciding between equal times so that the result does not depend on
  // the listing order.
  std::sort(files.begin(), files.end(),
            [](const found& a, const found& b) { return a.when != b.when ? a.when < b.when : a.path < b.path; });
  for (const auto& f : files) {
    auto snap = safeio::ReadLimit(f.path, kJournalLimit);
    if (!snap) return base::Fail(snap.error());
    if (!snap->exists) continue;
    // A later file overwrites an earlier one for the same chat, so the newest record stays. Its
    // written model is the one compared with the chat's row.
    for (auto& [id, m] : decodeSelectionBackup(snap->bytes)) out[id] = std::move(m);
  }
  return out;
}

// Read-only look at which recorded chats can still go back. A null pointer means there is nothing
// to restore, which is not an error.
base::Result<std::shared_ptr<const historySelection>> restoreSelection(std::string_view home) {
  auto changes = recordedModelChanges(modelSelectionFolder(home));
  if (!changes) return base::Fail(changes.error());
  if (changes->empty()) return std::shared_ptr<const historySelection>();
  const std::string state = historyDatabase(home, "state_5.sqlite");
  std::error_code ec;
  // symlink_status does not follow links, so a linked database counts as not regular and gives no
  // selection.
  if (fs::symlink_status(FsPath(state), ec).type() != fs::file_type::regular) {
    return std::shared_ptr<const historySelection>();
  }
  auto db = historyReadOnlyDB(state);
  if (!db) return base::Fail(db.error());
  auto sel = std::make_shared<historySelection>();
  for (const auto& [id, m] : *changes) {
    auto one = (*db)->Prepare("SELECT model FROM main.threads WHERE id=?");
    if (!one) return base::Fail(one.error());
    one->Bind(1, id);
    auto row = one->Step();
    if (!row) return base::Fail(row.error());
    if (!*row || one->IsNull(0)) continue;
    auto model = one->Text(0);
    if (!model) return base::Fail(model.error());
    // If the record says "m2" was written over "m1", a row still on "m2" is selected, while a row
    // the user has since set to "m3" is left out.
    if (*model == m.written) sel->restore[id] = m;
  }
  if (sel->restore.empty()) return std::shared_ptr<const historySelection>();
  return std::shared_ptr<const historySelection>(std::move(sel));
}

base::Error restoreThreadModels(const base::Context& ctx, std::string_view home, const StopCheck& stop,
                                int64_t& restored) {
  // Stays 0 on every early return; the count is handed over only after the commit.
  restored = 0;
  auto changes = recordedModelChanges(modelSelectionFolder(home));
  if (!changes) return restoreError("", changes.error());
  if (changes->empty()) return {};
  const std::string state = historyDatabase(home, "state_5.sqlite");
  // SQLite keeps its journal and shared memory in files beside the database, so their paths are
  // checked as well before it is opened.
  for (const std::string& p : {state, state + "-wal", state + "-shm", state + "-journal"}) {
    if (auto e = safeio::CheckPath(p)) return restoreError("", e);
  }
  std::error_code ec;
  auto type = fs::symlink_status(FsPath(state), ec).type();
  if (type == fs::file_type::not_found) return {};
  if (type != fs::file_type::regular) return restoreError("DATABASE", {});
  if (auto e = ctx.Err()) return restoreError("", e);
  // Asked right before the database is opened for writing; an error here is reported as an active
  // client.
  if (stop) {
    if (auto e = stop()) return fault::Wrap("E_THREAD_MIGRATION_CLIENT_ACTIVE", "history-migration.model-restore", e);
  }
  auto db = Database::Open(historyURI(state), false);
  if (!db) return restoreError("", db.error());
  // These come before the transaction because SQLite ignores a change of foreign_keys inside one.
  for (std::string_view p : {"PRAGMA trusted_schema=OFF", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"}) {
    if (auto e = (*db)->Exec(p)) return restoreError("", e);
  }
  // An immediate transaction takes the write lock at the start, so no other writer can change a
  // row between the updates.
  auto tx = ImmediateTransaction::Begin(**db);
  if (!tx) return restoreError("", tx.error());
  int64_t count = 0;
  for (const auto& [id, m] : *changes) {
    // Only a row that left the product provider, still on the model written.
    auto up = (*db)->Prepare("UPDATE main.threads SET model=? WHERE id=? AND model=? AND model_provider<>?");
    if (!up) return restoreError("", up.error());
    // The provider test makes this depend on the move having run first: a chat whose move failed
    // keeps its model too. A NULL model or provider never matches in SQL, so such a row is left
    // alone.
    up->Bind(1, m.before).Bind(2, id).Bind(3, m.written).Bind(4, kInstallProvider);
    if (auto e = up->Run()) return restoreError("", e);
    count += (*db)->Changes();
  }
  if (auto e = (*tx)->Commit()) return restoreError("", e);
  restored = count;
  return {};
}

// The selection is read before the move, while the rows still stand as the installation left them,
// and the models are set after it, since restoreThreadModels skips rows still on the product
// provider.
base::Error moveBackLocalHistories(const base::Context& ctx, std::string_view home, const StopCheck& stop,
                                   ThreadMigrationReport& report) {
  // A record that cannot be used costs the models, never the move itself.
  std::shared_ptr<const historySelection> selection;
  auto sel = restoreSelection(home);
  if (sel) {
    selection = std::move(*sel);
  } else {
    (void)fault::Record(ctx, "history-migration.model-restore", sel.error());
  }
  base::Error err = migrateLocalHistories(ctx, home, historyJournalFolder(home), kRestoreProvider, stop, {},
                                          selection, report);
  // After a cancellation the models are not touched, and the move's own result is returned.
  if (ctx.Done()) return err;
  int64_t restored = 0;
  base::Error models = restoreThreadModels(ctx, home, stop, restored);
  report.ModelsRestored = restored;
  if (models) {
    // A failure on the models alone makes the report incomplete even if every chat was moved. The
    // move's error, if there is one, stays first.
    report.Complete = false;
    err = err ? base::Join({err, models}) : models;
  }
  return err;
}

std::string projectModelsFolder(std::string_view home) {
  return np::Join(np::Join(np::Join(home, "backups"), "veltrasquimore"), "project-models-v1");
}

// The record is named by the hash of the cleaned path, so a further rewrite of the same file
// replaces its record instead of adding one.
base::Error rememberProjectRewrite(std::string_view backup_root, std::string_view file, std::string_view backup,
                                   std::string_view written) {
  const std::string dir = np::Join(backup_root, "restore");
  if (auto e = safeio::PrivateDir(dir)) return e;
  const std::string clean = np::Clean(file);
  const std::string path = np::Join(dir, safeio::Hash(clean) + ".json");
  base::JsonWriter w;
  w.BeginObject().Member("Version", 1).Member("Path", clean);
  // Only the backup's file name is kept, because the restore looks it up in its own "files"
  // folder. The written text is stored as a hash, enough to recognise it later.
  w.Member("Backup", Utf8Path(FsPath(backup).filename())).Member("Written", safeio::Hash(written)).EndObject();
  auto now = safeio::ReadLimit(path, kJournalLimit);
  if (!now) return now.error();
  return safeio::WriteAtomicCompareLimit(path, *now, w.Take(), kJournalLimit);
}

// Each record ends in one of two lists: `restored` for files that hold their old bytes again,
// `kept` for files left as they are. A failing record does not stop the others.
base::Error RestoreProjectFiles(const base::Context& ctx, std::string_view home, const StopCheck& stop,
                                ProjectRestore& out) {
  const std::string dir = np::Join(projectModelsFolder(home), "restore");
  if (auto e = safeio::CheckPath(dir)) return e;
  std::error_code ec;
  fs::directory_iterator it(FsPath(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::ErrnoError("project-restore.list", ec.value());
  }
  std::vector<std::string> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::ErrnoError("project-restore.list", ec.value());
    if (Utf8Path(it->path().filename()).ends_with(".json")) records.push_back(Utf8Path(it->path()));
  }
  std::sort(records.begin(), records.end());
  std::vector<base::Error> errs;
  for (const std::string& record : records) {
    std::string named = record;  // the file once the record names it
    auto settle = [&]() -> base::Error {
      // A record that vanished since the listing reads as empty text, does not parse and is
      // reported as invalid.
      auto snap = safeio::ReadLimit(record, kJournalLimit);
      if (!snap) return snap.error();
      auto doc = base::ParseJson(snap->bytes);
      const base::JsonValue* file = doc && doc->IsObject() ? doc->Find("Path") : nullptr;
      const base::JsonValue* backup = doc && doc->IsObject() ? doc->Find("Backup") : nullptr;
      const base::JsonValue* written = doc && doc->IsObject() ? doc->Find("Written") : nullptr;
      if (!file || !file->IsString() || !np::IsAbs(file->string) || !backup || !backup->IsString() || !written ||
          !written->IsString() || backup->string.find_first_of("/\\") != std::string::npos) {
        return base::NewError("project-restore: registro inválido " + record);
      }
      named = file->string;
      auto kept = safeio::Read(np::Join(np::Join(projectModelsFolder(home), "files"), backup->string));
      if (!kept) return kept.error();
      // The backup is named by the file's path and its bytes: it proves itself.
      if (!kept->exists ||
          safeio::Hash(file->string + std::string(1, '\0') + kept->bytes) + ".toml" != backup->string) {
        return base::NewError("project-restore: cópia inválida " + backup->string);
      }
      if (auto e = safeio::CheckPath(file->string)) return e;
      auto now = safeio::Read(file->string);
      if (!now) return now.error();
      // The file already holds the old bytes, for instance when an earlier run wrote it but could
      // not remove the record. It counts as restored without another write.
      if (now->exists && now->bytes == kept->bytes) {
        out.restored.push_back(file->string);
      } else if (now->exists && safeio::Hash(now->bytes) == written->string) {
        if (auto e = ctx.Err()) return e;
        if (stop) {
          if (auto e = stop()) return e;
        }
        // Compares with the bytes just read, so an edit made in between fails this record instead
        // of being overwritten.
        if (auto e = safeio::WriteAtomicCompareLimit(file->string, *now, kept->bytes, safeio::kDefaultLimit)) return e;
        out.restored.push_back(file->string);
      } else {
        // The file was edited after the rewrite, or is gone. It stays that way, and its record is
        // removed below as settled.
        out.kept.push_back(file->string);
      }
      return safeio::RemoveOwned(record, *snap);
    };
    if (auto e = settle()) {
      // Cancellation ends the whole run at once; other errors are collected and the next record is
      // tried.
      if (ctx.Done()) return e;
      // Left where it stands, named; the record stays for a later removal.
      out.kept.push_back(named);
      errs.push_back(e);
    }
  }
  return base::Join(errs);
}

// Tells whether an unfinished move or the origin of a moved chat is on record, without reading any
// of the files.
base::Result<bool> HasRecordedMove(std::string_view home) {
  const std::string journal = historyJournalFolder(home);
  if (auto e = safeio::CheckPath(journal)) return base::Fail(e);
  for (std::string_view name : {"pending.json", "pending-family.json"}) {
    std::error_code ec;
    auto st = fs::symlink_status(FsPath(np::Join(journal, name)), ec);
    // Only a definite "not found" counts as absent. A state that cannot be read also gives true,
    // so an unfinished move is not overlooked.
    if (st.type() != fs::file_type::not_found) return true;
  }
  for (std::string_view folder : {"origins", "physical-origins"}) {
    std::error_code ec;
    fs::directory_iterator it(FsPath(np::Join(journal, folder)), ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return base::Fail(base::ErrnoError("history.origins", ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return base::Fail(base::ErrnoError("history.origins", ec.value()));
      // One record is enough to answer.
      if (Utf8Path(it->path().filename()).ends_with(".json")) return true;
    }
  }
  return false;
}

}  // namespace vq::probe
