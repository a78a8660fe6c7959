/*
 * Runs the desktop launch against real processes: a copy of the GUI double is started, watched and
 * ended through the Windows API. Each test builds a WineDesktop, whose Host names that copy as the
 * desktop app, and passes flags to the double through an environment variable. Launch sends them
 * through the start and observe steps with the rediscovery step scripted to fail, and the tests
 * compare the attempts and verdicts left in the report. The fixture's destructor ends remaining
 * copies, so one test's process does not disturb the next.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/desktoplaunch.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/guidouble.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// The GUI double as this user's desktop app, in a folder of its own.
struct WineDesktop {
  // Declared before `exe`, whose initializer uses it. It is also destroyed after the destructor
  // body, so the copies are ended before the folder goes away.
  safeio::testfs::TempDir dir;
  std::string exe = dir / "Codex.exe";
  Host host;

  WineDesktop() {
    EXPECT_TRUE(CopyFileW(base::Widen(testkit::GuiDoublePath()).c_str(), base::Widen(exe).c_str(), TRUE));
    host.Desktop = Desktop{exe, "1.0.0", "", "", false, false};
    // A start requires the image to be among the known ones, so the copy is registered here as
    // discovery would do it.
    host.knownImages.emplace();
    addKnown(host, exe);
    host.Profile = dir.path();
    host.ownerSID = *currentSID();
    host.SessionID = *sys::currentSession();
    host.selfPID = sys::currentPID();
  }
  ~WineDesktop() { EndAll(); }

  // Ends every copy still running, so that no other test sees a Codex.
  void EndAll() {
    // Bounded at 100 rounds with 100 ms pauses, about ten seconds of waiting. A fresh snapshot
    // each round confirms that the terminated copies are really gone, since TerminateProcess does
    // not wait for the exit.
    for (int round = 0; round < 100; ++round) {
      auto list = snapshotProcesses(host.SessionID);
      if (!list) return;
      int left = 0;
      for (const processInfo& p : *list) {
        // Compares the full image path and not the file name, so a Codex.exe from another folder
        // is left alone.
        if (normalizeImage(p.Image) != normalizeImage(exe)) continue;
        ++left;
        base::win::UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, p.PID));
        if (h) TerminateProcess(h.Get(), 0);
      }
      if (left == 0) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The launch environment with the double's flags.
  static std::vector<std::string> Environment(const std::string& flags) {
    std::vector<std::string> env;
    for (const std::string& e : base::CurrentEnvironment()) {
      // Names are compared upper-cased. An entry such as "=C:=C:\\" gives an empty name and is
      // kept.
      const std::string name = base::ToUpperAscii(e.substr(0, e.find('=')));
      // Inherited values are dropped first, so that the three entries added below are the sole
      // ones with their names.
      if (name.starts_with("OPENAI_") || name.starts_with("CODEX_") || name == "VQ_GUIDOUBLE_FLAGS") continue;
      env.push_back(e);
    }
    env.push_back("OPENAI_API_KEY=vqk-test");
    env.push_back("OPENAI_BASE_URL=https://127.0.0.1/v1");
    env.push_back("VQ_GUIDOUBLE_FLAGS=" + flags);
    return env;
  }

  // "direct" for real, the rediscovery refused, the watch limited to `limit`.
  base::Error Launch(const std::string& flags, std::chrono::milliseconds limit, DesktopLaunchReport& report) {
    return launchDesktopWith(
        base::Context::Background(), Environment(flags),
        [](const base::Context&, Host&) { return base::NewError("E_HELPER_ENV: no query here"); }, startDesktopMethod,
        [limit](const base::Context& ctx, uint32_t started, const Host& h) {
          return observeDesktopWith(ctx, started, h, systemObserveOps(), kStableTime, limit);
        },
        launchPause, host, report);
  }
};

std::vector<std::string> attempts(const DesktopLaunchReport& r) {
  std::vector<std::string> out;
  // One text per attempt, the method and then its code if there is one, such as "direct" or
  // "rediscovery E_DESKTOP_REDISCOVERY". `Attempts` must hold a value.
  for (const auto& a : *r.Attempts) out.push_back(a.Method + (a.Code.empty() ? "" : " " + a.Code));
  return out;
}

TEST(LaunchDesktopUnderWine, AStableWindowOfTheDirectStart) {
  WineDesktop d;
  DesktopLaunchReport r;
  const base::Error e = d.Launch("exit-after 30000", kObserveLimit, r);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(attempts(r), std::vector<std::string>{"direct"});
  EXPECT_NE(r.PID, 0);
  EXPECT_TRUE(r.ProcessVerified);
  EXPECT_TRUE(r.WindowObserved);
  EXPECT_TRUE(r.ExplicitEnvironment) << "the started process is the observed one";
  EXPECT_EQ(r.RequestedMode, "codex");
}

TEST(LaunchDesktopUnderWine, AWindowThatClosesAfterTwoSecondsIsUnstable) {
  WineDesktop d;
  DesktopLaunchReport r;
  const base::Error e = d.Launch("exit-after 2000", kObserveLimit, r);
  EXPECT_EQ(e.Text(), kErrDesktopUnstable);
  // An unstable first start leads to the rediscovery, which the script refuses, and then to a
  // second direct start that fails the same way.
  EXPECT_EQ(attempts(r), (std::vector<std::string>{"direct E_DESKTOP_UNSTABLE", "rediscovery E_DESKTOP_REDISCOVERY",
                                                   "direct E_DESKTOP_UNSTABLE"}));
  EXPECT_FALSE(r.ProcessVerified);
}

TEST(LaunchDesktopUnderWine, AHiddenWindowIsNeverObserved) {
  WineDesktop d;
  DesktopLaunchReport r;
  // The window never becomes visible, so each watch lasts its whole limit; four seconds keeps the
  // two watches short.
  const base::Error e = d.Launch("hidden", 4s, r);
  EXPECT_EQ(e.Text(), kErrDesktopLaunch);
  EXPECT_EQ(attempts(r), (std::vector<std::string>{"direct E_DESKTOP_NOT_OBSERVED",
                                                   "rediscovery E_DESKTOP_REDISCOVERY",
                                                   "direct E_DESKTOP_NOT_OBSERVED"}));
}

// An image that discovery never proved is not started.
TEST(LaunchDesktopUnderWine, AStartOfAnUnknownImageCreatesNothing) {
  WineDesktop d;
  Host h = d.host;
  // Replaces the known images with an empty set while the Desktop path stays, so the refusal comes
  // from the missing proof and not from a missing desktop.
  h.knownImages.emplace();
  const desktopStart s = startDesktopMethod(base::Context::Background(), WineDesktop::Environment(""), "direct", h);
  EXPECT_EQ(s.error.Text(), kErrDesktopMissingBare);
  EXPECT_EQ(s.pid, 0u);
}

}  // namespace
}  // namespace vq::platform
