/*
 * Starts real child processes through the plain, PowerShell and mutating runners and compares
 * output, exit code and error with what each ending should give. The mutating tests share a
 * fixture whose state folder holds the journal; after a run, journal() and gateOpens() show
 * whether that folder is settled. Guardians can outlive the run that started them and hold the
 * launch mutex, so the fixture retries refused launches and waits for the guardians at its end.
 * Tests that look at a child in flight wait for the journal first, as the sign that the launch has
 * got that far.
 */
#include "internal/bootstrap/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/bootstrap/testutil_test.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::bootstrap {
namespace {

namespace fs = std::filesystem;

// Matches with Is rather than equality, because an uncertain error also carries its cause, such as
// ErrDrainTimeout or ErrBootstrapCanceled.
bool isUncertain(const base::Error& e) { return base::Is(e, ErrBootstrapUpdateUncertain()); }

TEST(PlainRun, OutputExitAndLimits) {
  const std::string child = testkit::TestChildPath();
  auto bg = base::Context::Background();
  runResult ok = command(bg, child, {"echo"}, nullptr, "hello");
  EXPECT_FALSE(ok.error) << ok.error.Text();
  EXPECT_EQ(ok.output, "hello");
  EXPECT_EQ(ok.exit_code, 0);

  // A failed run hands back no output: "partial" is dropped when the child exits with 3, while the
  // code shows in both exit_code and the error text.
  runResult three = command(bg, child, {"out", "partial", "exit", "3"}, nullptr, "");
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.output, "");
  EXPECT_NE(three.error.Text().find("exit status 3"), std::string::npos) << three.error.Text();

  // Too much output is an error even though the child itself ended with 0, so a caller must look
  // at error and not at exit_code alone.
  runResult big = command(bg, child, {"bytes", "2097152"}, nullptr, "");
  EXPECT_TRUE(base::Is(big.error, ErrBootstrapInstall())) << big.error.Text();
  EXPECT_EQ(big.output, "");
  EXPECT_EQ(big.exit_code, 0);

  auto ended = base::WithCancel(bg);
  ended.cancel();
  runResult canceled = command(ended.ctx, child, {"out", "x"}, nullptr, "");
  // A context that ended before the start gives exactly this error, hence EXPECT_EQ; -1 stands for
  // a run without an exit status.
  EXPECT_EQ(canceled.error, ErrBootstrapCanceled());
  EXPECT_EQ(canceled.exit_code, -1);

  runResult relative = command(bg, "vq_testchild", {}, nullptr, "");
  EXPECT_TRUE(base::Is(relative.error, ErrBootstrapInstall()));
  EXPECT_EQ(relative.exit_code, -1);
}

TEST(PlainRun, CancelledWhileRunning) {
  auto run = base::WithCancel(base::Context::Background());
  // The thread borrows run by reference and must be joined before run goes out of scope;
  // destroying a joinable std::thread would end the whole test program.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.cancel();
  });
  runResult r = command(run.ctx, testkit::TestChildPath(), {"sleep", "20000"}, nullptr, "");
  stopper.join();
  EXPECT_TRUE(base::Is(r.error, ErrBootstrapCanceled())) << r.error.Text();
  EXPECT_EQ(r.exit_code, -1);
}

TEST(PowerShell, RunsTheSystemCopy) {
  auto bg = base::Context::Background();
#ifdef _WIN32
  // The test prefix's powershell.exe is this test program (see main_test.cpp).
  auto windows = platform::windowsDirectory();
  ASSERT_TRUE(windows);
  const fs::path ps = fs::u8path(*windows) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  std::error_code ec;
  fs::copy_file(fs::u8path(testkit::TestProgramPath()), ps, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto plain = powershell(bg, "Write-Output", R"({"a":1})");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, R"({"a":1})");
  auto bom = powershell(bg, "FAKE_BOM", R"({"b":2})");
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, R"({"b":2})");
  auto failed = powershell(bg, "FAKE_EXIT3", "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with(std::string(kMsgInstall) + ": ")) << failed.error().Text();
  EXPECT_EQ(base::ErrorCode(failed.error().Text()), "E_BOOTSTRAP_INSTALL");
  auto soon = base::WithTimeout(bg, std::chrono::milliseconds(500));
  auto slow = powershell(soon.ctx, "FAKE_SLEEP", "{}");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrBootstrapCanceled()));
  // A timeout matches both the cancel error and the deadline error, yet the code read from its
  // text stays that of an install failure.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(base::ErrorCode(slow.error().Text()), "E_BOOTSTRAP_INSTALL");
#else
  // No Windows folder here: the run fails as an install failure.
  auto none = powershell(bg, "Write-Output 1", "{}");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with(std::string(kMsgInstall) + ": "));
#endif
}

TEST(PrivateWork, NewPrivateFoldersUnderTheProductFolder) {
  testkit::TempDir dir;
  platform::Host host;
  host.LocalAppData = dir.str();
  auto a = privateWork(".cli-stage-", host);
  auto b = privateWork(".cli-stage-", host);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_TRUE(fs::is_directory(fs::u8path(p)));
    EXPECT_EQ(fs::u8path(p).parent_path(), dir.path() / "veltrasquimore");
    EXPECT_TRUE(fs::u8path(p).filename().string().starts_with(".cli-stage-"));
  }
  host.LocalAppData = "";
  EXPECT_FALSE(privateWork(".desktop-msix-", host));
}

TEST(EnoughDisk, FreeSpaceOfTheVolume) {
  testkit::TempDir dir;
  EXPECT_TRUE(enoughDisk(dir.str(), 1));
  // All bits set is 18446744073709551615, more than any volume can have free, so this must fail on
  // every machine.
  EXPECT_FALSE(enoughDisk(dir.str(), ~uint64_t{0}));
#ifdef _WIN32
  EXPECT_FALSE(enoughDisk("Q:\\nowhere", 1));
#else
  // The free-space query fails for a missing path, and an unknown amount must count as not enough.
  EXPECT_FALSE(enoughDisk("/nonexistent/nowhere", 1));
#endif
}

// ---------- mutating runs ----------

struct mutating {
  // A destructor's body runs before the members are destroyed, so the guardians end while the
  // temporary folder with their journal still exists.
  ~mutating() { EXPECT_TRUE(testing::GuardiansGone()); }
  testkit::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string root = dir.File("state");
  // The guardian of an earlier run may hold the launch mutex for a moment
  // while it looks at its journal; a start refused for that is tried again.
  runResult run(const base::Context& ctx, const std::vector<std::string>& steps) {
    for (int attempt = 0;; ++attempt) {
      runResult r = commandAtIntent(ctx, testkit::TestChildPath(), steps, nullptr, true, "", "", root,
                                    testing::GuardianArgs());
      // Attempts 0 to 200 make at most 201 launches with 200 pauses of 20 ms, about 4 s of
      // waiting. After that the busy error itself is returned and shows up in the test's
      // expectations. Any other result, good or bad, returns at once, so a child that did start is
      // not started twice.
      if (attempt == 200 || !base::Is(r.error, sys::ErrMutexBusy())) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool journal() const { return fs::exists(dir.path() / "state" / kMutatorJournalName); }
  // The gate passes once the guardians of earlier runs let go of the mutex.
  bool gateOpens() const {
    // AssertNoPendingMutator returns an error while the gate is closed, so the negation is true
    // once it is open.
    return testing::Eventually([&] { return !AssertNoPendingMutator(root); });
  }
};

TEST(MutatingRun, ProvenEndings) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    int code;
    std::string output;
    bool ok, uncertain;
  };
  // 1100000 bytes exceed 1 MiB (1048576), so that row has exit code 0 but no output and an
  // uncertain error. Its journal still goes, like that of the other rows: an uncertain result and
  // a journal left behind are separate things.
  const std::vector<Row> rows = {
      {"exit 0", {"out", "done"}, 0, "done", true, false},
      {"exit 1", {"out", "x", "exit", "1"}, 1, "", false, false},
      {"over 1 MiB", {"bytes", "1100000"}, 0, "", false, true},
      {"grandchild without pipes", {"quietchild", "1500", "out", "waited"}, 0, "waited", true, false},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh state folder, and the destructor at the end of the pass waits for the
    // guardians before the next row launches.
    mutating m;
    runResult r = m.run(base::Context::Background(), row.steps);
    EXPECT_EQ(r.exit_code, row.code) << row.name;
    EXPECT_EQ(r.output, row.output) << row.name;
    EXPECT_EQ(!r.error, row.ok) << row.name << ": " << r.error.Text();
    EXPECT_EQ(isUncertain(r.error), row.uncertain) << row.name << ": " << r.error.Text();
    if (row.code == 1) EXPECT_NE(r.error.Text().find("exit status 1"), std::string::npos) << r.error.Text();
    if (row.uncertain) EXPECT_TRUE(base::Is(r.error, ErrBootstrapInstall()));
    EXPECT_FALSE(m.journal()) << row.name << ": proven complete, the journal goes";
    EXPECT_TRUE(m.gateOpens()) << row.name;
  }
}

TEST(MutatingRun, GrandchildHoldingTheOutputIsUncertain) {
  mutating m;
  // This grandchild inherits the output pipe, so the pipe stays open after the child has ended and
  // the reader runs into the drain timeout. The "x" already written is not returned. The
  // quietchild step in the table above holds no pipe and ends without an error.
  runResult r = m.run(base::Context::Background(), {"grandchild", "4000", "out", "x"});
  EXPECT_TRUE(isUncertain(r.error)) << r.error.Text();
  EXPECT_TRUE(base::Is(r.error, ErrDrainTimeout())) << r.error.Text();
  EXPECT_EQ(r.output, "");
  // Left to the guardian, which clears once the grandchild is gone.
  EXPECT_TRUE(testing::Eventually([&] { return !m.journal(); }));
}

TEST(MutatingRun, CancellationLeavesTheChildRunning) {
  mutating m;
  auto run = base::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    // A cancel before the launch would give a not-started proof instead of an uncertain end, as
    // BadRecordsStartNothing shows, so the cancel waits for the journal and then 300 ms more.
    testing::Eventually([&] { return m.journal(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.cancel();
  });
  runResult r = m.run(run.ctx, {"sleep", "3000"});
  stopper.join();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(isUncertain(r.error)) << r.error.Text();
  EXPECT_TRUE(base::Is(r.error, ErrBootstrapCanceled()));
  // The child runs on inside the job: the gate stays closed until it ends.
  EXPECT_TRUE(base::Is(AssertNoPendingMutator(m.root), ErrBootstrapUpdateUncertain()));
  EXPECT_TRUE(testing::Eventually([&] { return !m.journal(); }));
  EXPECT_TRUE(m.gateOpens());
}

TEST(MutatingRun, ARunningInstallerClosesTheGate) {
  mutating m;
  // Written by the runner thread, so it may be read only after the join.
  runResult got;
  std::thread runner([&] { got = m.run(base::Context::Background(), {"sleep", "1500"}); });
  EXPECT_TRUE(testing::Eventually([&] { return m.journal(); }));
  EXPECT_TRUE(base::Is(AssertNoPendingMutator(m.root), ErrBootstrapUpdateUncertain()));
  runner.join();
  EXPECT_FALSE(got.error) << got.error.Text();
  EXPECT_TRUE(m.gateOpens());
}

TEST(MutatingRun, TheJobCountsWhatTheChildStarted) {
  mutating m;
  runResult got;
  std::thread runner([&] { got = m.run(base::Context::Background(), {"quietchild", "3000"}); });
  // The child itself ends at once; its grandchild keeps the job busy. The
  // mutex is looked at only once the launch has its journal (a launch meets a
  // held mutex with a refusal).
  EXPECT_TRUE(testing::Eventually([&] { return m.journal(); }));
  bool seen = testing::Eventually([&] {
    auto job = openMutatingJobLockedFor(2000);
    // A count that can't be read becomes 0 here and the poll goes on; the final check uses 99
    // instead, so that an unreadable count can't pass for an empty job.
    return job && job->active().value_or(0) > 0;
  });
  runner.join();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(got.error) << got.error.Text();
  auto job = openMutatingJobLockedFor(2000);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->active().value_or(99), 0u);
}

TEST(MutatingRun, BadRecordsStartNothing) {
  mutating m;
  commandRecord rec;
  rec.program = testkit::TestChildPath();
  rec.args = {rec.program, "out", "x"};
  // The second entry has no equals sign, and that alone must refuse the whole record before a
  // process or a journal exists.
  rec.env = {"GOOD=1", "NOEQUALS"};
  runResult r = mutatingCommandWithPipesOptions(base::Context::Background(), rec, "", nullptr, m.root,
                                                testing::GuardianArgs());
  EXPECT_TRUE(hasNotStartedProof(r.error)) << r.error.Text();
  EXPECT_TRUE(base::Is(r.error, ErrBootstrapInstall()));
  EXPECT_FALSE(m.journal());
  // With the environment now valid, only the preparation error is left to refuse the start.
  rec.env = {"A=1"};
  rec.prep = base::NewError("resolve failed");
  r = mutatingCommandWithPipesOptions(base::Context::Background(), rec, "", nullptr, m.root, testing::GuardianArgs());
  EXPECT_TRUE(hasNotStartedProof(r.error));
  auto ended = base::WithCancel(base::Context::Background());
  // The third refusal comes from the context: the record is good, but the context ended before the
  // launch.
  ended.cancel();
  r = m.run(ended.ctx, {"out", "x"});
  EXPECT_TRUE(hasNotStartedProof(r.error));
  EXPECT_TRUE(base::Is(r.error, ErrBootstrapCanceled()));
  EXPECT_FALSE(m.journal());
}

TEST(MutatingRun, ADesktopJournalBlocksUnlessItIsTheRunsOwn) {
  mutating m;
  // The reservation stays in place over both runs below, so the only difference between them is
  // the context.
  auto res = reserveDesktopDeployment(m.root, "direct-msix");
  ASSERT_TRUE(res);
  runResult blocked = m.run(base::Context::Background(), {"out", "x"});
  EXPECT_TRUE(base::Is(blocked.error, ErrBootstrapDesktopPending())) << blocked.error.Text();
  EXPECT_FALSE(m.journal());
  // The context made from the reservation marks the run as belonging to it, which lets the run
  // pass the same journal that blocked the one before.
  runResult own = m.run(res->context(base::Context::Background()), {"out", "x"});
  EXPECT_FALSE(own.error) << own.error.Text();
  EXPECT_EQ(own.output, "x");
  EXPECT_FALSE(res->clear());
}

}  // namespace
}  // namespace vq::bootstrap
