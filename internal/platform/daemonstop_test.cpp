/*
 * Drives the plan and the stop against running copies of the fake client instead of made-up
 * process records. Daemons builds a home with one release and a managed image of the same bytes,
 * Start launches the copies and fills running, inventory and host from a single snapshot, and
 * PidFile then writes the records that a test wants accepted or refused. Start has to succeed
 * before a test uses those fields or plans a stop.
 */
#include "internal/platform/daemonstop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/daemon.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

namespace np = base::path::native;
namespace fs = std::filesystem;
using testutil::Rel;

// Two copies of the fake client running as the daemon and its updater from
// one release folder of a home (every name lower case: known images are
// kept normalised), and a managed copy with the same bytes.
struct Daemons {
  // Stays the first member: home is built from it, and as members are destroyed in reverse order
  // the folder outlives the rest.
  safeio::testfs::TempDir dir;
  std::string home = dir / "home";
  std::string exe, managed;
  base::ContextWithCancel run = base::WithCancel(base::Context::Background());
  std::vector<std::thread> threads;
  std::vector<processInfo> running;
  Host host;

  Daemons() {
    const std::string folder = np::Join(home, Rel("packages\\app-server-daemon\\releases\\1.2.3-x86_64-pc-windows-msvc"));
    fs::create_directories(safeio::testfs::FsPath(np::Join(folder, "bin")));
    safeio::testfs::WriteFile(np::Join(folder, "codex-package.json"),
                              R"({"layoutVersion":1,"version":"1.2.3","target":"x86_64-pc-windows-msvc",)"
                              R"("variant":"codex","entrypoint":"bin/codex.exe"})");
    exe = np::Join(folder, Rel("bin\\codex.exe"));
    managed = dir / Rel("local\\veltrasquimore\\cli\\bin\\codex.exe");
    fs::create_directories(safeio::testfs::FsPath(np::Dir(managed)));
    fs::create_directories(safeio::testfs::FsPath(np::Join(home, "app-server-daemon")));
    for (const auto& f : {exe, managed}) {
      fs::copy_file(safeio::testfs::FsPath(testkit::FakeCodexPath()), safeio::testfs::FsPath(f));
    }
    // These fields describe the test process itself, which validateScope accepts; the last test
    // changes selfPID and is refused.
    host.Architecture = "amd64";
    host.selfPID = sys::currentPID();
    host.ownerSID = *currentSID();
    host.SessionID = *sys::currentSession();
    host.knownImages.emplace();
    addKnown(host, managed);
  }
  ~Daemons() {
    // Cancelling makes the RunProcess calls return. The threads must be joined before the vector
    // goes, since destroying a joinable std::thread ends the program.
    run.cancel();
    for (auto& t : threads) t.join();
  }
  // Starts `n` copies and waits until the inventory shows them.
  bool Start(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // The threads reach exe and run through this, so a Daemons object must stay in place until
      // its destructor has joined them.
      threads.emplace_back([this] {
        base::Command cmd;
        cmd.path = exe;
        cmd.args = {"daemon-for-test"};
        (void)base::RunProcess(run.ctx, cmd);
      });
    }
    for (int i = 0; i < 200; ++i) {
      auto snap = snapshotProcesses(0);
      if (!snap) return false;
      // Emptied each round, so the count is taken within one snapshot and a process is not counted
      // twice.
      running.clear();
      for (const auto& p : *snap) {
        if (!p.Image.empty() && normalizeImage(p.Image) == normalizeImage(exe)) running.push_back(p);
      }
      if (running.size() == n) {
        inventory = *snap;
        // discoverManagedDaemons gives an error or nothing, so success is the negated result; an
        // image must also have been recorded, or the later plans would come out empty.
        return !discoverManagedDaemons(base::Context::Background(), host, inventory, {home}) &&
               !host.DaemonImages.empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The start time is taken as text, so a test can write values that match no process, such as
  // "0".
  void PidFile(std::string_view name, uint32_t pid, const std::string& start) {
    safeio::testfs::WriteFile(np::Join(np::Join(home, "app-server-daemon"), name),
                              "{\"pid\":" + std::to_string(pid) + ",\"processStartTime\":\"" + start + "\"}");
  }
  void Remove(std::string_view name) { fs::remove(safeio::testfs::FsPath(np::Join(np::Join(home, "app-server-daemon"), name))); }
  std::vector<processInfo> inventory;
};

// The same pid file is rewritten from step to step, and the true record near the end shows that
// the setup itself was good for a plan.
TEST(DaemonStop, PlanRefusals) {
  Daemons d;
  ASSERT_TRUE(d.Start(1));
  const processInfo& p = d.running[0];
  const std::string scope(kErrDaemonScope);
  EXPECT_EQ(planManagedDaemonStops(d.inventory, d.host).error().Text(), scope) << "both pid files missing";
  d.PidFile(kDaemonPidFile, p.PID, "0");
  EXPECT_EQ(planManagedDaemonStops(d.inventory, d.host).error().Text(), scope) << "start time zero";
  d.PidFile(kDaemonPidFile, p.PID, std::to_string(p.Created + 1));
  EXPECT_EQ(planManagedDaemonStops(d.inventory, d.host).error().Text(), scope) << "another start time";
  d.PidFile(kDaemonPidFile, sys::currentPID(), "1");
  EXPECT_EQ(planManagedDaemonStops(d.inventory, d.host).error().Text(), scope) << "a running daemon in no pid file";
  d.PidFile(kDaemonPidFile, p.PID, std::to_string(p.Created));
  auto plans = planManagedDaemonStops(d.inventory, d.host);
  ASSERT_TRUE(plans) << plans.error().Text();
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0].image.home, d.home);
  ASSERT_EQ((*plans)[0].records.size(), 1u);
  EXPECT_TRUE(sameProcess((*plans)[0].records.at("daemon.pid"), p));
  // No daemon running: nothing to plan.
  auto none = planManagedDaemonStops({}, d.host);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DaemonStop, StopsThroughItsOwnCommandAndLeavesAnEndedUpdaterAlone) {
  Daemons d;
  ASSERT_TRUE(d.Start(2));
  // Both copies run the same image, so the roles come only from which pid file names which
  // process.
  d.PidFile(kDaemonPidFile, d.running[0].PID, std::to_string(d.running[0].Created));
  d.PidFile(kDaemonUpdaterPidFile, d.running[1].PID, std::to_string(d.running[1].Created));
  auto plans = planManagedDaemonStops(d.inventory, d.host);
  ASSERT_TRUE(plans) << plans.error().Text();
  ASSERT_EQ(plans->size(), 1u);
  const daemonStopPlan& plan = (*plans)[0];
  ASSERT_EQ(plan.records.size(), 2u);

  base::Error e = stopManagedDaemon(base::Context::Background(), plan.image.home, plan.image.executable,
                                    plan.image.current, plan.records, d.host);
  EXPECT_FALSE(e) << e.Text();
  // The stop returns success only after it has seen the daemon exit, so no waiting is needed here.
  EXPECT_TRUE(processHasExited(d.running[0].PID));
  const std::string log = safeio::testfs::ReadFile(np::Join(np::Dir(d.exe), "fakecodex.log"));
  EXPECT_NE(log.find(R"(,"app-server","daemon","stop"]})"), std::string::npos) << log;
  // The log holds JSON, so the entry is quoted the same way; on Windows the home contains
  // backslashes, which JSON doubles.
  EXPECT_NE(log.find(base::JsonQuote("CODEX_HOME=" + d.home)), std::string::npos) << log;
}

TEST(DaemonStop, AReplacedImageRefusesBeforeAnyCommandRuns) {
  Daemons d;
  ASSERT_TRUE(d.Start(1));
  d.PidFile(kDaemonPidFile, d.running[0].PID, std::to_string(d.running[0].Created));
  auto plans = planManagedDaemonStops(d.inventory, d.host);
  ASSERT_TRUE(plans) << plans.error().Text();
  const daemonStopPlan plan = (*plans)[0];
  // The bytes stay the same and only the write time moves by five seconds, which is enough to end
  // the proof behind plan.image.current.
  fs::last_write_time(safeio::testfs::FsPath(d.managed),
                      fs::last_write_time(safeio::testfs::FsPath(d.managed)) + std::chrono::seconds(5));
  base::Error e = stopManagedDaemon(base::Context::Background(), plan.image.home, plan.image.executable,
                                    plan.image.current, plan.records, d.host);
  EXPECT_EQ(e.Text(), kErrDaemonScope);
  const std::string log = safeio::testfs::ReadFile(np::Join(np::Dir(d.exe), "fakecodex.log"));
  EXPECT_EQ(log.find("\"stop\""), std::string::npos) << log;

  Host foreign = d.host;
  // With a current that always agrees, the refusal can only come from the scope check, as
  // kErrScopeForeign shows.
  foreign.selfPID += 1;
  EXPECT_EQ(stopManagedDaemon(base::Context::Background(), plan.image.home, plan.image.executable, [] { return true; },
                              plan.records, foreign)
                .Text(),
            kErrScopeForeign);
  EXPECT_EQ(daemonStopEnvironment({}, "relative").error().Text(), kErrDaemonScope);
  auto env = daemonStopEnvironment({"PATH=x", "CODEX_HOME=old"}, d.home);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->back(), "CODEX_HOME=" + d.home);
  // The old CODEX_HOME must be gone, not just followed by the new one, as duplicates would leave
  // the choice to whoever reads the environment.
  EXPECT_EQ(std::count_if(env->begin(), env->end(), [](const std::string& s) { return s.starts_with("CODEX_HOME="); }), 1);
}

}  // namespace
}  // namespace vq::platform
