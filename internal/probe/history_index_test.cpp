/*
 * Exercises the history functions end to end: how the index is located, judged compatible, read
 * and rewritten, and how thread rows lead to rollout files. Most tests build a Home, add thread,
 * turn and cursor rows, open it with connectHistory and compare what comes back. Failures are
 * matched on their E_THREAD_MIGRATION codes, so renaming a code breaks these tests. An Error
 * converts to true when it holds a failure, which is why successful writes and commits sit inside
 * EXPECT_FALSE.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/context.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_sqlite.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

using testutil::Home;
using testutil::Query;
using testutil::Sql;

// kA sorts before kB, and the thread row test relies on it: kB is added first there and kA is
// still expected at index 0.
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";

base::Context bg() { return base::Context::Background(); }

TEST(HistoryIndex, URIs) {
  // A drive path gains a third slash and its backslashes turn into forward ones, so that C: is
  // read as part of the path and not as a host.
  EXPECT_EQ(historyURI("C:\\Users\\user\\.codex\\state_5.sqlite"),
            "file:///C:/Users/user/.codex/state_5.sqlite?mode=rw&_pragma=busy_timeout(3000)");
  // The ç becomes its two UTF-8 bytes, %C3%A7. A bare ? or # would end the path part of the URI,
  // and a bare % would start an escape.
  EXPECT_EQ(historyURI("/home/a b/ç?#%.sqlite"),
            "file:///home/a%20b/%C3%A7%3F%23%25.sqlite?mode=rw&_pragma=busy_timeout(3000)");
}

TEST(HistoryIndex, StorageGenerations) {
  // A state file with another number is refused, alone or beside state_5.sqlite, even when its
  // digits overflow a 64-bit integer. state_05.sqlite is tolerated next to state_5.sqlite but
  // cannot stand in for it. Names without a number or with a -wal ending do not count, and an
  // empty directory passes.
  struct Case {
    std::vector<std::string> files;
    bool ok;
  } cases[] = {
      {{"state_5.sqlite", "thread_history_1.sqlite"}, true},
      {{"state_5.sqlite", "state_6.sqlite"}, false},
      {{"state_5.sqlite", "thread_history_2.sqlite"}, false},
      {{"state_4.sqlite"}, false},
      {{"state_5.sqlite", "state_05.sqlite"}, true},
      {{"state_05.sqlite"}, false},
      {{"state_5.sqlite", "state_backup.sqlite", "state_.sqlite", "state_6.sqlite-wal"}, true},
      {{"state_5.sqlite", "state_99999999999999999999999.sqlite"}, false},
      {{}, true},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the files of one case from counting in the next.
    testkit::TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "");
    auto e = checkHistoryGenerations(dir.str());
    EXPECT_EQ(!e, c.ok) << base::JoinStrings(c.files, ",");
    if (e) EXPECT_EQ(e.Text(), "E_THREAD_MIGRATION_STORAGE_VERSION");
  }
}

TEST(HistoryIndex, CompatibilityAndConnection) {
  {  // Legacy chats only, no paginated index: connects without `hist`.
    Home h(false);
    h.Thread(kA, "/x.jsonl", "openai", "legacy");
    base::Error err;
    auto st = HistoryStorageCompatibility(bg(), h.home, err);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(st.legacy_only);
    EXPECT_EQ(st.threads, 1);
    auto db = connectHistory(bg(), h.home);
    ASSERT_TRUE(db) << db.error().Text();
    // With no index to read, the positions come back empty and not as an error, so legacy chats
    // can go through the same call.
    auto pos = getPositions(bg(), **db, kA);
    ASSERT_TRUE(pos);
    EXPECT_TRUE(pos->turns.empty() && pos->cursor.empty());
  }
  {  // Paginated chats without the index.
    Home h(false);
    // The helper's default mode is paginated, so this one row is enough to turn the absent index
    // into an error.
    h.Thread(kA, "/x.jsonl");
    base::Error err;
    auto st = HistoryStorageCompatibility(bg(), h.home, err);
    EXPECT_EQ(err.Text(), "E_THREAD_MIGRATION_DATABASE: " + std::string(kProjectionMissingText));
    EXPECT_EQ(st.code, "E_THREAD_MIGRATION_DATABASE");
  }
  {  // No rows, no index: compatible, but the migration's connection needs it.
    Home h(false);
    base::Error err;
    HistoryStorageCompatibility(bg(), h.home, err);
    ASSERT_FALSE(err);
    auto db = connectHistory(bg(), h.home);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), "E_THREAD_MIGRATION_DATABASE");
  }
  {  // A NULL history mode cannot be read (a table without the client's NOT NULL).
    Home h(false);
    Sql(h.state(), "DROP TABLE threads; CREATE TABLE threads(id TEXT, rollout_path TEXT, model_provider TEXT, "
                   "history_mode TEXT, archived INTEGER); INSERT INTO threads VALUES('a','/x','openai',NULL,0)");
    base::Error err;
    auto st = HistoryStorageCompatibility(bg(), h.home, err);
    EXPECT_EQ(migrationCode(err), "E_THREAD_MIGRATION_DATABASE_SCHEMA");
    EXPECT_EQ(st.code, "E_THREAD_MIGRATION_DATABASE_SCHEMA");
  }
  {  // One more offset column anywhere in the history index.
    Home h;
    // Offset columns are looked for beyond the tables that hold the known ones, so this column in
    // thread_items is found: 0 missing, 1 new.
    Sql(h.hist(), "ALTER TABLE thread_items ADD COLUMN extra_byte_offset INTEGER");
    base::Error err;
    HistoryStorageCompatibility(bg(), h.home, err);
    EXPECT_EQ(migrationCode(err), "E_THREAD_MIGRATION_DATABASE_SCHEMA");
    EXPECT_NE(err.Text().find("posições ausentes: 0; posições novas: 1"), std::string::npos);
    auto db = connectHistory(bg(), h.home);
    ASSERT_FALSE(db);
    // The cut counts bytes: the expected prefix has 78 characters, but í takes two bytes in UTF-8,
    // which makes 79. The text after the prefix is left open.
    EXPECT_EQ(db.error().Text().substr(0, 79),
              "E_THREAD_MIGRATION_DATABASE_SCHEMA: campos do índice de mensagens: formato de ");
  }
  {
    std::set<std::string> known = {"thread_turns.rollout_byte_offset", "thread_turns.rollout_end_byte_offset",
                                   "thread_history_projection_state.next_rollout_byte_offset"};
    EXPECT_TRUE(knownHistoryOffsets(known));
    // This column is optional: the set passes with and without it, while losing
    // rollout_byte_offset below makes it fail.
    known.insert("thread_history_projection_state.items_revision_byte_offset");
    EXPECT_TRUE(knownHistoryOffsets(known));
    known.erase("thread_turns.rollout_byte_offset");
    EXPECT_FALSE(knownHistoryOffsets(known));
  }
}

TEST(HistoryIndex, PositionsReadTranslateAndGuardedWrite) {
  // Runs once with the items revision column and once without it, where the cursor's b value must
  // read as nullopt.
  for (bool items : {true, false}) {
    Home h(true, items);
    h.Thread(kA, "/x.jsonl");
    // t2 goes in before t1, and kB gets a t1 of its own, to show that t1 still comes back first
    // and that rows of another thread stay out.
    h.Turn(kA, "t2", 100, 200);
    h.Turn(kA, "t1", 0, 100);
    h.Turn(kB, "t1", 5, 6);
    h.Cursor(kA, 200, items ? std::optional<int64_t>(150) : std::nullopt, items);
    auto db = connectHistory(bg(), h.home);
    ASSERT_TRUE(db) << db.error().Text();
    auto before = getPositions(bg(), **db, kA);
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(before->turns.size(), 2u);
    EXPECT_EQ(before->turns[0], (pointerRow{"t1", 0, 100}));
    ASSERT_EQ(before->cursor.size(), 1u);
    EXPECT_EQ(before->cursor[0].b, items ? std::optional<int64_t>(150) : std::nullopt);

    // The edit covers old bytes 10 to 18 and adds 8. Offset 0 lies before it and stays, 100
    // becomes 108 and the cursor moves from 200 to 208.
    auto after = translate(*before, 200, {{10, 18, 8}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->turns[0], (pointerRow{"t1", 0, 108}));
    EXPECT_EQ(after->cursor[0].a, 208);
    EXPECT_FALSE(writePositions(bg(), **db, kA, *before, *after));
    auto now = getPositions(bg(), **db, kA);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, *after);
    // Writing the same change again finds rows that no longer hold the old values.
    EXPECT_EQ(writePositions(bg(), **db, kA, *before, *after).Text(), "E_THREAD_MIGRATION_CONFLICT");
    // The new positions must cover the same turns as the old ones, so leaving out the last turn is
    // a conflict and not a deletion.
    positions shorter = *after;
    shorter.turns.pop_back();
    EXPECT_EQ(writePositions(bg(), **db, kA, *after, shorter).Text(), "E_THREAD_MIGRATION_CONFLICT");
    // Offset 100 falls inside the edited span 90 to 110, so it cannot be mapped. In the next check
    // the cursor at 200 lies past the given size of 199.
    EXPECT_EQ(translate(*before, 200, {{90, 110, 3}}).error().Text(), "E_THREAD_MIGRATION_OFFSET_IN_METADATA");
    EXPECT_EQ(translate(*before, 199, {}).error().Text(), "E_THREAD_MIGRATION_OFFSET_RANGE");
  }
}

TEST(HistoryIndex, ThreadRowsAndTwoCursors) {
  Home h;
  h.Thread(kB, "/b.jsonl", "openai", "paginated", true);
  h.Thread(kA, "/a.jsonl", "othergw");
  // The rebuilt table declares no key, so it can store two cursor rows for one thread.
  // getPositions must then refuse to choose and return the MISSING_CURSOR code.
  Sql(h.hist(), "DROP TABLE thread_history_projection_state; CREATE TABLE thread_history_projection_state "
                "(thread_id TEXT, next_rollout_byte_offset INTEGER, next_rollout_ordinal INTEGER, "
                "items_revision_byte_offset INTEGER)");
  h.Cursor(kA, 1);
  h.Cursor(kA, 2);
  auto db = connectHistory(bg(), h.home);
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = allHistThreads(bg(), **db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (historyThread{std::string(kA), "/a.jsonl", "othergw", "paginated", false}));
  EXPECT_TRUE((*rows)[1].archived);
  EXPECT_EQ(getPositions(bg(), **db, kA).error().Text(), "E_THREAD_MIGRATION_MISSING_CURSOR");
}

TEST(HistoryIndex, BusyTimeoutWaitsOutAShortLock) {
  Home h;
  auto db = connectHistory(bg(), h.home);
  ASSERT_TRUE(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(h.state().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once. It is held for about 1 second, well under the
  // 3000 ms busy_timeout that historyURI asks for, so Begin below should wait and then succeed.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto tx = ImmediateTransaction::Begin(**db);
  // The join and the close come before the assertion because a failing ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the process. Joining first also
  // means the COMMIT has run before its connection is closed.
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(tx) << tx.error().Text();
  EXPECT_FALSE((*tx)->Commit());
}

TEST(HistoryIndex, RolloutResolution) {
  Home h;
  std::string plain = h.Rollout("sessions/a.jsonl", testutil::HeaderLine(kA, "openai"));
  h.Rollout("sessions/b.jsonl.zst", testutil::Compress(testutil::HeaderLine(kB, "openai")));
  h.Rollout("sessions/c.jsonl", testutil::HeaderLine(kA, "openai"));
  h.Rollout("sessions/c.jsonl.zst", testutil::Compress(testutil::HeaderLine(kA, "openai")));
  // An empty code means success, with want as the file that must be found. Asking for b.jsonl
  // finds its .zst sibling, but c exists in both forms and is refused instead of one being picked.
  // A header that names another thread is refused too, and a directory gets the AMBIGUOUS_FILE
  // code.
  struct Case {
    std::string id, path, want, code;
  } cases[] = {
      {std::string(kA), plain, plain, ""},
      {std::string(kA), "sessions/a.jsonl", plain, ""},
      {std::string(kB), h.path("sessions/b.jsonl"), h.path("sessions/b.jsonl.zst"), ""},
      {std::string(kB), h.path("sessions/b.jsonl.zst"), h.path("sessions/b.jsonl.zst"), ""},
      {std::string(kA), h.path("sessions/c.jsonl"), "", "E_THREAD_MIGRATION_AMBIGUOUS_FILE"},
      {std::string(kB), plain, "", "E_THREAD_MIGRATION_HEADER_ID"},
      {std::string(kA), h.path("sessions/none.jsonl"), "", "E_THREAD_MIGRATION_MISSING_FILE"},
      {std::string(kA), "", "", "E_THREAD_MIGRATION_PATH"},
      {"not-an-id", plain, "", "E_THREAD_MIGRATION_PATH"},
      {std::string(kA), h.path("sessions"), "", "E_THREAD_MIGRATION_AMBIGUOUS_FILE"},
  };
  for (const auto& c : cases) {
    auto got = actualRollout(h.home, historyThread{c.id, c.path, "openai", "paginated", false});
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Text(), c.code) << c.path;
    }
  }
#ifdef _WIN32
  // The long path prefix is accepted but stripped from the result, while the UNC form after it
  // must fail.
  auto longp = actualRollout(h.home, historyThread{std::string(kA), "\\\\?\\" + plain, "openai", "paginated", false});
  ASSERT_TRUE(longp) << longp.error().Text();
  EXPECT_EQ(*longp, plain);
  auto unc = actualRollout(h.home, historyThread{std::string(kA), "\\\\?\\UNC\\srv\\share\\a.jsonl", "openai",
                                                 "paginated", false});
  ASSERT_FALSE(unc);
#endif
}

TEST(HistoryIndex, EmptyStore) {
  Home h;
  // Nested directories with no files in them still count as empty.
  std::filesystem::create_directories(testutil::FsPath(h.path("sessions/2026/12")));
  auto empty = emptyLocalHistoryStore(bg(), h.home);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(*empty);
  // The file need not be a rollout: a plain x.txt is enough to make the store non-empty.
  h.Rollout("archived_sessions/x.txt", "x");
  EXPECT_FALSE(*emptyLocalHistoryStore(bg(), h.home));
  Home rows;
  // A thread row alone, with no rollout written for it, also makes the store non-empty.
  rows.Thread(kA, "/a.jsonl");
  EXPECT_FALSE(*emptyLocalHistoryStore(bg(), rows.home));
}

}  // namespace
}  // namespace vq::probe
