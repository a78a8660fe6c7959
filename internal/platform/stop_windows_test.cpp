#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/stop.hpp"
#include "internal/platform/sys.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/guidouble.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One copy of the GUI double, run until it ends; what it printed.
struct Double {
  std::string said;
  std::mutex mu;
  base::ProcessResult result;
  std::thread runner;

  void Start(const base::Context& ctx, const std::string& exe, std::vector<std::string> args) {
    runner = std::thread([this, &ctx, exe, args = std::move(args)] {
      base::Command cmd;
      cmd.path = exe;
      cmd.args = args;
      // They stand in for the user's programs: what they start is not ended
      // with them here, but by the stop under test.
      cmd.keep_descendants = true;
      cmd.stdout_sink = [this](std::string_view chunk) {
        std::lock_guard lock(mu);
        said.append(chunk);
      };
      result = base::RunProcess(ctx, cmd);
    });
  }
  std::string Said() {
    std::lock_guard lock(mu);
    return said;
  }
  bool WaitReady() {
    for (int i = 0; i < 400; ++i) {
      if (Said().find("ready\n") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Copies of the GUI double under the names given; the last is run once
// first: the first window of a Wine session starts its desktop process
// (explorer.exe) as that program's child, and a short first run keeps it out
// of the trees the tests stop.
std::vector<std::string> copiesOfTheDouble(const safeio::testfs::TempDir& dir, std::vector<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    out.push_back(dir / name);
    fs::copy_file(safeio::testfs::FsPath(testkit::GuiDoublePath()), safeio::testfs::FsPath(out.back()));
  }
  base::Command warm;
  warm.path = out.back();
  warm.args = {"exit-after", "100"};
  EXPECT_EQ(base::RunProcess(base::Context::Background(), warm).exit_code, 0);
  return out;
}

// The id after "child " in what a double said, 0 when none.
uint32_t childOf(const std::string& said) {
  const size_t at = said.find("child ");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(said.substr(at + 6)));
}

Host thisHost() {
  Host host;
  host.selfPID = sys::currentPID();
  host.ownerSID = *currentSID();
  host.SessionID = *sys::currentSession();
  host.knownImages.emplace();
  return host;
}

// Under Wine with the "null" graphics driver: one double closes on WM_CLOSE,
// the other ignores it and has a child that is not a Codex program; the first
// ends by its close request, the second and its child are terminated.
TEST(StopUnderWine, ClosesOneTerminatesTheOtherWithItsChild) {
  safeio::testfs::TempDir dir;
  const auto exes = copiesOfTheDouble(dir, {"Codex.exe", "helper.exe"});
  const std::string& codex = exes[0];
  const std::string& helper = exes[1];

  auto run = base::WithCancel(base::Context::Background());
  Double closer, ignorer;
  closer.Start(run.ctx, codex, {});
  ignorer.Start(run.ctx, codex, {"ignore-close", "child", helper});
  const bool ready = closer.WaitReady() && ignorer.WaitReady();
  const uint32_t child = childOf(ignorer.Said());

  const Host host = thisHost();
  std::vector<uint32_t> terminated;
  auto terminate = [&terminated](ProcessHandle process, uint32_t code) {
    terminated.push_back(GetProcessId(process));
    return terminateProcessHandle(process, code);
  };
  base::Error e = ready ? stopApplicationTreesWith(base::Context::Background(), snapshotProcesses, kStopGrace,
                                                   kStopFurther, terminate, host)
                        : base::NewError("the doubles did not start");
  const base::Error after = AssertStopped(host);
  run.cancel();
  closer.runner.join();
  ignorer.runner.join();

  ASSERT_TRUE(ready) << closer.Said() << " / " << ignorer.Said();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE(after) << after.Text();
  EXPECT_EQ(closer.result.exit_code, 0);
  EXPECT_FALSE(closer.result.canceled);
  EXPECT_EQ(ignorer.result.exit_code, 0);
  EXPECT_FALSE(ignorer.result.canceled);
  ASSERT_NE(child, 0u);
  ASSERT_FALSE(terminated.empty());
  // The root first; the closing one was never terminated.
  EXPECT_NE(terminated.front(), child);
  EXPECT_NE(std::find(terminated.begin(), terminated.end(), child), terminated.end()) << "the child is held";
  // Termination is asynchronous: a process still seen running on the next
  // tick is terminated again, but only the root and its child ever are.
  EXPECT_EQ(std::set<uint32_t>(terminated.begin(), terminated.end()).size(), 2u)
      << ::testing::PrintToString(terminated) << " child " << child;
  EXPECT_TRUE(processHasExited(child));
}

bool hasVisibleWindow(DWORD pid) {
  struct search {
    DWORD pid;
    bool found;
  } s{pid, false};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<search*>(p);
        DWORD owner = 0;
        if (GetWindowThreadProcessId(w, &owner) && owner == s->pid && IsWindowVisible(w)) s->found = true;
        return !s->found;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// An editor with a visible window started by the app gets the close request
// (it ignores it here), is never terminated, stays, and is named in the
// details; the Codex process above it is terminated.
TEST(StopUnderWine, AWindowedChildIsLeftRunning) {
  safeio::testfs::TempDir dir;
  const auto exes = copiesOfTheDouble(dir, {"Codex.exe", "editor.exe"});

  auto run = base::WithCancel(base::Context::Background());
  Double app;
  app.Start(run.ctx, exes[0], {"ignore-close", "shown-child", exes[1]});
  const bool ready = app.WaitReady();
  const uint32_t child = childOf(app.Said());
  for (int i = 0; i < 400 && child != 0 && !hasVisibleWindow(child); ++i) std::this_thread::sleep_for(50ms);
  const bool shown = child != 0 && hasVisibleWindow(child);

  const Host host = thisHost();
  std::vector<uint32_t> terminated;
  auto terminate = [&terminated](ProcessHandle process, uint32_t code) {
    terminated.push_back(GetProcessId(process));
    return terminateProcessHandle(process, code);
  };
  auto collector = std::make_shared<fault::Collector>();
  const base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
  base::Error e = ready && shown ? stopApplicationTreesWith(ctx, snapshotProcesses, kStopGrace, kStopFurther,
                                                            terminate, host)
                                 : base::NewError("the doubles did not start");
  const bool childLeft = child != 0 && !processHasExited(child);
  if (child != 0) {
    base::win::UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, child));
    if (h) TerminateProcess(h.Get(), 0);
  }
  run.cancel();
  app.runner.join();

  ASSERT_TRUE(ready && shown) << app.Said();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE(AssertStopped(host));
  EXPECT_TRUE(childLeft);
  ASSERT_FALSE(terminated.empty());
  EXPECT_EQ(std::find(terminated.begin(), terminated.end(), child), terminated.end()) << "the editor is spared";
  EXPECT_TRUE(app.result.started);
  const auto details = collector->Details();
  ASSERT_EQ(details.size(), 1u) << fault::ToJson(details);
  EXPECT_EQ(details[0].code, "E_PROCESS_KEPT");
  EXPECT_NE(details[0].message.find("editor.exe (PID " + std::to_string(child) + ")"), std::string::npos)
      << details[0].message;
}

}  // namespace
}  // namespace vq::platform
