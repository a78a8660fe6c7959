/*
 * Runs migrateLocalHistories on throw-away homes holding real SQLite indexes and rollout files,
 * then reads both back to check what moved and what was left behind. chats() fills a home,
 * migrate() makes one run, and backupFolders() and staged() count leftovers. Hooks in
 * HistoryOptions stop, disturb or starve a run at a named point. The journal folder is derived
 * from the home, so a second migrate() on the same home picks up what the first left, which the
 * replay test depends on. Some tests call the space rule, the position repair and the progress
 * watch directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
using testutil::FsPath;
using testutil::Home;
using testutil::Query;
using testutil::Sql;

base::Context bg() { return base::Context::Background(); }

// %012d pads the number to the last group's twelve digits, so 7 gives
// 01000000-0000-4000-8000-000000000007: 36 characters, which fit buf with the terminator. The
// shared first group is what the fallback chat title shows.
std::string chatID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01000000-0000-4000-8000-%012d", i);
  return buf;
}

// `n` small chats on "openai", each with its rollout.
std::vector<std::string> chats(Home& h, int n, int first = 1) {
  std::vector<std::string> paths;
  for (int i = first; i < first + n; ++i) {
    std::string id = chatID(i);
    paths.push_back(h.Rollout("sessions/rollout-" + id + ".jsonl",
                              testutil::HeaderLine(id, "openai") + testutil::SettingsLine(id, "openai", "m", "m")));
    h.Thread(id, paths.back());
  }
  return paths;
}

base::Error migrate(Home& h, std::string_view target, ThreadMigrationReport& r, HistoryOptions o = {},
                    const base::Context& ctx = bg()) {
  return migrateLocalHistories(ctx, h.home, historyJournalFolder(h.home), target, nullptr, o, nullptr, r);
}

size_t backupFolders(const Home& h) {
  size_t n = 0;
  std::error_code ec;
  // A journal folder that was never made sets ec, so the loop does not run and the count is 0.
  for (auto it = fs::directory_iterator(FsPath(historyJournalFolder(h.home)), ec); !ec && it != fs::end(it); ++it) {
    if (matchBackupDir(it->path().filename().string())) n++;
  }
  return n;
}

// Our temporary files beside the rollouts.
size_t staged(const Home& h) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(FsPath(h.home))) {
    std::string name = e.path().filename().string();
    if (safeio::IsStreamCandidateName(name) || safeio::IsCandidateName(name)) n++;
  }
  return n;
}

TEST(HistoryDriver, EarlyOutcomes) {
  {
    Home h;
    ThreadMigrationReport r;
    // The target is matched by exact letters, and a wrong one is refused before the journal folder
    // is made.
    EXPECT_EQ(migrate(h, "OpenAI", r).Text(), "E_THREAD_MIGRATION_DESTINATION");
    EXPECT_FALSE(fs::exists(FsPath(historyJournalFolder(h.home))));
  }
  {  // No index database: empty rollout folders are an empty store, content is not.
    testkit::TempDir dir;
    fs::create_directories(FsPath(dir.File("sessions")));
    ThreadMigrationReport r;
    ASSERT_FALSE(migrateLocalHistories(bg(), dir.str(), historyJournalFolder(dir.str()), "veltrasquimore", nullptr,
                                       {}, nullptr, r));
    EXPECT_TRUE(r.Complete);
    fs::create_directories(FsPath(dir.File("sessions/2026")));
    EXPECT_EQ(migrateLocalHistories(bg(), dir.str(), historyJournalFolder(dir.str()), "veltrasquimore", nullptr, {},
                                    nullptr, r)
                  .Text(),
              "E_THREAD_MIGRATION_STORAGE_VERSION");
  }
  {
    Home h;
    testutil::WriteFile(h.path("state_6.sqlite"), "");
    ThreadMigrationReport r;
    EXPECT_EQ(migrate(h, "veltrasquimore", r).Text(), "E_THREAD_MIGRATION_STORAGE_VERSION");
  }
  {
    Home h;
    ThreadMigrationReport r;
    auto e = migrateLocalHistories(bg(), h.home, historyJournalFolder(h.home), "veltrasquimore",
                                   [] { return base::NewError("E_CODEX_RUNNING: ainda há processo Codex identificado"); },
                                   {}, nullptr, r);
    EXPECT_EQ(migrationCode(e), "E_THREAD_MIGRATION_CLIENT_ACTIVE");
  }
  {  // One more offset column in the history index.
    Home h;
    chats(h, 1);
    // A column the migration does not know could hold byte positions that a rewrite would leave
    // stale, so the run is refused; the text counts 0 known columns absent and 1 new.
    Sql(h.hist(), "ALTER TABLE thread_turns ADD COLUMN other_byte_offset INTEGER");
    ThreadMigrationReport r;
    auto e = migrate(h, "veltrasquimore", r);
    EXPECT_NE(e.Text().find("posições ausentes: 0; posições novas: 1"), std::string::npos) << e.Text();
  }
}

// The four large answers cover two families at two asks each. The fifth ask, for the third
// family's candidate, gets 16 MiB and ends the run; the two committed families stay moved and the
// other three keep their provider.
TEST(HistoryDriver, SpaceRunsOutInTheThirdOfFiveFamilies) {
  Home h;
  auto paths = chats(h, 5);
  int calls = 0;
  HistoryOptions o;
  // Each family asks twice: for its staged candidate, then for its commit.
  o.free_space = [&](std::string_view) -> base::Result<uint64_t> {
    return ++calls <= 4 ? uint64_t{1} << 40 : uint64_t{16} << 20;
  };
  ThreadMigrationReport r;
  auto e = migrate(h, "veltrasquimore", r, o);
  // 16 MiB must stay free on top of the small rollout, so the shortage is only the rollout's own
  // size, shown rounded up to 1 MB.
  EXPECT_EQ(e.Text(),
            "E_THREAD_MIGRATION_SPACE: espaço insuficiente para preparar o histórico; libere pelo menos 1 MB e "
            "execute novamente");
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(r.Migrated, 2);
  EXPECT_EQ(Query(h.state(), "SELECT count(*) FROM threads WHERE model_provider='openai'"), "3\n");
  EXPECT_EQ(backupFolders(h), 0u);
  EXPECT_EQ(staged(h), 0u);  // the third plan's candidate is gone with its failure
}

// A batch whose commit cannot start (here a candidate lost before it) goes
// again one family at a time: every chat still moves, nothing is left.
TEST(HistoryDriver, BatchThatCannotStartGoesAgainOneFamilyAtATime) {
  Home h;
  chats(h, 5);
  int begins = 0;
  HistoryOptions o;
  o.fault = [&](std::string_view p) -> base::Error {
    // Other points leave by the first test without touching `begins`, so it counts commit starts
    // alone; only the first of them goes on to remove a file.
    if (p != "commit.before-begin" || ++begins != 1) return {};
    for (auto& e : fs::recursive_directory_iterator(FsPath(h.path("sessions")))) {
      if (safeio::IsStreamCandidateName(e.path().filename().string())) {
        fs::remove(e.path());
        break;
      }
    }
    // The hook reports success: the batch must fail by itself on finding the candidate gone.
    return {};
  };
  ThreadMigrationReport r;
  auto collector = std::make_shared<fault::Collector>();
  auto e = migrate(h, "veltrasquimore", r, o, fault::WithCollector(bg(), collector));
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(begins, 6);  // the batch, then each family alone
  // Why the batch went again stays in the run's record.
  auto details = collector->Details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].operation, "history-migration.batch");
  EXPECT_EQ(details[0].code, "E_THREAD_MIGRATION_CANDIDATE");
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Migrated, 5);
  // The failed batch is charged to no chat, since each one moved in its own commit afterwards.
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(Query(h.state(), "SELECT count(*) FROM threads WHERE model_provider='veltrasquimore'"), "5\n");
  EXPECT_EQ(staged(h), 0u);
  EXPECT_FALSE(fs::exists(FsPath(historyJournalFolder(h.home) + "/pending-family.json")));
}

// A true base::Error is a failure, so EXPECT_TRUE means refused. The figures fit a need of the
// size plus 16 MiB: 5 MiB is refused at 20 MiB free and accepted at 21.
TEST(HistoryDriver, SpaceRule) {
  auto fixed = [](uint64_t v) { return [v](std::string_view) -> base::Result<uint64_t> { return v; }; };
  EXPECT_TRUE(spaceForHistory("x", 5 << 20, fixed(20 << 20)));
  EXPECT_FALSE(spaceForHistory("x", 5 << 20, fixed(21 << 20)));
  // When the free space cannot be measured, the run may go on instead of failing.
  EXPECT_FALSE(spaceForHistory("x", 5 << 20, [](std::string_view) -> base::Result<uint64_t> {
    return base::Fail(base::NewError("sem medida"));
  }));
  // A size of 0 still needs the 16 MiB margin; with 1 MiB free, 15 are short.
  EXPECT_NE(spaceForHistory("x", 0, fixed(1 << 20)).Text().find("pelo menos 15 MB"), std::string::npos);
}

TEST(HistoryDriver, RowAddedDuringTheRun) {
  Home h;
  chats(h, 9);
  HistoryOptions o;
  // The nine families commit as one batch; the row comes after it.
  int commits = 0;
  o.fault = [&](std::string_view p) -> base::Error {
    if (p == "driver.after-commit" && ++commits == 1) {
      h.Thread(chatID(50), h.path("sessions/x.jsonl"), "openai");
    }
    return {};
  };
  ThreadMigrationReport r;
  auto e = migrate(h, "veltrasquimore", r, o);
  // Rows are counted before and after the run. The tenth was never planned, so the report stays
  // incomplete although the batch of nine was committed.
  EXPECT_EQ(e.Text(), "E_THREAD_MIGRATION_PROVIDER_VERIFY: índice mudou: 9 antes, 10 depois");
  EXPECT_FALSE(r.Complete);
}

TEST(HistoryDriver, FailuresArePreservedWithTitles) {
  Home h;
  chats(h, 1);
  // Two files carrying one physical id; one chat without a name or title.
  std::string dup = chatID(7);
  // The same rollout_id goes into both files, so one physical id names two files and the chat is
  // left as it was, while chatID(1) still moves.
  std::string line = testutil::HeaderLine(dup, "openai", ",\"rollout_id\":\"" + chatID(8) + "\"");
  h.Rollout("sessions/a-" + dup + ".jsonl", line);
  h.Rollout("sessions/b-" + dup + ".jsonl", line);
  h.Thread(dup, h.path("sessions/a-" + dup + ".jsonl"), "openai", "paginated", true, "", "");
  ThreadMigrationReport r;
  auto e = migrate(h, "veltrasquimore", r);
  EXPECT_EQ(e.Text(), "E_THREAD_MIGRATION_PARTIAL");
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.Migrated, 1);
  ThreadMigrationEntry* failed = nullptr;
  for (auto& en : r.Entries) {
    if (en.Status == "preserved") failed = &en;
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->ID, dup);
  EXPECT_EQ(failed->Code, "E_THREAD_MIGRATION_AMBIGUOUS_PHYSICAL_ID");
  EXPECT_EQ(failed->Title, "Chat sem título (01000000)");
  EXPECT_FALSE(failed->Archived);
}

// Checks recovery after a stop between replacing the file and committing the index, when the
// client has appended in the meantime. Recovery has to shift the old turns' positions, leave the
// new turn's alone and keep the appended bytes.
TEST(HistoryDriver, ReplayOfARolloutTheUserWentOnWriting) {
  // The two-turn sample with the index the client wrote for it.
  Home h;
  const std::string id = chatID(1);
  const std::string path = h.Rollout("sessions/rollout-" + id + ".jsonl", testutil::SampleAs(id));
  h.Thread(id, path);
  // Each "openai" turned into "veltrasquimore" adds 8 bytes (6 letters to 14). One lies before
  // byte 848 and a second inside the first turn, so 848 becomes 856, 10136 becomes 10152 and the
  // end 15298 becomes 15314.
  Sql(h.hist(), "INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,rollout_end_ordinal,status,"
                "rollout_byte_offset,rollout_end_byte_offset) VALUES('" + id + "','t1',1,13,'completed',848,10136),"
                "('" + id + "','t2',14,22,'completed',10136,15298);"
                "INSERT INTO thread_history_projection_state(thread_id,next_rollout_byte_offset,"
                "next_rollout_ordinal) VALUES('" + id + "',15298,23)");
  // This chat gets no index rows, so the projection table holds one row and the UPDATE below needs
  // no WHERE.
  auto other = chats(h, 1, 2);
  HistoryOptions crash;
  crash.fault = [](std::string_view p) -> base::Error {
    return p == "commit.after-replace" ? base::NewError("parada simulada") : base::Error();
  };
  ThreadMigrationReport first;
  ASSERT_TRUE(migrate(h, "veltrasquimore", first, crash));
  // The file holds the new bytes, the index was rolled back; then the user's
  // client wrote a third turn and indexed it where it really lies.
  std::string moved = testutil::ReadFile(path);
  ASSERT_EQ(moved.size(), 15314u);
  const std::string turn3 = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_started\"}}\n"
                            "{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\"}}\n";
  testutil::WriteFile(path, moved + turn3);
  const std::string end = std::to_string(moved.size() + turn3.size());
  // The third turn is indexed at 15314, already a position in the new bytes, with ordinals 23 and
  // 24, so the cursor moves to the end of the file and ordinal 25.
  Sql(h.hist(), "INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,rollout_end_ordinal,status,"
                "rollout_byte_offset,rollout_end_byte_offset) VALUES('" + id + "','t3',23,24,'completed',15314," +
                    end + ");UPDATE thread_history_projection_state SET next_rollout_byte_offset=" + end +
                    ",next_rollout_ordinal=25");

  ThreadMigrationReport second;
  auto e = migrate(h, "veltrasquimore", second);
  ASSERT_FALSE(e) << e.Text() << "\n" << ToJson(second);
  EXPECT_EQ(second.RecoveredTransactions, 1);
  EXPECT_EQ(second.Failed, 0);
  for (const auto& en : second.Entries) EXPECT_EQ(en.Status, "migrated") << en.ID;
  // The turns from before the stop moved with the bytes; the new one stays.
  EXPECT_EQ(Query(h.hist(), "SELECT turn_id,rollout_byte_offset,rollout_end_byte_offset FROM thread_turns WHERE "
                            "thread_id='" + id + "' ORDER BY turn_id"),
            "t1|856|10152\nt2|10152|15314\nt3|15314|" + end + "\n");
  EXPECT_EQ(Query(h.hist(), "SELECT next_rollout_byte_offset FROM thread_history_projection_state"), end + "\n");
  // Putting back the backup or the candidate would drop the third turn; the file must still end
  // with it.
  EXPECT_EQ(testutil::ReadFile(path), moved + turn3);
  EXPECT_EQ(Query(h.state(), "SELECT count(*) FROM threads WHERE model_provider='veltrasquimore'"), "2\n");
  ThreadMigrationReport third;
  EXPECT_FALSE(migrate(h, "veltrasquimore", third));
  EXPECT_EQ(third.AlreadyConfigured, 2);
  (void)other;
}

// Offsets at no line boundary go to the line their ordinal names; the others,
// and those without a usable ordinal, stay.
TEST(HistoryDriver, RealignPositions) {
  const std::vector<int64_t> ends = {10, 25, 40};
  positions cur{{{"a", 12, 39}, {"b", 10, 25}, {"c", 3, 7}}, {{"x", 38, 9}}};
  positions ord{{{"a", 1, 2}, {"b", 2, 2}, {"c", 9, std::nullopt}}, {{"x", 3, std::nullopt}}};
  positions want{{{"a", 10, 40}, {"b", 10, 25}, {"c", 3, 7}}, {{"x", 40, 9}}};
  EXPECT_EQ(realignPositions(cur, ord, ends), want);
}

TEST(HistoryDriver, Progress) {
  // The callback may run on another thread while the test reads `seen`, so both take the lock.
  std::mutex mu;
  std::vector<int> seen;
  auto record = [&](int p) {
    std::lock_guard l(mu);
    seen.push_back(p);
  };
  auto w = watchMaintenance(bg(), record, std::chrono::milliseconds(5));
  maintenanceStep(w.ctx, 3, 0, 0);
  maintenanceStep(w.ctx, 4, 3, 10);
  // Waits up to about two seconds for the first report; going on at once could let a later step
  // replace the 30 before it was seen.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard l(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  maintenanceStep(w.ctx, 6, 0, 0);  // other phases leave the percentage alone
  // 12 of 10 is capped at 100. Since stop() follows at once, it has to see this last value
  // delivered even when no interval has passed.
  maintenanceStep(w.ctx, 4, 12, 10);
  w.stop();
  // Read without the lock: after stop() no report may arrive, which the second stop() checks as
  // well.
  size_t after_stop = seen.size();
  w.stop();
  EXPECT_EQ(seen.size(), after_stop);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 30);
  EXPECT_EQ(seen.back(), 100);

  // A negative count is raised to 0 and still gives a percentage; a total of 0 gives none, as
  // there is nothing to divide by.
  EXPECT_EQ((maintenanceUpdate{4, -2, 10}.percent()), std::make_pair(0, true));
  EXPECT_FALSE((maintenanceUpdate{4, 1, 0}.percent().second));
  auto none = watchMaintenance(bg(), nullptr, std::chrono::milliseconds(5));
  none.stop();
  maintenanceStep(bg(), 4, 1, 2);  // no observer: nothing happens
}

// The journal describes one chat, stopped before its file was replaced: the rollout still holds
// the old bytes and the candidate waits in backup-7. The sound journal is carried through; the
// spoiled one, with Remove true and a PriorOrigin on a move to veltrasquimore, is refused and the
// rollout keeps its bytes.
TEST(HistoryDriver, OlderSingleChatJournalIsFinished) {
  for (bool spoiled : {false, true}) {
    Home h;
    std::string id = chatID(30);
    std::string name = "rollout-" + id + ".jsonl";
    std::string before = testutil::HeaderLine(id, "openai") + testutil::SettingsLine(id, "openai", "m", "m");
    std::string after =
        testutil::HeaderLine(id, "veltrasquimore") + testutil::SettingsLine(id, "veltrasquimore", "m", "m");
    std::string path = h.Rollout("sessions/" + name, before);
    h.Thread(id, path);
    std::string journal = historyJournalFolder(h.home);
    std::string sep(1, base::path::kSeparator);
    std::string doc = "{\"ID\":\"" + id + "\",\"From\":\"openai\",\"To\":\"veltrasquimore\",\"Dir\":\"backup-7\","
                      "\"Rel\":" + base::JsonQuote("sessions" + sep + name) + ",\"OldHash\":\"" +
                      safeio::Hash(before) + "\",\"NewHash\":\"" + safeio::Hash(after) +
                      "\",\"HeaderFrom\":\"openai\",\"HeaderTo\":\"veltrasquimore\"," +
                      (spoiled ? "\"PriorOrigin\":{\"ID\":\"" + id + "\",\"Provider\":\"openai\",\"Header\":\"openai\"},"
                               : std::string()) +
                      "\"Old\":{\"Turns\":null,\"Cursor\":null},\"New\":{\"Turns\":null,\"Cursor\":null},\"Remove\":" +
                      (spoiled ? "true" : "false") + "}";
    testutil::WriteFile(testutil::Join(journal, "pending.json"), doc);
    testutil::WriteFile(testutil::Join(journal, "backup-7" + sep + "metadata.json"), doc);
    testutil::WriteFile(testutil::Join(journal, "backup-7" + sep + "original"), before);
    testutil::WriteFile(testutil::Join(journal, "backup-7" + sep + "candidate"), after);
    ThreadMigrationReport r;
    auto e = migrate(h, "veltrasquimore", r);
    if (spoiled) {
      EXPECT_EQ(e.Text(), "E_THREAD_MIGRATION_RECOVERY_REQUIRED: E_THREAD_MIGRATION_INVALID_JOURNAL");
      EXPECT_EQ(testutil::ReadFile(path), before);
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(r.RecoveredTransactions, 1);
    // Recovery finished the move before the run looked at the chat, which then counts as already
    // configured.
    EXPECT_EQ(r.AlreadyConfigured, 1);
    EXPECT_EQ(testutil::ReadFile(path), after);
    EXPECT_EQ(Query(h.state(), "SELECT model_provider FROM threads"), "veltrasquimore\n");
    // The finished move leaves a record of where the chat came from, matching the journal's From
    // and HeaderFrom.
    EXPECT_EQ(testutil::ReadFile(testutil::Join(journal, "origins" + sep + id + ".json")),
              "{\"ID\":\"" + id + "\",\"Provider\":\"openai\",\"Header\":\"openai\"}");
    EXPECT_FALSE(fs::exists(FsPath(testutil::Join(journal, "pending.json"))));
  }
}

}  // namespace
}  // namespace vq::probe
