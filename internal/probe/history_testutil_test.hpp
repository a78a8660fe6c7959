// Test helpers of the history migration: fixture files, compression and
// small record builders. Only the history tests include it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/probe/history.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/probe/history_io.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::probe::testutil {

inline constexpr std::string_view kSampleID = "01a29ab7-d261-7a71-858f-d16cb437ae10";

// Takes the bytes as UTF-8 on every platform, which the accented folder name used by Home depends
// on.
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Returns an empty string when the file can't be opened. A schema file that isn't found thus shows
// up later, as SQL errors about absent tables.
inline std::string ReadFile(std::string_view path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are created as needed, so callers can name nested paths directly.
inline void WriteFile(std::string_view path, std::string_view bytes) {
  std::filesystem::create_directories(FsPath(path).parent_path());
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Sample() { return ReadFile("testdata/rollout-two-turns.jsonl"); }

inline std::string Compress(std::string_view plain) {
  StringWriter out;
  auto z = ZstdWriter::Make(out);
  EXPECT_TRUE(z.has_value());
  EXPECT_FALSE((*z)->Write(plain));
  // The frame is complete only after Close, so the result must be taken after it.
  EXPECT_FALSE((*z)->Close());
  return out.out;
}

inline std::string Decompress(std::string_view packed) {
  StringReader in(packed);
  auto z = ZstdReader::Make(in);
  EXPECT_TRUE(z.has_value());
  StringWriter out;
  EXPECT_FALSE(safeio::Copy(out, **z));
  return out.out;
}

// A minimal "session_meta" line.
inline std::string HeaderLine(std::string_view id, std::string_view provider, std::string_view extra = "") {
  // extra is pasted behind the provider's closing quote, so something like ,"x":1 needs its
  // leading comma.
  return R"({"type":"session_meta","payload":{"id":")" + std::string(id) + R"(","model_provider":")" +
         std::string(provider) + "\"" + std::string(extra) + "}}\n";
}

// A "thread_settings_applied" event line.
inline std::string SettingsLine(std::string_view id, std::string_view provider, std::string_view model,
                                std::string_view collab_model) {
  // model and collab_model fill two separate places, so a test can make them differ.
  return R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":")" + std::string(id) +
         R"(","thread_settings":{"model":")" + std::string(model) + R"(","model_provider_id":")" +
         std::string(provider) + R"(","collaboration_mode":{"mode":"default","settings":{"model":")" +
         std::string(collab_model) + "\"}}}}}\n";
}

inline std::string CodeOf(const base::Error& e) { return migrationCode(e); }

inline std::string Join(std::string_view a, std::string_view b) { return base::path::native::Join(a, b); }
inline std::string Base(std::string_view p) { return base::path::native::Base(p); }

// The sample conversation under another chat id.
inline std::string SampleAs(std::string_view id) { return base::ReplaceAll(Sample(), kSampleID, id); }

// Runs SQL on a database file with a connection of its own.
inline void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT leaves this function only; the calling test goes on unless it checks for fatal
  // failures.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql.substr(0, 200);
  sqlite3_free(msg);
  sqlite3_close(db);
}

// The rows of a query, one line each, columns joined by '|' (NULL as "NULL").
inline std::string Query(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // EXPECT is used because ASSERT can't be used in a function that returns a value. If preparing
  // fails, st stays null, the loop is skipped and the result is empty.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out += "|";
      auto* t = sqlite3_column_text(st, i);
      // A row holding 1 and NULL gives "1|NULL" and a newline. The text 'NULL' would look the
      // same.
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out += "\n";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A Codex home with the client's two index databases in WAL mode, in a
// folder with an accented name as a Brazilian profile has.
class Home {
 public:
  // With history off, no history database is created, and Turn and Cursor would fail for lack of
  // their tables. With items_revision off, the added column is absent, so Cursor must be called
  // with items_column false.
  explicit Home(bool history = true, bool items_revision = true) : home(Join(dir.str(), "Usuários-joão")) {
    std::filesystem::create_directories(FsPath(home));
    // WAL mode is stored in the database file, so it outlasts this connection and applies to those
    // opened later.
    Sql(state(), "PRAGMA journal_mode=WAL;" + ReadFile("testdata/state_5.schema.sql"));
    if (history) {
      Sql(hist(), "PRAGMA journal_mode=WAL;" + ReadFile("testdata/thread_history_1.schema.sql") +
                      (items_revision ? "ALTER TABLE thread_history_projection_state ADD COLUMN "
                                        "items_revision_byte_offset INTEGER;"
                                      : ""));
    }
  }
  std::string state() const { return Join(home, "state_5.sqlite"); }
  std::string hist() const { return Join(home, "thread_history_1.sqlite"); }
  std::string path(std::string_view rel) const { return Join(home, rel); }

  void Thread(std::string_view id, std::string_view rollout_path, std::string_view provider = "openai",
              std::string_view mode = "paginated", bool archived = false, std::string_view name = "",
              std::string_view title = "") {
    // Values are joined into the SQL unescaped, so an argument holding a single quote would break
    // the statement.
    Sql(state(),
        "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,model_provider,cwd,title,sandbox_policy,"
        "approval_mode,archived,history_mode,name) VALUES('" +
            std::string(id) + "','" + std::string(rollout_path) + "',1,1,'exec','" + std::string(provider) +
            "','/w','" + std::string(title) + "','{}','never'," + (archived ? "1" : "0") + ",'" + std::string(mode) +
            "','" + std::string(name) + "')");
  }
  void Turn(std::string_view physical, std::string_view turn, int64_t a, int64_t b) {
    // The counter is shared by all Home objects in the process, so ordinals keep rising across
    // tests and needn't start at 1 in a new home.
    static int ordinal = 0;
    Sql(hist(), "INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,status,rollout_byte_offset,"
                "rollout_end_byte_offset) VALUES('" + std::string(physical) + "','" + std::string(turn) + "'," +
                    std::to_string(++ordinal) + ",'completed'," + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  void Cursor(std::string_view physical, int64_t next, std::optional<int64_t> items = std::nullopt,
              bool items_column = true) {
    // Cursor("p", 10) inserts ('p',10,1,NULL), and with items set to 7 the last value is 7. With
    // items_column false the row is ('p',10,1) and items is ignored.
    Sql(hist(), "INSERT INTO thread_history_projection_state(thread_id,next_rollout_byte_offset,next_rollout_ordinal" +
                    std::string(items_column ? ",items_revision_byte_offset" : "") + ") VALUES('" +
                    std::string(physical) + "'," + std::to_string(next) + ",1" +
                    (items_column ? "," + (items ? std::to_string(*items) : std::string("NULL")) : "") + ")");
  }
  // Writes a rollout file under the home and returns its absolute path.
  std::string Rollout(std::string_view rel, std::string_view content) const {
    std::string p = path(rel);
    WriteFile(p, content);
    return p;
  }

  // Must stay declared before home, whose initial value is built from dir.str().
  testkit::TempDir dir;
  std::string home;
};

}  // namespace vq::probe::testutil
