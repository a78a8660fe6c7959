/*
 * Runs SQL over one SQLite connection and turns SQLite's result codes into error values. Prepare
 * hands out a Statement, which gives its compiled form back to the connection's idle map when
 * destroyed, so a later Prepare of the same text skips compiling. Statements and transactions
 * point into their Database and must be destroyed before it.
 */
#include "internal/probe/history_sqlite.hpp"

#include <sqlite3.h>

namespace vq::probe {

namespace {
// With a connection the text is that of its latest failure, so call this before anything else runs
// on it; rc is read only when there is none.
base::Error sqliteError(std::string_view what, sqlite3* db, int rc) {
  std::string text = "sqlite: " + std::string(what) + ": ";
  text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::NewError(text);
}
}  // namespace

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& uri, bool read_only) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_URI | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  // Owned before rc is checked, because SQLite usually hands back a connection even when opening
  // fails, and that one must be closed too.
  std::unique_ptr<Database> owner(new Database(db));
  if (rc != SQLITE_OK) return base::Fail(sqliteError("open", db, rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return owner;
}

Database::~Database() {
  for (auto& [sql, st] : idle_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

base::Error Database::Exec(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  return st->Run();
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  if (auto it = idle_.find(sql); it != idle_.end()) {
    sqlite3_stmt* kept = it->second;
    // Taken out while in use, so two live statements with the same text never share one
    // sqlite3_stmt; the second is compiled anew.
    idle_.erase(it);
    return Statement(*this, kept, std::string(sql));
  }
  sqlite3_stmt* st = nullptr;
  // SQLite compiles just the first statement of a text, so pass one statement per call.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return base::Fail(sqliteError("prepare", db_, rc));
  }
  return Statement(*this, st, std::string(sql));
}

int64_t Database::Changes() const { return sqlite3_changes64(db_); }

base::Error Database::LastError(std::string_view what) const { return sqliteError(what, db_, 0); }

Statement::~Statement() {
  if (!st_) return;
  // Reset, it holds no lock and no row; the first of its text is kept.
  sqlite3_reset(st_);
  // A reset keeps the bound values; without this the next user of the text could run with old
  // ones.
  sqlite3_clear_bindings(st_);
  if (!db_->idle_.contains(sql_)) {
    db_->idle_.emplace(std::move(sql_), st_);
    return;
  }
  sqlite3_finalize(st_);
}

Statement& Statement::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept until Step, which lets calls be chained without a check after each.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqliteError("bind", db_->handle(), rc);
  return *this;
}

Statement& Statement::Bind(int index, std::optional<int64_t> value) {
  int rc = value ? sqlite3_bind_int64(st_, index, *value) : sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqliteError("bind", db_->handle(), rc);
  return *this;
}

base::Result<bool> Statement::Step() {
  // Reported before stepping, as a parameter that failed to bind would otherwise run as NULL.
  if (bind_error_) return base::Fail(bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(sqliteError("step", db_->handle(), rc));
}

base::Error Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

base::Result<std::string> Statement::Text(int col) const {
  int type = sqlite3_column_type(st_, col);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    return base::Fail(base::NewError("sqlite: coluna " + std::to_string(col) + " não é texto"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  // SQLite gives a null pointer for an empty blob, which becomes an empty string here.
  return std::string(p ? p : "", static_cast<size_t>(n));
}

base::Result<std::optional<int64_t>> Statement::Int(int col) const {
  int type = sqlite3_column_type(st_, col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  if (type != SQLITE_INTEGER) {
    return base::Fail(base::NewError("sqlite: coluna " + std::to_string(col) + " não é inteira"));
  }
  return std::optional<int64_t>(sqlite3_column_int64(st_, col));
}

base::Result<std::unique_ptr<ImmediateTransaction>> ImmediateTransaction::Begin(Database& db) {
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here, up to the busy
  // timeout, and not at the first update.
  if (auto e = db.Exec("BEGIN IMMEDIATE")) return base::Fail(e);
  return std::unique_ptr<ImmediateTransaction>(new ImmediateTransaction(db));
}

ImmediateTransaction::~ImmediateTransaction() {
  if (open_) {
    // Nothing to report to from a destructor; the next BEGIN would fail loudly.
    base::Error ignored = Rollback();
    (void)ignored;
  }
}

base::Error ImmediateTransaction::Commit() {
  // On failure open_ stays true, so the destructor still rolls back.
  if (auto e = db_.Exec("COMMIT")) return e;
  open_ = false;
  committed_ = true;
  return {};
}

base::Error ImmediateTransaction::RollbackWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // SQLite calls this about every 100 virtual machine steps, and a nonzero answer interrupts the
  // running statement.
  sqlite3_progress_handler(
      db_.handle(), 100,
      [](void* p) { return std::chrono::steady_clock::now() > *static_cast<decltype(deadline)*>(p) ? 1 : 0; },
      &deadline);
  base::Error e = Rollback();
  // The handler points at the local deadline, so it must be removed before returning.
  sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
  return e;
}

base::Error ImmediateTransaction::Rollback() {
  // Cleared first, so the destructor does not try a second time after a failed ROLLBACK.
  open_ = false;
  if (sqlite3_get_autocommit(db_.handle())) return {};  // SQLite already rolled it back
  return db_.Exec("ROLLBACK");
}

}  // namespace vq::probe
