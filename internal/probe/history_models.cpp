/*
 * Gives the default model to threads of the install provider whose stored model is outside the
 * catalog, and leaves NULL models and other providers' rows as they are. Inputs and paths are
 * checked first; then one immediate transaction reads the rows, saves the old values to a JSON
 * file, updates, reads back and commits. The list of changes carries the work from the read to the
 * backup, the updates and the verification. Failures come out as modelError codes, and a
 * transaction that did not commit is rolled back at the end.
 */
#include "internal/probe/history_models.hpp"

#include <filesystem>
#include <set>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_sqlite.hpp"

namespace vq::probe {

namespace fs = std::filesystem;
namespace np = base::path::native;

namespace {

constexpr std::chrono::seconds kRollbackLimit{5};

// Without a cause the suffix doubles as the message, so modelError("CATALOG") reads
// "E_MODEL_SELECTION_CATALOG: CATALOG".
base::Error modelError(std::string_view suffix, const base::Error& cause = {}) {
  base::Error c = cause ? cause : base::NewError(std::string(suffix));
  return fault::Wrap("E_MODEL_SELECTION_" + std::string(suffix), "model-selection", c);
}

// The cast to char8_t makes the path constructor read the bytes as UTF-8, whatever the platform's
// narrow encoding is.
fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The before value serves twice: it goes into the backup, and it guards the UPDATE, which matches
// only while the row still holds it.
struct Change {
  std::string id;
  std::string before;
};

std::string backupJson(std::string_view provider, std::string_view model, const std::vector<Change>& changes) {
  base::JsonWriter w;
  w.BeginObject().Member("Version", 1).Member("Provider", provider).Member("Default", model).Key("Changes");
  w.BeginArray();
  for (const auto& c : changes) w.BeginObject().Member("ID", c.id).Member("Before", c.before).EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// A new private "selection-" folder under the root.
base::Result<std::string> selectionFolder(std::string_view root) {
  if (auto e = safeio::PrivateDir(root)) return base::Fail(e);
  for (int i = 0; i < 100; ++i) {
    std::string name = np::Join(root, "selection-" + std::to_string(std::chrono::steady_clock::now()
                                                                        .time_since_epoch()
                                                                        .count() +
                                                                    i));
    std::error_code ec;
    // An existing folder gives false with no error, so the loop goes on to another number; a real
    // error ends it at once.
    if (fs::create_directory(fsPath(name), ec)) {
      if (auto e = safeio::PrivateDir(name)) return base::Fail(e);
      return name;
    }
    if (ec) return base::Fail(base::ErrnoError("model-selection.folder", ec.value()));
  }
  return base::Fail(base::NewError("model-selection.folder: nenhum nome livre"));
}

}  // namespace

base::Error ReconcileThreadModels(const base::Context& ctx, std::string_view home, std::string_view backup_root,
                                  std::string_view provider, const StopCheck& stop, std::string_view default_model,
                                  const std::vector<std::string>& catalog, ModelSelectionReport& report) {
  return reconcileThreadModels(ctx, home, backup_root, provider, stop, default_model, catalog, report, nullptr);
}

base::Error reconcileThreadModels(const base::Context& ctx, std::string_view home, std::string_view backup_root,
                                  std::string_view provider, const StopCheck& stop, std::string_view default_model,
                                  const std::vector<std::string>& catalog, ModelSelectionReport& report,
                                  const ModelHook& hook) {
  maintenanceStep(ctx, 6, 0, 0);
  report.CatalogModels = static_cast<int64_t>(catalog.size());
  report.DefaultModel = std::string(default_model);
  // The context is tested before the stop callback, which may be empty; both end as CLIENT_ACTIVE.
  auto check = [&]() -> base::Error {
    base::Error e = ctx.Err();
    if (!e && stop) e = stop();
    return e ? modelError("CLIENT_ACTIVE", e) : base::Error();
  };

  std::set<std::string> allowed;
  for (const auto& slug : catalog) {
    // Slugs are compared byte for byte, and insert returns false for a repeat. A slug of 1024
    // bytes passes, one of 1025 does not.
    if (base::TrimSpace(slug).empty() || slug.size() > kMaxSlugBytes || !allowed.insert(slug).second) {
      return modelError("CATALOG");
    }
  }
  // An empty catalog fails here too, since it cannot contain the default.
  if (provider != kInstallProvider || catalog.size() > kMaxCatalogModels ||
      !allowed.contains(std::string(default_model))) {
    return modelError("CATALOG");
  }
  if (auto e = check()) return e;
  std::string state = historyDatabase(home, "state_5.sqlite");
  for (const std::string& p : {std::string(home), state, state + "-wal", state + "-shm", state + "-journal"}) {
    if (auto e = safeio::CheckPath(p)) return modelError("PATH", e);
  }
  std::error_code ec;
  auto st = fs::symlink_status(fsPath(state), ec);
  // This comes before the test of ec, which may also be set for a missing file. No database means
  // nothing to reconcile, which is a success.
  if (st.type() == fs::file_type::not_found) {
    report.Complete = true;
    return {};
  }
  // symlink_status does not follow links, so a link in the database's place is refused as not
  // regular.
  if (ec || st.type() != fs::file_type::regular) {
    return modelError("DATABASE", ec ? base::ErrnoError("model-selection.stat", ec.value()) : base::Error());
  }

  auto db = Database::Open(historyURI(state), false);
  if (!db) return modelError("DATABASE", db.error());
  // These must run before the transaction begins: SQLite ignores a foreign_keys change inside one.
  for (std::string_view p : {"PRAGMA trusted_schema=OFF", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"}) {
    if (auto e = (*db)->Exec(p)) return modelError("DATABASE", e);
  }
  // Holding the write lock before the read keeps other connections from changing rows between the
  // SELECT and the updates.
  auto tx = ImmediateTransaction::Begin(**db);
  if (!tx) return modelError("DATABASE", tx.error());

  std::vector<Change> changes;
  auto run = [&]() -> base::Error {
    {
      auto q = (*db)->Prepare("SELECT id,model_provider,model FROM main.threads ORDER BY id");
      if (!q) return modelError("SCHEMA", q.error());
      for (;;) {
        auto more = q->Step();
        if (!more) return modelError("READ", more.error());
        if (!*more) break;
        auto id = q->Text(0);
        auto prov = q->Text(1);
        if (!id) return modelError("READ", id.error());
        if (!prov) return modelError("READ", prov.error());
        report.Discovered++;
        if (*prov != provider) {
          report.OtherProviders++;
          continue;
        }
        // NULL is left to inherit the default, while an empty string counts as a model outside the
        // catalog and is replaced.
        if (q->IsNull(2)) {
          report.InheritedDefault++;
          continue;
        }
        auto model = q->Text(2);
        if (!model) return modelError("READ", model.error());
        if (!model->empty() && allowed.contains(*model)) {
          report.AlreadyValid++;
          continue;
        }
        // Only rows about to change need a well-formed id; an odd id on a row skipped above does
        // not stop the run.
        if (!matchHistoryID(*id)) return modelError("CHAT_ID");
        changes.push_back({*id, *model});
      }
    }
    // Returning without a commit is fine here: the code after run() rolls the transaction back.
    if (changes.empty()) return {};
    if (auto e = check()) return e;
    auto folder = selectionFolder(backup_root);
    if (!folder) return modelError("BACKUP", folder.error());
    report.Backup = np::Join(*folder, "previous-models.json");
    // The backup is written before the first update and outside the transaction, so it survives a
    // rollback.
    if (auto e = safeio::WriteAtomicCompareLimit(report.Backup, {}, backupJson(provider, default_model, changes),
                                                 kJournalLimit)) {
      return modelError("BACKUP", e);
    }
    for (const auto& c : changes) {
      if (auto e = check()) return e;
      if (hook) hook(**db, "before-update");
      auto up = (*db)->Prepare("UPDATE main.threads SET model=? WHERE id=? AND model_provider=? AND model=?");
      if (!up) return modelError("WRITE", up.error());
      up->Bind(1, default_model).Bind(2, c.id).Bind(3, provider).Bind(4, c.before);
      if (auto e = up->Run()) return modelError("WRITE", e);
      // No matching row means its provider or model is no longer what was read, and the whole run
      // is given up.
      if ((*db)->Changes() != 1) return modelError("CONCURRENT_CHANGE");
    }
    // Reading back after all updates also catches a row that a later update altered.
    for (const auto& c : changes) {
      auto q = (*db)->Prepare("SELECT model FROM main.threads WHERE id=? AND model_provider=?");
      if (!q) return modelError("VERIFY", q.error());
      q->Bind(1, c.id).Bind(2, provider);
      auto row = q->Step();
      if (!row) return modelError("VERIFY", row.error());
      if (!*row) return modelError("VERIFY");
      auto model = q->Text(0);
      if (!model) return modelError("VERIFY", model.error());
      if (*model != default_model) return modelError("VERIFY");
    }
    if (auto e = check()) return e;
    if (auto e = (*tx)->Commit()) return modelError("COMMIT", e);
    // Set only after the commit, so a failed run reports no changes.
    report.Changed = static_cast<int64_t>(changes.size());
    return {};
  };
  base::Error err = run();
  // A failed rollback takes over as the error, joined with the earlier one so that neither is
  // lost.
  if (!(*tx)->Committed()) {
    if (auto rb = (*tx)->RollbackWithin(kRollbackLimit)) err = modelError("ROLLBACK", base::Join({err, rb}));
  }
  report.Complete = !err;
  return err;
}

}  // namespace vq::probe
