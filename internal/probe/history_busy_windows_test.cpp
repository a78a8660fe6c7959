// Windows keeps a file busy while a handle without FILE_SHARE_DELETE is open:
// its replacement fails with error 32, which the commit retries and then
// reports as FILE_BUSY.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/encoding.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

using testutil::Home;
using testutil::Query;

base::Context bg() { return base::Context::Background(); }

// The number is zero-padded to twelve digits so that the result has the 8-4-4-4-12 shape that
// matchHistoryID demands: chatID(21) ends in 000000000021. That makes 36 characters, which fit in
// the buffer with their terminator.
std::string chatID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0f000000-0000-4000-8000-%012d", i);
  return buf;
}

// Keeps one file open with read and write sharing but no delete sharing. Others can still read the
// file while the object lives, but replacing it fails until Release or the destructor closes the
// handle.
class Held {
 public:
  explicit Held(const std::string& path) {
    h_ = CreateFileW(base::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  }
  ~Held() { Release(); }
  // Resetting the handle makes a second call harmless, so the destructor can run after an explicit
  // Release without closing the handle twice.
  void Release() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

std::string small(std::string_view id) {
  return testutil::HeaderLine(id, "openai") + testutil::SettingsLine(id, "openai", "m", "m");
}

// An install whose pauses are not waited, only counted into `waits` when given.
base::Error install(Home& h, ThreadMigrationReport& report, std::vector<int64_t>* waits = nullptr) {
  HistoryOptions options;
  options.wait = [waits](const base::Context&, std::chrono::milliseconds d) -> base::Error {
    if (waits) waits->push_back(d.count());
    return {};
  };
  return migrateLocalHistories(bg(), h.home, historyJournalFolder(h.home), "veltrasquimore", nullptr, options,
                               nullptr, report);
}

TEST(HistoryBusy, BusyFirstFilesAreRetiredWithinOneBudget) {
  Home h;
  std::vector<std::string> paths;
  for (int i = 1; i <= 5; ++i) {
    std::string id = chatID(i);
    paths.push_back(h.Rollout("sessions/rollout-" + id + ".jsonl", small(id)));
    h.Thread(id, paths.back());
  }
  // Held is stored by pointer because copying it would copy the raw handle. A growing vector of
  // plain Held objects would destroy the old copies and close handles the test still needs.
  std::vector<std::unique_ptr<Held>> held;
  // Only the first four files are held. The fifth stays free and must still migrate after the
  // others have used up the pauses.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Held>(paths[i]));
    ASSERT_TRUE(held.back()->ok());
  }
  std::vector<int64_t> waits;
  ThreadMigrationReport report;
  auto e = install(h, report, &waits);
  EXPECT_EQ(e.Text(), "E_THREAD_MIGRATION_PARTIAL");
  EXPECT_EQ(report.Failed, 4);
  EXPECT_EQ(report.Migrated, 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_GT(report.Entries.size(), static_cast<size_t>(i));
    EXPECT_EQ(report.Entries[i].Status, "preserved");
    EXPECT_EQ(report.Entries[i].Code, "E_THREAD_MIGRATION_FILE_BUSY");
  }
  // Three whole rounds of pauses, then the rest of the 10 s run budget.
  std::vector<int64_t> round = {100, 250, 500, 900, 1500};
  std::vector<int64_t> want;
  for (int r = 0; r < 3; ++r) want.insert(want.end(), round.begin(), round.end());
  // One round adds up to 3250 ms and three rounds to 9750 ms. A further 100 ms gives 9850 ms, and
  // the next pause of 250 ms would pass 10000 ms, so the list ends here.
  want.push_back(100);
  EXPECT_EQ(waits, want);
  EXPECT_FALSE(std::filesystem::exists(testutil::FsPath(historyJournalFolder(h.home) + "\\pending-family.json")));
  EXPECT_EQ(Query(h.state(), "SELECT count(*) FROM threads WHERE model_provider='openai'"), "4\n");
}

// Families share a commit; a busy file in the middle of one puts back what
// that commit already swapped, and only its own chat fails.
TEST(HistoryBusy, BusyFileInABatchFailsOnlyItsFamily) {
  Home h;
  std::vector<std::string> paths, before;
  for (int i = 1; i <= 5; ++i) {
    std::string id = chatID(20 + i);
    paths.push_back(h.Rollout("sessions/rollout-" + id + ".jsonl", small(id)));
    // The bytes are kept from before the run, so that the busy chat can be compared exactly and
    // not just searched for a provider name.
    before.push_back(testutil::ReadFile(paths.back()));
    h.Thread(id, paths.back());
  }
  Held hold(paths[2]);
  ASSERT_TRUE(hold.ok());
  ThreadMigrationReport report;
  auto e = install(h, report);
  EXPECT_EQ(e.Text(), "E_THREAD_MIGRATION_PARTIAL");
  EXPECT_EQ(report.Failed, 1);
  EXPECT_EQ(report.Migrated, 4);
  hold.Release();
  for (int i = 0; i < 5; ++i) {
    const std::string now = testutil::ReadFile(paths[i]);
    if (i == 2) {
      EXPECT_EQ(now, before[i]);
    } else {
      EXPECT_NE(now.find("veltrasquimore"), std::string::npos) << paths[i];
    }
  }
  EXPECT_EQ(Query(h.state(), "SELECT count(*) FROM threads WHERE model_provider='openai'"), "1\n");
  // Counts leftover working files beside the rollouts. Both the swapped families and the one that
  // was put back must leave none behind.
  size_t ours = 0;
  for (auto& f : std::filesystem::directory_iterator(testutil::FsPath(h.path("sessions")))) {
    const std::string name = f.path().filename().string();
    if (safeio::IsStreamCandidateName(name) || safeio::IsCandidateName(name)) ours++;
  }
  EXPECT_EQ(ours, 0u);
  EXPECT_FALSE(std::filesystem::exists(testutil::FsPath(historyJournalFolder(h.home) + "\\pending-family.json")));
}

// Here both files belong to one family. The parent is replaced before the busy child is reached,
// so the run stops half done and a later run has to finish it.
TEST(HistoryBusy, SecondFileBusyAfterTheFirstWasReplaced) {
  Home h;
  std::string id = chatID(9);
  std::string parent_id = "0f000000-0000-4000-8000-0000000000aa";
  std::string parent = testutil::HeaderLine(id, "openai");
  std::string pa = h.Rollout("sessions/a/rollout-" + parent_id + ".jsonl", parent);
  // The child's offset is the parent's full length. Changing "openai" to "veltrasquimore" makes
  // the parent 8 bytes longer, so the stored offset has to move along with it.
  std::string child = testutil::HeaderLine(id, "openai", ",\"history_base\":{\"thread_id\":\"" + parent_id +
                                                             "\",\"end_byte_offset\":" +
                                                             std::to_string(parent.size()) + "}");
  std::string pc = h.Rollout("sessions/b/rollout-" + id + ".jsonl", child);
  h.Thread(id, pc);
  Held hold(pc);
  ASSERT_TRUE(hold.ok());
  ThreadMigrationReport first;
  auto e = install(h, first);
  // Unlike the batch case, the outer code asks for recovery, and the busy code is only found
  // further inside the error text.
  EXPECT_EQ(migrationCode(e), "E_THREAD_MIGRATION_RECOVERY_REQUIRED");
  EXPECT_NE(e.Text().find("E_THREAD_MIGRATION_FILE_BUSY"), std::string::npos);
  hold.Release();
  ThreadMigrationReport second;
  auto e2 = migrateLocalHistories(bg(), h.home, historyJournalFolder(h.home), "veltrasquimore", nullptr, {},
                                  nullptr, second);
  ASSERT_FALSE(e2) << e2.Text();
  // The second run counts one recovered transaction, which shows that it picked up the interrupted
  // one. The checks below then expect the database row and both files to agree.
  EXPECT_EQ(second.RecoveredTransactions, 1);
  EXPECT_EQ(Query(h.state(), "SELECT model_provider FROM threads"), "veltrasquimore\n");
  EXPECT_NE(testutil::ReadFile(pa).find("veltrasquimore"), std::string::npos);
  EXPECT_NE(testutil::ReadFile(pc).find("veltrasquimore"), std::string::npos);
}

}  // namespace
}  // namespace vq::probe
