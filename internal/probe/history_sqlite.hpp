// Small owners over SQLite: one connection, one prepared statement and one
// immediate transaction, each released on every way out. Every connection
// gets a busy timeout of 3000 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vq::probe {

inline constexpr int kBusyTimeoutMs = 3000;

class Statement;

class Database {
 public:
  // Opens the URI (SQLITE_OPEN_URI) read-write or read-only; never creates.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& uri, bool read_only);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Error Exec(std::string_view sql);
  base::Result<Statement> Prepare(std::string_view sql);
  // Rows changed by the last statement.
  int64_t Changes() const;
  // The connection's last error as an error value.
  base::Error LastError(std::string_view what) const;
  sqlite3* handle() const { return db_; }
  // Answers about the schema, by query: it does not change while a run holds
  // the connection, so each is asked once.
  std::map<std::string, int64_t, std::less<>> schema_facts;

 private:
  friend class Statement;
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Prepared statements not in use, by their text: a run asks the same few
  // questions for every chat, and preparing one costs more than running it.
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_), sql_(std::move(o.sql_)) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::optional<int64_t> value);
  // Next row: true with a row, false at the end.
  base::Result<bool> Step();
  // Runs a statement that returns no rows.
  base::Error Run();

  bool IsNull(int col) const;
  // A text column; NULL or another type fails.
  base::Result<std::string> Text(int col) const;
  // An integer column; NULL is nullopt, another type fails.
  base::Result<std::optional<int64_t>> Int(int col) const;

 private:
  friend class Database;
  Statement(Database& db, sqlite3_stmt* st, std::string sql) : db_(&db), st_(st), sql_(std::move(sql)) {}
  Database* db_;
  sqlite3_stmt* st_;
  std::string sql_;  // its text, to be kept for the next Prepare
  base::Error bind_error_;
};

// BEGIN IMMEDIATE ... COMMIT; a transaction left open rolls back on
// destruction, whatever the caller's context says.
class ImmediateTransaction {
 public:
  static base::Result<std::unique_ptr<ImmediateTransaction>> Begin(Database& db);
  ~ImmediateTransaction();
  base::Error Commit();
  base::Error Rollback();
  // ROLLBACK interrupted when it runs longer than `limit`, whatever the
  // caller's context says.
  base::Error RollbackWithin(std::chrono::milliseconds limit);
  bool Committed() const { return committed_; }

 private:
  explicit ImmediateTransaction(Database& db) : db_(db) {}
  Database& db_;
  bool open_ = true;
  bool committed_ = false;
};

}  // namespace vq::probe
