// The two index databases of a Codex home: generations, compatibility and
// shape checks, the migration's connection, row and offset reads, the guarded
// offset writes and the resolution of a row to its rollout file.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/base/syserror.hpp"
#include "internal/config/toml.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_sqlite.hpp"

namespace vq::probe {

namespace fs = std::filesystem;

namespace {

// The numbers in these two names are the generations that checkHistoryGenerations accepts as
// known, so the names and its table have to agree.
constexpr std::string_view kStateFile = "state_5.sqlite";
constexpr std::string_view kHistoryFile = "thread_history_1.sqlite";
// scanThread reads these columns by position, so their order is part of the contract. Callers
// append their own WHERE, ORDER BY or LIMIT.
constexpr std::string_view kThreadColumns = "SELECT id,rollout_path,model_provider,history_mode,archived FROM main.threads";

// Entries have the form table.column, the same form inspectProjection builds from the live schema,
// so the two sets can be compared directly.
const std::set<std::string>& requiredOffsets() {
  static const std::set<std::string> s = {"thread_turns.rollout_byte_offset", "thread_turns.rollout_end_byte_offset",
                                          "thread_history_projection_state.next_rollout_byte_offset"};
  return s;
}
// This column is optional: a schema is accepted with or without it, and getPositions picks its
// query accordingly.
constexpr std::string_view kItemsRevision = "thread_history_projection_state.items_revision_byte_offset";

// Going through char8_t makes the path take the bytes as UTF-8 on every platform; a plain narrow
// string would be read in the native encoding on Windows.
fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
std::string utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Percent-encodes byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two
// escapes. Escaping '?', '#' and '%' keeps a file name from starting the query part or posing as
// an escape. The loop variable is unsigned so that the shift and the mask index the hex table with
// 0 to 15.
std::string escapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string uriPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return "file://" + escapePath(p);
}

// %283000%29 is the escaped form of (3000), the same busy timeout that historyURI writes
// unescaped.
std::string readOnlyURI(std::string_view path) {
  return uriPath(path) + "?_pragma=busy_timeout%283000%29&mode=ro";
}

// SQLite finds the -wal, -shm and -journal files by name beside the database, so they are checked
// together with it before an open. The empty suffix stands for the database itself, and the first
// refusal is returned.
base::Error checkWithCompanions(std::string_view path) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto e = safeio::CheckPath(std::string(path) + std::string(suffix))) return e;
  }
  return {};
}

// exists, absent, or the status error.
base::Result<bool> fileExists(std::string_view path) {
  std::error_code ec;
  auto st = fs::status(fsPath(path), ec);
  // Only the two codes that mean "not there" may pass as absence. Any other failure is reported,
  // since an index that cannot be examined must not look like a home without one.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return base::Fail(base::ErrnoError("history.stat", ec.value()));
  }
  return fs::exists(st);
}

base::Error databaseSchema(std::string_view label, const base::Error& cause) {
  return fault::Wrap("E_THREAD_MIGRATION_DATABASE_SCHEMA: " + std::string(label), "history-migration.database",
                     cause);
}

// Expects a statement built on kThreadColumns and standing on a row. archived has to be exactly 0
// or 1; NULL or a value such as 2 fails the row instead of being read as true or false.
base::Result<historyThread> scanThread(const Statement& st) {
  historyThread t;
  auto id = st.Text(0), path = st.Text(1), provider = st.Text(2), mode = st.Text(3);
  for (auto* r : {&id, &path, &provider, &mode}) {
    if (!*r) return base::Fail(r->error());
  }
  auto archived = st.Int(4);
  if (!archived || !archived->has_value() || (**archived != 0 && **archived != 1)) {
    return base::Fail(base::NewError("sqlite: archived não é booleano"));
  }
  t.id = *id;
  t.path = *path;
  t.provider = *provider;
  t.mode = *mode;
  t.archived = **archived == 1;
  return t;
}

// Having no row is an error, while NULL in the first column reads as 0.
base::Result<int64_t> singleInt(Database& db, std::string_view sql) {
  auto st = db.Prepare(sql);
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(base::NewError("sqlite: nenhuma linha"));
  auto v = st->Int(0);
  if (!v) return base::Fail(v.error());
  return v->value_or(0);
}

// singleInt of a question about the schema, asked once per connection.
base::Result<int64_t> schemaInt(Database& db, std::string_view sql) {
  if (auto it = db.schema_facts.find(sql); it != db.schema_facts.end()) return it->second;
  auto v = singleInt(db, sql);
  if (v) db.schema_facts.emplace(std::string(sql), *v);
  return v;
}

// The query must have one parameter, the thread id, and return a key followed by two integers.
// NULL stays an empty value rather than 0, because writePositions later compares against exactly
// what was read. No rows give an empty list.
base::Result<std::vector<pointerRow>> readPointers(Database& db, std::string_view sql, std::string_view physical) {
  auto st = db.Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->Bind(1, physical);
  std::vector<pointerRow> rows;
  for (;;) {
    auto more = st->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    auto key = st->Text(0);
    auto a = st->Int(1);
    auto b = st->Int(2);
    if (!key) return base::Fail(key.error());
    if (!a) return base::Fail(a.error());
    if (!b) return base::Fail(b.error());
    rows.push_back({*key, *a, *b});
  }
  return rows;
}

// Works on a copy and moves both offsets of each row through shiftOffset; NULL stays NULL. One
// offset that cannot be moved fails the whole list, so no half-shifted result gets out.
base::Result<std::vector<pointerRow>> shiftRows(const std::vector<pointerRow>& rows, int64_t size,
                                                const std::vector<histEdit>& edits) {
  std::vector<pointerRow> out = rows;
  for (auto& r : out) {
    for (auto* v : {&r.a, &r.b}) {
      if (!*v) continue;
      auto moved = shiftOffset(**v, size, edits);
      if (!moved) return base::Fail(moved.error());
      *v = *moved;
    }
  }
  return out;
}

}  // namespace

std::string homeFile(std::string_view home, std::string_view name) { return base::path::native::Join(home, name); }

std::string historyDatabaseHome(std::string_view home) {
  namespace np = base::path::native;
  // The client's own order: sqlite_home of config.toml, then its
  // environment form, then the Codex home.
  auto config = safeio::ReadLimit(np::Join(home, "config.toml"), safeio::kDefaultLimit);
  // A config file that cannot be read or parsed, or whose sqlite_home is missing, empty or not a
  // string, does not stop the search; it falls through to the environment.
  if (config && config->exists) {
    auto tree = config::DecodeToml(config->bytes);
    const config::TomlValue* v = tree ? tree->Find("sqlite_home") : nullptr;
    if (v && v->IsString() && !v->string.empty()) {
      // A relative value here is taken from the Codex home, so "db" under /h gives /h/db, while
      // the relative environment value below is taken from the working directory.
      return np::Clean(np::IsAbs(v->string) ? v->string : np::Join(home, v->string));
    }
  }
  if (auto env = base::GetEnv("CODEX_SQLITE_HOME"); env && !env->empty()) {
    if (np::IsAbs(*env)) return np::Clean(*env);
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) return np::Clean(np::Join(utf8(cwd), *env));
  }
  return std::string(home);
}

std::string historyDatabase(std::string_view home, std::string_view name) {
  return base::path::native::Join(historyDatabaseHome(home), name);
}

// Requires an absolute path inside the home before CheckPath looks at it. Both kinds of refusal
// carry the same E_THREAD_MIGRATION_PATH code, with the particular cause wrapped inside.
base::Error checkHistoryFile(std::string_view home, std::string_view path) {
  namespace np = base::path::native;
  auto refuse = [](const base::Error& cause) {
    return fault::Wrap("E_THREAD_MIGRATION_PATH", "history-migration.path", cause);
  };
  if (!np::IsAbs(path) || !np::Within(np::Clean(home), np::Clean(path))) {
    return refuse(base::NewError("o arquivo da conversa está fora da pasta do Codex"));
  }
  if (auto e = safeio::CheckPath(path)) return refuse(e);
  return {};
}

// In an SQLite URI, mode=rw opens an existing file for writing but does not create a missing one,
// so a vanished index gives an error instead of a new empty database. connectHistory uses this
// form for the main database and for the attached one.
std::string historyURI(std::string_view path) { return uriPath(path) + "?mode=rw&_pragma=busy_timeout(3000)"; }

base::Result<std::unique_ptr<Database>> historyReadOnlyDB(std::string_view path) {
  if (auto e = checkWithCompanions(path)) return base::Fail(e);
  return Database::Open(readOnlyURI(path), true);
}

// Judges the storage by file names alone, without opening a database. With state_4 and state_5
// present the check passes; state_4 alone fails because the known generation is missing, and
// state_6 fails even beside state_5. For thread_history_ only a newer number is refused: that file
// may be absent, which HistoryStorageCompatibility deals with.
base::Error checkHistoryGenerations(std::string_view home) {
  struct Gen {
    std::string_view prefix;
    uint64_t known;
  };
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(fsPath(historyDatabaseHome(home)), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::ErrnoError("history.list", ec.value());
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(utf8(it->path().filename()));
  if (ec) return base::ErrnoError("history.list", ec.value());
  for (Gen g : {Gen{"state_", 5}, Gen{"thread_history_", 1}}) {
    bool numbered = false, known = false;
    for (const auto& n : names) {
      // 7 is the length of ".sqlite". The size test keeps the subtraction below from wrapping
      // around when prefix and suffix would overlap. Side files such as state_5.sqlite-wal do not
      // end in the suffix and are passed over.
      if (!n.starts_with(g.prefix) || !n.ends_with(".sqlite") || n.size() < g.prefix.size() + 7) continue;
      std::string_view rest = std::string_view(n).substr(g.prefix.size(), n.size() - g.prefix.size() - 7);
      if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      uint64_t v = 0;
      auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      // A number too long for 64 bits makes from_chars fail and is treated like a newer
      // generation.
      if (r.ec != std::errc() || v > g.known) return migrationError("STORAGE_VERSION");
      numbered = true;
      // The text is compared, not the value: state_05.sqlite counts as numbered but not as the
      // known file, since the database is opened by its exact name.
      if (rest == std::to_string(g.known)) known = true;
    }
    if (g.prefix == "state_" && numbered && !known) return migrationError("STORAGE_VERSION");
  }
  return {};
}

// LIMIT 0 makes SQLite resolve the table and every column named in kThreadColumns without
// returning a row, so a missing column shows up here as an error and not in the middle of a read.
base::Error checkHistoryThreadColumns(const base::Context& ctx, Database& db) {
  if (auto e = ctx.Err()) return e;
  auto st = db.Prepare(std::string(kThreadColumns) + " LIMIT 0");
  if (!st) return st.error();
  return st->Run();
}

// The sets must be equal, not merely overlap. An unknown offset column is refused as firmly as a
// missing one, because writePositions would leave it pointing at old byte positions.
bool knownHistoryOffsets(const std::set<std::string>& columns) {
  std::set<std::string> want = requiredOffsets();
  if (columns.contains(std::string(kItemsRevision))) want.insert(std::string(kItemsRevision));
  return columns == want;
}

// Compares the offset columns of the tables in one schema with the known set. The schema name is
// limited to two fixed words, since names cannot be bound as SQL parameters and have to be pasted
// into the text.
base::Error inspectProjection(const base::Context& ctx, Database& db, std::string_view schema) {
  if (schema != "main" && schema != "hist") return base::NewError(std::string(kIndexInvalidText));
  if (auto e = ctx.Err()) return e;
  std::vector<std::string> tables;
  {
    auto st = db.Prepare("SELECT name FROM " + std::string(schema) + ".sqlite_schema WHERE type='table'");
    if (!st) return st.error();
    for (;;) {
      auto more = st->Step();
      if (!more) return more.error();
      if (!*more) break;
      auto name = st->Text(0);
      if (!name || !matchHistoryName(*name)) return base::NewError(std::string(kTableNameText));
      tables.push_back(*name);
    }
  }
  std::set<std::string> recorded;
  for (const auto& t : tables) {
    // Both names were checked against the name pattern above.
    auto st = db.Prepare("PRAGMA " + std::string(schema) + ".table_info('" + t + "')");
    if (!st) return st.error();
    for (;;) {
      auto more = st->Step();
      if (!more) return more.error();
      if (!*more) break;
      auto col = st->Text(1);
      if (!col) return col.error();
      // Matching by substring catches offset columns this code has never heard of, in whatever
      // table they stand; ordinal columns such as rollout_ordinal do not match and are left out of
      // the comparison.
      if (col->find("offset") != std::string::npos) recorded.insert(t + "." + *col);
    }
  }
  if (knownHistoryOffsets(recorded)) return {};
  // A renamed column counts on both sides: with next_rollout_byte_offset turned into next_offset
  // the message says 1 missing and 1 added. The optional items column is counted on neither.
  int missing = 0, added = 0;
  for (const auto& r : requiredOffsets()) missing += recorded.contains(r) ? 0 : 1;
  for (const auto& r : recorded) added += (requiredOffsets().contains(r) || r == kItemsRevision) ? 0 : 1;
  char buf[256];
  std::snprintf(buf, sizeof buf, std::string(kShapeFormat).c_str(), missing, added);
  return base::NewError(buf);
}

// Reports through two channels: err carries the failure, and the returned state carries its code
// together with whatever was found before it. Callers therefore have to test err before trusting
// the counts. Without a state database the result is an empty state and no error, and the history
// database is not looked at.
historyStorageState HistoryStorageCompatibility(const base::Context& ctx, std::string_view home, base::Error& err) {
  historyStorageState st;
  err = {};
  auto fail = [&](base::Error e) -> historyStorageState {
    st.code = migrationCode(e);
    err = std::move(e);
    return st;
  };
  if (auto e = checkHistoryGenerations(home)) return fail(e);
  std::string state = historyDatabase(home, kStateFile);
  auto state_exists = fileExists(state);
  if (!state_exists) return fail(state_exists.error());
  if (!*state_exists) return st;
  st.state_present = true;
  {
    auto db = historyReadOnlyDB(state);
    if (!db) return fail(db.error());
    if (auto e = checkHistoryThreadColumns(ctx, **db)) {
      return fail(fault::Wrap("E_THREAD_MIGRATION_DATABASE_SCHEMA", "history-compatibility.state", e));
    }
    auto q = (*db)->Prepare("SELECT history_mode,count(*) FROM threads GROUP BY history_mode");
    if (!q) return fail(fault::Wrap("E_THREAD_MIGRATION_DATABASE_SCHEMA", "history-compatibility.modes", q.error()));
    for (;;) {
      auto more = q->Step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto mode = q->Text(0);
      auto count = q->Int(1);
      if (!mode) return fail(fault::Wrap("E_THREAD_MIGRATION_DATABASE_SCHEMA", "history-compatibility.modes", mode.error()));
      if (!count) return fail(fault::Wrap("E_THREAD_MIGRATION_DATABASE_SCHEMA", "history-compatibility.modes", count.error()));
      st.threads += count->value_or(0);
      // Threads of every mode count towards the total, "legacy" ones also on their own. With 3
      // legacy and 2 others the totals are 5 and 3, so a missing history database is an error
      // below; with 3 legacy alone they are equal and its absence is accepted as legacy_only.
      if (*mode == "legacy") st.legacy_threads += count->value_or(0);
    }
  }
  std::string hist = historyDatabase(home, kHistoryFile);
  auto hist_exists = fileExists(hist);
  if (!hist_exists) return fail(hist_exists.error());
  if (!*hist_exists) {
    if (st.threads == 0) return st;
    if (st.threads == st.legacy_threads) {
      st.legacy_only = true;
      return st;
    }
    return fail(fault::Wrap("E_THREAD_MIGRATION_DATABASE", "history-compatibility.projection",
                            base::NewError(std::string(kProjectionMissingText))));
  }
  st.history_present = true;
  auto db = historyReadOnlyDB(hist);
  if (!db) return fail(db.error());
  if (auto e = inspectProjection(ctx, **db, "main")) {
    return fail(fault::Wrap("E_THREAD_MIGRATION_DATABASE_SCHEMA", "history-compatibility.projection-schema", e));
  }
  return st;
}

// Returns one writable connection with the state index as main and, unless the home is
// legacy-only, the message index attached as hist. Files are checked before the open, settings
// follow it, and integrity and shape are tested last, so a caller receives a connection only after
// all of these have passed.
base::Result<std::unique_ptr<Database>> connectHistory(const base::Context& ctx, std::string_view home) {
  if (auto e = checkHistoryGenerations(home)) return base::Fail(e);
  std::string state = historyDatabase(home, kStateFile);
  std::string hist = historyDatabase(home, kHistoryFile);
  auto hist_exists = fileExists(hist);
  if (!hist_exists) return base::Fail(hist_exists.error());
  bool legacy_only = false;
  if (!*hist_exists) {
    base::Error err;
    auto compat = HistoryStorageCompatibility(ctx, home, err);
    if (err) return base::Fail(err);
    // With no threads at all legacy_only stays false, so the absent history file is still on the
    // list below and the connection is refused.
    legacy_only = compat.legacy_only;
  }
  std::vector<std::string> files = {state};
  if (!legacy_only) files.push_back(hist);
  for (const auto& f : files) {
    if (auto e = checkWithCompanions(f)) return base::Fail(e);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is refused even when it points to a
    // regular file; a missing file fails the same test.
    if (!fs::is_regular_file(fs::symlink_status(fsPath(f), ec))) return base::Fail(migrationError("DATABASE"));
  }
  auto db = Database::Open(historyURI(state), false);
  if (!db) return base::Fail(db.error());
  Database& d = **db;
  for (std::string_view p : {"PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"}) {
    if (auto e = d.Exec(p)) return base::Fail(databaseSchema("preparação do índice de conversas", e));
  }
  if (!legacy_only) {
    // The URI is bound as a value, so a quote in the path needs no escaping. synchronous is kept
    // per database in SQLite, which is why hist gets its own setting after the attach.
    auto st = d.Prepare("ATTACH DATABASE ? AS hist");
    if (!st) return base::Fail(databaseSchema("abertura do índice de mensagens", st.error()));
    st->Bind(1, historyURI(hist));
    if (auto e = st->Run()) return base::Fail(databaseSchema("abertura do índice de mensagens", e));
    if (auto e = d.Exec("PRAGMA hist.synchronous=FULL")) {
      return base::Fail(databaseSchema("preparação do índice de mensagens", e));
    }
  }
  // The client's history index has json_extract() in index expressions, which
  // this SQLite does not count as innocuous: with trusted_schema off before the
  // schema is read, the index cannot be opened at all. So both schemas are
  // read first; triggers and views are still compiled untrusted afterwards.
  for (const char* sql : {"SELECT count(*) FROM main.sqlite_schema", "SELECT count(*) FROM hist.sqlite_schema"}) {
    if (legacy_only && std::string_view(sql).find("hist.") != std::string_view::npos) continue;
    if (auto e = d.Exec(sql)) return base::Fail(databaseSchema("abertura do índice de mensagens", e));
  }
  if (auto e = d.Exec("PRAGMA trusted_schema=OFF")) {
    return base::Fail(databaseSchema("preparação do índice de conversas", e));
  }
  if (auto e = checkHistoryThreadColumns(ctx, d)) {
    return base::Fail(databaseSchema("leitura das colunas de conversas", e));
  }
  std::vector<std::string> schemas = {"main"};
  if (!legacy_only) schemas.push_back("hist");
  for (const auto& s : schemas) {
    // quick_check(1) stops at the first problem and yields the single row "ok" when it finds none.
    // A failed prepare, a failed step and a missing row are folded into one error result, so only
    // the text remains to be judged.
    auto st = d.Prepare("PRAGMA " + s + ".quick_check(1)");
    base::Result<bool> row = st ? st->Step() : base::Result<bool>(base::Fail(st.error()));
    base::Result<std::string> text = row && *row ? st->Text(0) : base::Result<std::string>(base::Fail(
                                                                      row ? base::NewError("sqlite: nenhuma linha")
                                                                          : row.error()));
    if (!text) return base::Fail(databaseSchema("leitura de integridade (" + s + ")", text.error()));
    if (*text != "ok") {
      return base::Fail(databaseSchema("integridade (" + s + ")", base::NewError(std::string(kIntegrityText))));
    }
  }
  if (!legacy_only) {
    if (auto e = inspectProjection(ctx, d, "hist")) return base::Fail(databaseSchema("campos do índice de mensagens", e));
  }
  return std::move(*db);
}

// True needs both an empty threads table and no file under either session folder. A missing folder
// counts as empty, and nested directories with nothing in them do not matter.
base::Result<bool> emptyLocalHistoryStore(const base::Context& ctx, std::string_view home) {
  if (auto e = checkHistoryGenerations(home)) return base::Fail(e);
  std::string state = historyDatabase(home, kStateFile);
  {
    auto db = historyReadOnlyDB(state);
    if (!db) return base::Fail(db.error());
    if (auto e = checkHistoryThreadColumns(ctx, **db)) return base::Fail(e);
    auto n = singleInt(**db, "SELECT count(*) FROM main.threads");
    if (!n) return base::Fail(n.error());
    if (*n != 0) return false;
  }
  for (std::string_view folder : {"sessions", "archived_sessions"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(fsPath(homeFile(home, folder)), ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (auto e = ctx.Err()) return base::Fail(e);
      std::error_code sec;
      // The entry itself is examined, so a link to a directory counts as content. So does an entry
      // whose status cannot be read, which leans towards "not empty".
      if (!fs::is_directory(it->symlink_status(sec))) return false;
    }
    if (ec) return base::Fail(base::ErrnoError("history.walk", ec.value()));
  }
  return true;
}

// Ordered by id so that the list does not depend on storage order. One unreadable row fails the
// whole call, since a shortened list would look complete.
base::Result<std::vector<historyThread>> allHistThreads(const base::Context& ctx, Database& db) {
  if (auto e = ctx.Err()) return base::Fail(e);
  auto st = db.Prepare(std::string(kThreadColumns) + " ORDER BY id");
  if (!st) return base::Fail(st.error());
  std::vector<historyThread> out;
  for (;;) {
    auto more = st->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    auto t = scanThread(*st);
    if (!t) return base::Fail(t.error());
    out.push_back(std::move(*t));
  }
}

// Three outcomes: an error, an empty optional when no row has this id, or the row.
base::Result<std::optional<historyThread>> readThread(Database& db, std::string_view id) {
  auto st = db.Prepare(std::string(kThreadColumns) + " WHERE id=?");
  if (!st) return base::Fail(st.error());
  st->Bind(1, id);
  auto more = st->Step();
  if (!more) return base::Fail(more.error());
  if (!*more) return std::optional<historyThread>();
  auto t = scanThread(*st);
  if (!t) return base::Fail(t.error());
  return std::optional<historyThread>(std::move(*t));
}

// Gives empty positions when hist is not attached, which is the legacy-only case of
// connectHistory. Turns are ordered by turn_id, so lists read at different times can be paired by
// index.
base::Result<positions> getPositions(const base::Context& ctx, Database& db, std::string_view physical) {
  if (auto e = ctx.Err()) return base::Fail(e);
  positions out;
  auto attached = schemaInt(db, "SELECT count(*) FROM pragma_database_list WHERE name='hist'");
  if (!attached) return base::Fail(attached.error());
  if (*attached == 0) return out;
  auto has_items = schemaInt(db,
                             "SELECT EXISTS(SELECT 1 FROM pragma_table_info('thread_history_projection_state','hist') "
                             "WHERE name='items_revision_byte_offset')");
  if (!has_items) return base::Fail(has_items.error());
  auto turns = readPointers(db,
                            "SELECT turn_id,rollout_byte_offset,rollout_end_byte_offset FROM hist.thread_turns "
                            "WHERE thread_id=? ORDER BY turn_id",
                            physical);
  if (!turns) return base::Fail(turns.error());
  // Without the items column a literal NULL takes its place. The rows keep their three-column
  // shape, and the empty second value later makes writePositions choose the statement that does
  // not name the column.
  auto cursor = readPointers(db,
                             *has_items ? "SELECT thread_id,next_rollout_byte_offset,items_revision_byte_offset FROM "
                                          "hist.thread_history_projection_state WHERE thread_id=?"
                                        : "SELECT thread_id,next_rollout_byte_offset,NULL FROM "
                                          "hist.thread_history_projection_state WHERE thread_id=?",
                             physical);
  if (!cursor) return base::Fail(cursor.error());
  // No cursor row is accepted here; more than one is not.
  if (cursor->size() > 1) return base::Fail(migrationError("MISSING_CURSOR"));
  out.turns = std::move(*turns);
  out.cursor = std::move(*cursor);
  return out;
}

// Returns line ordinals in the same row type that getPositions uses for byte offsets, with the
// same keys and order. The two results must not be mixed up; realignPositions takes them side by
// side. The cursor has no second ordinal, hence the NULL.
base::Result<positions> getOrdinals(const base::Context& ctx, Database& db, std::string_view physical) {
  if (auto e = ctx.Err()) return base::Fail(e);
  positions out;
  auto attached = schemaInt(db, "SELECT count(*) FROM pragma_database_list WHERE name='hist'");
  if (!attached) return base::Fail(attached.error());
  if (*attached == 0) return out;
  auto turns = readPointers(db,
                            "SELECT turn_id,rollout_ordinal,rollout_end_ordinal FROM hist.thread_turns "
                            "WHERE thread_id=? ORDER BY turn_id",
                            physical);
  if (!turns) return base::Fail(turns.error());
  auto cursor = readPointers(db,
                             "SELECT thread_id,next_rollout_ordinal,NULL FROM hist.thread_history_projection_state "
                             "WHERE thread_id=?",
                             physical);
  if (!cursor) return base::Fail(cursor.error());
  out.turns = std::move(*turns);
  out.cursor = std::move(*cursor);
  return out;
}

// line_ends holds the byte offset just after each line and must be ascending for the binary
// search. Offsets already at 0 or at a line end stay; others are rebuilt from the ordinal when it
// is in range. With ends 100, 250 and 400, a turn from 120 to 240 whose two ordinals are 1 becomes
// 100 to 250.
positions realignPositions(const positions& current, const positions& ordinals,
                           const std::vector<int64_t>& line_ends) {
  const int64_t lines = static_cast<int64_t>(line_ends.size());
  auto boundary = [&](int64_t o) {
    return o == 0 || std::binary_search(line_ends.begin(), line_ends.end(), o);
  };
  // A line starts where the one before it ends. The range tests at the callers keep the index
  // inside the vector.
  auto start = [&](int64_t ordinal) { return ordinal == 0 ? int64_t{0} : line_ends[ordinal - 1]; };
  auto ordinalOf = [](const std::vector<pointerRow>& rows, size_t i, const std::string& key) -> const pointerRow* {
    // Both lists normally share one order, so the same index is tried first; the search covers
    // rows that exist on one side only.
    if (i < rows.size() && rows[i].key == key) return &rows[i];
    for (const auto& r : rows) {
      if (r.key == key) return &r;
    }
    return nullptr;
  };
  positions out = current;
  for (size_t i = 0; i < out.turns.size(); ++i) {
    auto& t = out.turns[i];
    const pointerRow* ord = ordinalOf(ordinals.turns, i, t.key);
    if (t.a && !boundary(*t.a) && ord && ord->a && *ord->a >= 0 && *ord->a < lines) t.a = start(*ord->a);
    if (t.b && !boundary(*t.b) && ord && ord->b && *ord->b >= 0 && *ord->b < lines) t.b = line_ends[*ord->b];
  }
  for (size_t i = 0; i < out.cursor.size(); ++i) {
    auto& c = out.cursor[i];
    const pointerRow* ord = ordinalOf(ordinals.cursor, i, c.key);
    // The cursor names the next line to read, so it may equal the line count: ordinal 3 of 3 lines
    // gives 400 in the example above. Its second value has no ordinal and is left alone.
    if (c.a && !boundary(*c.a) && ord && ord->a && *ord->a >= 0 && *ord->a <= lines) c.a = start(*ord->a);
  }
  return out;
}

// Builds new positions and leaves the old ones untouched, because writePositions needs both: the
// old values as its guard and the new ones to store.
base::Result<positions> translate(const positions& before, int64_t size, const std::vector<histEdit>& edits) {
  positions out;
  auto turns = shiftRows(before.turns, size, edits);
  if (!turns) return base::Fail(turns.error());
  auto cursor = shiftRows(before.cursor, size, edits);
  if (!cursor) return base::Fail(cursor.error());
  out.turns = std::move(*turns);
  out.cursor = std::move(*cursor);
  return out;
}

// Writes only where the stored offsets still equal those in before; turns come first, then the
// cursor. It opens no transaction of its own, so rows written before a failure stay written unless
// the caller's transaction is rolled back.
base::Error writePositions(const base::Context& ctx, Database& db, std::string_view physical, const positions& before,
                           const positions& after) {
  auto run = [&](bool turn, const std::vector<pointerRow>& b, const std::vector<pointerRow>& a) -> base::Error {
    // Rows are paired by index, so both lists need the same length and the same keys in the same
    // order.
    if (b.size() != a.size()) return migrationError("CONFLICT");
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i].key != a[i].key) return migrationError("CONFLICT");
      if (b[i] == a[i]) continue;
      if (auto e = ctx.Err()) return e;
      // The items column is named only when a value for it exists on either side; in a schema
      // without that column the longer statement would not compile.
      bool items = b[i].b || a[i].b;
      // The guards use IS because it matches NULL with NULL, whereas = would never match a NULL
      // offset and would report a conflict that is not there.
      std::string_view sql =
          turn ? "UPDATE hist.thread_turns SET rollout_byte_offset=?,rollout_end_byte_offset=? WHERE thread_id=? AND "
                 "turn_id=? AND rollout_byte_offset IS ? AND rollout_end_byte_offset IS ?"
          : items ? "UPDATE hist.thread_history_projection_state SET next_rollout_byte_offset=?,"
                    "items_revision_byte_offset=? WHERE thread_id=? AND next_rollout_byte_offset IS ? AND "
                    "items_revision_byte_offset IS ?"
                  : "UPDATE hist.thread_history_projection_state SET next_rollout_byte_offset=? WHERE thread_id=? "
                    "AND next_rollout_byte_offset IS ?";
      auto st = db.Prepare(sql);
      if (!st) return st.error();
      if (turn) {
        st->Bind(1, a[i].a).Bind(2, a[i].b).Bind(3, physical).Bind(4, a[i].key).Bind(5, b[i].a).Bind(6, b[i].b);
      } else if (items) {
        st->Bind(1, a[i].a).Bind(2, a[i].b).Bind(3, physical).Bind(4, b[i].a).Bind(5, b[i].b);
      } else {
        st->Bind(1, a[i].a).Bind(2, physical).Bind(3, b[i].a);
      }
      if (auto e = st->Run()) return e;
      // Zero changed rows means that the row is gone or that its offsets differ from those read
      // before.
      if (db.Changes() != 1) return migrationError("CONFLICT");
    }
    return {};
  };
  if (auto e = run(true, before.turns, after.turns)) return e;
  return run(false, before.cursor, after.cursor);
}

// Turns a thread row into the path of its one rollout file, plain or compressed. The result may
// differ from the stored path, since the file can have changed between .jsonl and .jsonl.zst after
// the row was written.
base::Result<std::string> actualRollout(std::string_view home, const historyThread& row) {
  namespace np = base::path::native;
  std::string p = row.path;
  // Strips the extended-length prefix from drive paths, so \\?\C:\x becomes C:\x. Other paths with
  // that prefix have no colon in this place and are left as they are.
  if (p.size() >= 7 && p.starts_with("\\\\?\\") &&
      ((p[4] >= 'A' && p[4] <= 'Z') || (p[4] >= 'a' && p[4] <= 'z')) && p[5] == ':' && p[6] == '\\') {
    p = p.substr(4);
  }
  if (!matchHistoryID(row.id) || row.path.empty()) return base::Fail(migrationError("PATH"));
  if (!np::IsAbs(p)) p = np::Join(home, p);
  p = np::Clean(p);
  // Cuts ".zst" so that the loop starts from the plain name whichever form the row holds, and then
  // tries both.
  if (p.ends_with(".jsonl.zst")) p.resize(p.size() - 4);
  std::string found;
  for (const std::string& cand : {p, p + ".zst"}) {
    // Never resolved: a link on the way is refused before anything behind it
    // is looked at; a missing file anywhere is only missing.
    const std::string& resolved = cand;
    if (auto e = safeio::CheckPath(resolved)) return base::Fail(checkHistoryFile(home, resolved));
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(resolved), ec);
    if (!ec && st.type() == fs::file_type::not_found) continue;
    if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) continue;
    if (auto e = checkHistoryFile(home, resolved)) return base::Fail(e);
    // A second hit is refused as well: with both the plain and the compressed file present,
    // nothing here tells which one is current.
    if (ec || st.type() != fs::file_type::regular || !found.empty()) {
      return base::Fail(migrationError("AMBIGUOUS_FILE"));
    }
    found = resolved;
  }
  if (found.empty()) return base::Fail(migrationError("MISSING_FILE"));
  auto h = firstHeader(found);
  if (!h) return base::Fail(h.error());
  // The id in the file's own header has to match, so a row with a wrong path cannot lead to
  // another conversation's file.
  if (h->id != row.id) return base::Fail(migrationError("HEADER_ID"));
  return found;
}

}  // namespace vq::probe
