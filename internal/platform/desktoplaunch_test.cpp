/*
 * Drives the launch, the window watch and the start checks without opening a real desktop app.
 * Launch cases feed launchDesktopWith scripted starts, observations, rediscoveries and pauses
 * through Script, then compare the report's attempt list, which shows the order in which methods
 * were tried. Watch cases run observeDesktopWith on a fake clock that moves only when the code
 * pauses, so seconds of watching cost no real time. The remaining cases call the real checks on
 * package fixtures on disk, where the order of file changes within a test matters.
 */
#include "internal/platform/desktoplaunch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/packagefixture_test.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
namespace np = base::path::native;
using namespace std::chrono_literals;

// Passes the environment checks and is deliberately not in sorted order. The launch cases use it
// unless they test a refusal.
const std::vector<std::string> kGoodEnv = {"OPENAI_BASE_URL=https://gw/v1", "PATH=x", "OPENAI_API_KEY=vqk-1",
                                           "CODEX_HOME=C:\\h"};

TEST(DesktopEnvironment, Checks) {
  // Each environment goes through both the validator and the block builder, which must agree: the
  // builder gives a block exactly when the validator accepts, and otherwise fails with the same
  // text.
  struct Row {
    std::string name;
    std::vector<std::string> env;
    std::string_view want;  // empty: accepted
  };
  // Names count without regard to case, and zero matches give the same error as two, because the
  // rule is exactly one. A name without "=" still counts as present, so it is incomplete, not
  // missing. The NUL row needs the explicit length 5: built from the bare literal, the string
  // would end at "X=a" and be accepted as far as the NUL rule goes.
  const std::vector<Row> rows = {
      {"complete", kGoodEnv, ""},
      {"a NUL anywhere", {"OPENAI_API_KEY=k", "OPENAI_BASE_URL=u", std::string("X=a\0b", 5)}, kErrLaunchEnvInvalid},
      {"empty key", {"OPENAI_API_KEY=", "OPENAI_BASE_URL=u"}, kErrLaunchEnvIncomplete},
      {"key without a value", {"OPENAI_API_KEY", "OPENAI_BASE_URL=u"}, kErrLaunchEnvIncomplete},
      {"empty base URL", {"OPENAI_API_KEY=k", "openai_base_url="}, kErrLaunchEnvIncomplete},
      {"key twice in another case", {"OPENAI_API_KEY=k", "openai_api_key=j", "OPENAI_BASE_URL=u"},
       kErrLaunchEnvDuplicate},
      {"no base URL", {"OPENAI_API_KEY=k"}, kErrLaunchEnvDuplicate},
      {"nothing", {}, kErrLaunchEnvDuplicate},
      {"access token", {"OPENAI_API_KEY=k", "OPENAI_BASE_URL=u", "codex_access_token=t"}, kErrLaunchEnvConflict},
      {"Codex key", {"OPENAI_API_KEY=k", "OPENAI_BASE_URL=u", "CODEX_API_KEY=t"}, kErrLaunchEnvConflict},
      {"a longer name is no conflict", {"OPENAI_API_KEY=k", "OPENAI_BASE_URL=u", "CODEX_API_KEY_OLD=t"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const base::Error e = validateDesktopEnvironment(row.env);
    EXPECT_EQ(e.Text(), row.want);
    auto block = desktopEnvironmentBlock(row.env);
    EXPECT_EQ(block.has_value(), row.want.empty());
    // The builder must pass the validator's error on unchanged, so a caller sees one reason
    // whichever function it used.
    if (!block) EXPECT_EQ(block.error().Text(), row.want);
  }
}

TEST(DesktopEnvironment, BlockIsSortedByUpperCaseAndDoublyEnded) {
  // "a=1" and "A=1" both compare as "A=1", so only a stable sort keeps their input order. A plain
  // byte sort would put "A=1" first and move "a=1" behind the upper-case names.
  auto block = desktopEnvironmentBlock({"B=2", "OPENAI_BASE_URL=u", "a=1", "OPENAI_API_KEY=k", "A=1"});
  ASSERT_TRUE(block) << block.error().Text();
  std::string want;
  // The NUL is appended as a char; as a string literal it would add nothing. The extra one pushed
  // after the loop ends the whole block.
  for (const char* e : {"a=1", "A=1", "B=2", "OPENAI_API_KEY=k", "OPENAI_BASE_URL=u"}) want += std::string(e) + '\0';
  want.push_back('\0');
  EXPECT_EQ(*block, base::Utf8ToUtf16(want)) << "stable: a=1 stays before A=1";

  // Both required variables are present here, so the refusal comes from the form of the third
  // entry, and it has its own error text.
  for (const std::string& bad : {std::string(""), std::string("NOEQUALS")}) {
    auto refused = desktopEnvironmentBlock({"OPENAI_API_KEY=k", "OPENAI_BASE_URL=u", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), kErrLaunchEnvBare);
  }
}

// A scripted launch: each method's start and the observation of each start.
struct Script {
  // Keyed by method because a method can run twice: the second "direct" takes the second element.
  // A start without an error counts as started even with pid 0.
  std::map<std::string, std::vector<desktopStart>> starts;  // per method, in call order
  // One list shared by the methods. A failed start is not watched and takes no element, so the
  // list is shorter than the attempts when starts fail.
  std::vector<desktopObservation> observations;              // per observed start, in order
  // The default is no error, so rediscovery succeeds unless a case sets this.
  base::Error rediscovery;
  std::optional<Desktop> refreshed;  // the Desktop the rediscovery gives; nullopt keeps it
  bool clearDesktop = false;  // the rediscovery succeeds without a Desktop
  // Ends the context from inside the pause, the point between rediscovery and the next start.
  bool cancelInPause = false;

  std::vector<std::string> started;
  std::vector<Host> hosts;
  int rediscovered = 0;
  std::vector<std::chrono::milliseconds> pauses;

  // Plays the script once. The positions in the start and observation lists are local and begin at
  // zero, while the recorded vectors are members and would grow over a second run, so each case
  // uses a new Script.
  base::Error Run(const base::Context& parent, const Host& host, DesktopLaunchReport& report,
                  std::vector<std::string> env = kGoodEnv) {
    // A child context lets the pause callback cancel this run without touching the caller's
    // context; a parent that has already ended still reaches the launch as ended.
    auto run = base::WithCancel(parent);
    size_t observed = 0;
    std::map<std::string, size_t> calls;
    base::Error e = launchDesktopWith(
        run.ctx, env,
        [&](const base::Context&, Host& h) {
          ++rediscovered;
          if (refreshed) h.Desktop = refreshed;
          if (clearDesktop) h.Desktop.reset();
          return rediscovery;
        },
        [&](const base::Context&, const std::vector<std::string>&, std::string_view method, const Host& h) {
          started.emplace_back(method);
          hosts.push_back(h);
          auto& list = starts[std::string(method)];
          const size_t i = calls[std::string(method)]++;
          // A start beyond the script fails with code 2 instead of reading past the list, so an
          // unexpected extra attempt shows up as E_DESKTOP_START in the attempt list.
          return i < list.size() ? list[i] : desktopStart{0, 2, base::NewError("not scripted")};
        },
        [&](const base::Context&, uint32_t, const Host&) {
          // Without a scripted observation the watch reports nothing seen, which the launch
          // records as E_DESKTOP_NOT_OBSERVED.
          return observed < observations.size() ? observations[observed++] : desktopObservation{};
        },
        [&](const base::Context& c, std::chrono::milliseconds d) -> base::Error {
          pauses.push_back(d);
          // The cancel comes before Err() is read, so this same pause already returns the
          // cancellation.
          if (cancelInPause) run.cancel();
          return c.Err();
        },
        host, report);
    run.cancel();
    return e;
  }
};

// No package, no app id and both flags false: only direct starts apply to this host, since the
// registered methods need a verified registration.
Host unregistered() {
  Host h;
  h.Desktop = Desktop{"C:\\Apps\\Codex.exe", "1.0.0", "", "", false, false};
  return h;
}
// A verified registration. The flag decides whether the store alias takes the place of a second
// direct start.
Host registeredHost(bool alias) {
  Host h;
  h.Desktop = Desktop{"C:\\Apps\\Codex.exe", "26.1.2.0", "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0",
                      "OpenAI.Codex_2p2nqsd0c76g0!App", true, alias};
  return h;
}

// Gives "method" for a success and "method CODE" for a failure, so one vector comparison checks
// order, count and outcome. It dereferences Attempts, which must not be null.
std::vector<std::string> attempts(const DesktopLaunchReport& r) {
  std::vector<std::string> out;
  for (const auto& a : *r.Attempts) out.push_back(a.Method + (a.Code.empty() ? "" : " " + a.Code));
  return out;
}

// The fields are pid, window and stable. The flash has a window that did not stay, which leads to
// E_DESKTOP_UNSTABLE; the empty one leads to E_DESKTOP_NOT_OBSERVED.
const desktopObservation kStable{40, true, true};
const desktopObservation kFlash{40, true, false};
const desktopObservation kNothing{0, false, false};

TEST(LaunchDesktop, FirstDirectSucceeds) {
  Script s;
  s.starts["direct"] = {{40, 0, {}}};
  s.observations = {kStable};
  DesktopLaunchReport r;
  // The started and the observed pid are both 40, which is what makes explicit_environment true.
  // The host is registered, yet the report carries no app id because no registered method was
  // needed.
  EXPECT_FALSE(s.Run(base::Context::Background(), registeredHost(true), r));
  EXPECT_EQ(ToJson(r),
            "{\"method\":\"direct\",\"pid\":40,\"process_verified\":true,\"window_observed\":true,"
            "\"explicit_environment\":true,\"registration_refreshed\":false,\"requested_mode\":\"codex\","
            "\"mode_selection_verified\":false,\"attempts\":[{\"method\":\"direct\"}]}");
  // Rediscovery belongs to the path after a failed first start, so a success must not query
  // packages at all.
  EXPECT_EQ(s.rediscovered, 0);
}

TEST(LaunchDesktop, AHandOverIsObservedWithoutTheExplicitEnvironment) {
  Script s;
  // Process 41 is started but the stable window belongs to 40, an instance that did not receive
  // the launch environment. The launch still succeeds with pid 40, and only the explicit
  // environment claim is dropped.
  s.starts["direct"] = {{41, 0, {}}};
  s.observations = {{40, true, true}};
  DesktopLaunchReport r;
  EXPECT_FALSE(s.Run(base::Context::Background(), unregistered(), r));
  EXPECT_EQ(r.PID, 40);
  EXPECT_TRUE(r.ProcessVerified);
  EXPECT_FALSE(r.ExplicitEnvironment);
}

// The attempt lists of whole launches.
TEST(LaunchDesktop, AttemptLists) {
  struct Row {
    std::string name;
    Host host;
    Script script;
    std::vector<std::string> want;
    std::string_view error;  // empty: success
    std::string method;
    bool refreshed;
  };
  // Same registration, other path. This tells a case where the app moved from one where
  // rediscovery found the same executable.
  Desktop moved = *registeredHost(true).Desktop;
  moved.Path = "C:\\Apps\\v2\\Codex.exe";
  std::vector<Row> rows;
  {
    // A failed rediscovery is an attempt of its own and does not stop the second direct start.
    // With no registration there is nothing further to try, and as no window was seen the result
    // is the general launch error.
    Row row{"unregistered: direct twice at most", unregistered(), {}, {}, kErrDesktopLaunch, "", false};
    row.script.starts["direct"] = {{40, 0, {}}, {41, 0, {}}};
    row.script.observations = {kNothing, kNothing};
    row.script.rediscovery = base::NewError("E_HELPER_ENV: x");
    row.want = {"direct E_DESKTOP_NOT_OBSERVED", "rediscovery E_DESKTOP_REDISCOVERY", "direct E_DESKTOP_NOT_OBSERVED"};
    rows.push_back(std::move(row));
  }
  {
    // A successful rediscovery adds no attempt, so the list holds just the two starts. After the
    // second unstable window app-activation is not tried, and the error names the instability
    // instead of the general failure.
    Row row{"two unstable attempts stop the registered methods", registeredHost(true), {}, {}, kErrDesktopUnstable,
            "", true};
    row.script.starts["direct"] = {{40, 0, {}}};
    row.script.starts["store-alias"] = {{40, 0, {}}};
    row.script.observations = {kFlash, kFlash};
    row.want = {"direct E_DESKTOP_UNSTABLE", "store-alias E_DESKTOP_UNSTABLE"};
    rows.push_back(std::move(row));
  }
  {
    // A direct start that creates no process may be repeated when there is no alias. The later
    // methods return pid 0 without an error, so they are still watched: the three observations
    // belong to the second direct, codex-protocol and apps-folder.
    Row row{"registered without alias: every method, apps-folder last", registeredHost(false), {}, {}, "",
            "apps-folder", true};
    row.script.starts["direct"] = {{0, 2, base::NewError("E_X: no file")}, {40, 0, {}}};
    row.script.starts["app-activation"] = {{0, 0x80040154, base::NewError("E_ACTIVATION_REJECTED: x")}};
    row.script.starts["codex-protocol"] = {{0, 0, {}}};
    row.script.starts["apps-folder"] = {{0, 0, {}}};
    row.script.observations = {kNothing, kNothing, kStable};
    row.want = {"direct E_DESKTOP_START", "direct E_DESKTOP_NOT_OBSERVED", "app-activation E_DESKTOP_START",
                "codex-protocol E_DESKTOP_NOT_OBSERVED", "apps-folder"};
    rows.push_back(std::move(row));
  }
  {
    // A single unstable window does not stop the launch, and the alias failing to start does not
    // count as a second one. The registered methods therefore still run.
    Row row{"registered with alias, first direct unstable: no second direct", registeredHost(true), {}, {}, "",
            "app-activation", true};
    row.script.starts["direct"] = {{40, 0, {}}};
    row.script.starts["store-alias"] = {{0, 5, base::NewError("E_DESKTOP_ALIAS: x")}};
    row.script.starts["app-activation"] = {{44, 0, {}}};
    row.script.observations = {kFlash, {44, true, true}};
    row.want = {"direct E_DESKTOP_UNSTABLE", "store-alias E_DESKTOP_START", "app-activation"};
    rows.push_back(std::move(row));
  }
  {
    Row row{"registered with alias: the alias instead of a second direct", registeredHost(true), {}, {}, "",
            "store-alias", true};
    row.script.starts["direct"] = {{40, 0, {}}};
    row.script.starts["store-alias"] = {{42, 0, {}}};
    row.script.observations = {kNothing, {42, true, true}};
    row.want = {"direct E_DESKTOP_NOT_OBSERVED", "store-alias"};
    rows.push_back(std::move(row));
  }
  {
    // The new path is a different executable, so it gets a direct start although an alias exists
    // and the old path was unstable. With an unchanged path the alias would have been next, as in
    // the cases above.
    Row row{"a moved executable is started directly again", registeredHost(true), {}, {}, "", "direct", true};
    row.script.refreshed = moved;
    row.script.starts["direct"] = {{40, 0, {}}, {43, 0, {}}};
    row.script.observations = {kFlash, {43, true, true}};
    row.want = {"direct E_DESKTOP_UNSTABLE", "direct"};
    rows.push_back(std::move(row));
  }
  {
    // Success without a Desktop is treated as a failed rediscovery, and the original host is used
    // again. Of the three starts only the last two are unstable, because an unseen window does not
    // count, so the launch ends after app-activation and before codex-protocol.
    Row row{"rediscovery without a Desktop keeps the discovered one", registeredHost(false), {}, {}, kErrDesktopUnstable,
            "", false};
    row.script.clearDesktop = true;
    row.script.starts["direct"] = {{40, 0, {}}, {41, 0, {}}};
    row.script.starts["app-activation"] = {{42, 0, {}}};
    row.script.observations = {kNothing, kFlash, kFlash};
    row.want = {"direct E_DESKTOP_NOT_OBSERVED", "rediscovery E_DESKTOP_REDISCOVERY", "direct E_DESKTOP_UNSTABLE",
                "app-activation E_DESKTOP_UNSTABLE"};
    rows.push_back(std::move(row));
  }
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Travels inside the context and gathers the failure records of this one run.
    auto collector = std::make_shared<fault::Collector>();
    DesktopLaunchReport r;
    const Host& host = row.host;
    const base::Error e = row.script.Run(fault::WithCollector(base::Context::Background(), collector), host, r);
    EXPECT_EQ(attempts(r), row.want);
    EXPECT_EQ(e.Text(), row.error);
    EXPECT_EQ(r.Method, row.method);
    EXPECT_EQ(r.ProcessVerified, row.error.empty());
    // A failed launch and a success through apps-folder leave the requested mode empty; the other
    // methods report "codex".
    EXPECT_EQ(r.RequestedMode, row.method.empty() || row.method == "apps-folder" ? "" : "codex");
    const bool isRegistered = host.Desktop->RegistrationVerified;
    // Set once the registered methods are reached.
    EXPECT_EQ(r.AppUserModelID, isRegistered && r.Method != "direct" ? host.Desktop->AppUserModelID : "");
    EXPECT_EQ(r.RegistrationRefreshed, row.refreshed);
    // Every failed start and a failed rediscovery are failure records.
    std::vector<std::string> labels;
    for (const auto& d : collector->Details()) labels.push_back(d.operation);
    std::vector<std::string> want;
    // Derived from the attempts in order. Unseen and unstable windows are outcomes of a start that
    // worked, so they add no failure record.
    for (const auto& a : *r.Attempts) {
      if (a.Code == kCodeDesktopStart) want.push_back("desktop-launch." + a.Method);
      if (a.Code == kCodeDesktopRediscovery) want.push_back("desktop-launch.rediscovery");
    }
    EXPECT_EQ(labels, want);
  }
}

TEST(LaunchDesktop, WindowsCodesOfFailedStarts) {
  Script s;
  // Both starts fail, so nothing is watched. The first carries code 2 and the second none, which
  // must come out as 0 and not as the earlier value.
  s.starts["direct"] = {{0, 2, base::NewError("x")}, {0, 0, base::NewError("y")}};
  s.rediscovery = base::NewError("E_HELPER_ENV: x");
  DesktopLaunchReport r;
  EXPECT_EQ(s.Run(base::Context::Background(), unregistered(), r).Text(), kErrDesktopLaunch);
  // Index 1 is the failed rediscovery, so the two direct starts are at 0 and 2.
  ASSERT_EQ(r.Attempts->size(), 3u);
  EXPECT_EQ((*r.Attempts)[0].NativeError, 2u);
  EXPECT_EQ((*r.Attempts)[2].NativeError, 0u);
  // Exactly one pause separates the two starts, and it happens even though rediscovery failed.
  EXPECT_EQ(s.pauses, std::vector<std::chrono::milliseconds>{kRediscoveryPause});
}

TEST(LaunchDesktop, RefusalsBeforeAnythingStarts) {
  {
    Script s;
    DesktopLaunchReport r;
    EXPECT_EQ(s.Run(base::Context::Background(), unregistered(), r, {"OPENAI_API_KEY=k"}).Text(),
              kErrLaunchEnvDuplicate);
    EXPECT_TRUE(s.started.empty());
    // The list exists but is empty, so JSON shows [] here; null is kept for a refusal that comes
    // before the launch itself.
    ASSERT_TRUE(r.Attempts.has_value());
    EXPECT_NE(ToJson(r).find("\"attempts\":[]"), std::string::npos);
  }
  {
    Script s;
    DesktopLaunchReport r;
    EXPECT_EQ(s.Run(base::Context::Background(), Host{}, r).Text(), kErrDesktopMissing);
    EXPECT_TRUE(s.started.empty());
  }
  {
    auto ended = base::WithCancel(base::Context::Background());
    ended.cancel();
    Script s;
    DesktopLaunchReport r;
    EXPECT_TRUE(base::Is(s.Run(ended.ctx, unregistered(), r), base::ErrCanceled()));
    EXPECT_TRUE(s.started.empty());
  }
  {
    // A scope failure leaves the attempts null.
    DesktopLaunchReport r;
    // A leftover value proves that the report is reset even when the scope check refuses.
    r.Method = "old";
    const base::Error e = LaunchDesktopMeasured(base::Context::Background(), kGoodEnv, unregistered(), r);
    EXPECT_EQ(base::ErrorCode(e.Text()), "E_PROCESS_SCOPE");
    EXPECT_FALSE(r.Attempts.has_value());
    EXPECT_NE(ToJson(r).find("\"attempts\":null"), std::string::npos);
    EXPECT_EQ(ToJson(r).find("old"), std::string::npos);
  }
}

TEST(LaunchDesktop, AnEndedContextStopsWithItsErrorAndKeepsTheReport) {
  // The order is direct, failed rediscovery, pause. Cancelling in the pause must keep both
  // attempts already recorded, start nothing more, and return the cancellation instead of a
  // desktop error.
  Script s;
  s.cancelInPause = true;
  s.starts["direct"] = {{40, 0, {}}};
  s.observations = {kFlash};
  s.rediscovery = base::NewError("E_HELPER_ENV: x");
  DesktopLaunchReport r;
  EXPECT_TRUE(base::Is(s.Run(base::Context::Background(), registeredHost(false), r), base::ErrCanceled()));
  EXPECT_EQ(attempts(r), (std::vector<std::string>{"direct E_DESKTOP_UNSTABLE", "rediscovery E_DESKTOP_REDISCOVERY"}));
  EXPECT_EQ(s.started.size(), 1u);
}

// ---- the watch ----

Host watchHost() {
  Host h;
  h.Desktop = Desktop{testutil::Rel("C:\\Apps\\Codex.exe"), "1", "", "", false, false};
  h.ownerSID = "S-1-5-21-1";
  h.SessionID = 1;
  return h;
}
// Matches watchHost() in image, owner and session, so a test can spoil one field at a time. A
// creation time of 0 makes the process unqualified.
processInfo app(uint32_t pid, uint64_t created = 100) {
  processInfo p;
  p.PID = pid;
  p.SessionID = 1;
  p.Name = "Codex.exe";
  p.Image = testutil::Rel("C:\\Apps\\Codex.exe");
  p.OwnerSID = "S-1-5-21-1";
  p.Created = created;
  return p;
}

TEST(SelectDesktopWindow, OnlyTheAppOfTheUserAndSession) {
  // Accepts any window, so the identity checks alone decide the results that use it.
  const auto yes = [](const Host&, const processInfo&) { return true; };
  const Host h = watchHost();
  processInfo other_user = app(5), other_session = app(6), other_image = app(7), uninspected = app(8),
              no_time = app(9, 0);
  other_user.OwnerSID = "S-1-5-21-2";
  other_session.SessionID = 2;
  // The file name is still Codex.exe; only the folder differs, so matching by name would wrongly
  // accept it.
  other_image.Image = testutil::Rel("C:\\Apps\\Other\\Codex.exe");
  uninspected.InspectError = true;
  const std::vector<processInfo> strangers = {other_user, other_session, other_image, uninspected, no_time};
  // Pid 5 is preferred yet belongs to another user: having been started does not excuse a process
  // from the checks.
  EXPECT_EQ(selectDesktopWindow(strangers, 5, yes, h).PID, 0u);

  std::vector<processInfo> list = strangers;
  // Added out of order, so the lowest id cannot be found by simply taking the first match.
  list.push_back(app(30));
  list.push_back(app(20));
  list.push_back(app(25));
  EXPECT_EQ(selectDesktopWindow(list, 25, yes, h).PID, 25u) << "the started one";
  EXPECT_EQ(selectDesktopWindow(list, 99, yes, h).PID, 20u) << "else the lowest";
  // The preferred 25 and the lower 20 both fail verification, and the choice falls through to 30.
  EXPECT_EQ(selectDesktopWindow(list, 25, [](const Host&, const processInfo& p) { return p.PID == 30; }, h).PID,
            30u)
      << "only verified windows";
  EXPECT_EQ(selectDesktopWindow(list, 20, yes, Host{}).PID, 0u) << "no Desktop";
}

// A fake system for the watch: a clock moved by the pauses, and the window
// of pid 40 visible from `from` until `until`, its process gone after that.
struct Watch {
  std::chrono::steady_clock::time_point t0{};
  std::chrono::milliseconds now{0};
  // The window is visible from the first time inclusive to the second exclusive; by default from
  // the start until long after the watch limit.
  std::chrono::milliseconds from{0}, until{std::chrono::hours(1)};
  bool hidden = false;
  // When false, the process stays in the snapshot after its window has gone.
  bool exitsWithWindow = true;
  // Zero-based snapshot numbers; with a poll each 200 ms, number n falls at n * 200 ms.
  std::set<int> failingPolls;
  int polls = 0;

  // The callbacks hold this object's address, so it must stay in place and outlive the returned
  // operations.
  observeOps Ops() {
    observeOps ops;
    ops.snapshot = [this](uint32_t) -> base::Result<std::vector<processInfo>> {
      if (failingPolls.contains(polls++)) return base::Fail("E_PROCESS_ENUM: x");
      if (now >= until && exitsWithWindow) return std::vector<processInfo>{};
      return std::vector<processInfo>{app(40)};
    };
    ops.verify = [this](const Host&, const processInfo&) { return !hidden && now >= from && now < until; };
    ops.exited = [this](uint32_t) { return exitsWithWindow && now >= until; };
    ops.pause = [this](const base::Context&, std::chrono::milliseconds d) {
      // The only place where time advances, so the elapsed time follows from the pauses alone.
      now += d;
      return base::Error();
    };
    ops.now = [this] { return t0 + now; };
    return ops;
  }
};

TEST(ObserveDesktop, StableUnstableHiddenAndLost) {
  struct Row {
    std::string name;
    Watch w;
    desktopObservation want;
  };
  std::vector<Row> rows;
  rows.push_back({"appears after 1 s, still there 3 s later", {}, {40, true, true}});
  rows.back().w.from = 1s;
  rows.push_back({"closes after 2 s with its process", {}, {40, true, false}});
  rows.back().w.until = 2s;
  rows.push_back({"hidden: never counted", {}, {0, false, false}});
  rows.back().w.hidden = true;
  rows.push_back({"window gone, process left: seen, not stable", {}, {40, true, false}});
  rows.back().w.until = 2s;
  rows.back().w.exitsWithWindow = false;
  // Poll 10 fails at 2 s, the next good one is at 2.2 s, and stability is reached at 5.2 s.
  // Carrying the count across the gap would end the watch at 3 s, without proof that the window
  // stayed.
  rows.push_back({"an inventory failure starts the count again", {}, {40, true, true}});
  rows.back().w.failingPolls = {10};  // at 2 s
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const desktopObservation got = observeDesktopWith(base::Context::Background(), 40, watchHost(), row.w.Ops(), 3s);
    EXPECT_EQ(got.pid, row.want.pid);
    EXPECT_EQ(got.window, row.want.window);
    EXPECT_EQ(got.stable, row.want.stable);
    if (row.want.stable) {
      // The window must be held for the full 3 s and reported at the first poll after that. For a
      // window first seen at 1 s, the clock must stop from 4 s up to, but not including, 4.2 s.
      const auto first = row.name.starts_with("an inventory") ? 2200ms : row.w.from;
      EXPECT_GE(row.w.now, first + 3s);
      EXPECT_LT(row.w.now, first + 3s + kObservePoll);
    } else {
      EXPECT_LE(row.w.now, kObserveLimit);
    }
  }
}

// ---- starting ----

TEST(DesktopStart, TheExecutableMustBeKnownAndNative) {
  testutil::Package pkg;
  Host good = pkg.RegisteredHost();
  // The set has to exist before the executable is added to it; the start accepts only an image
  // recorded there.
  good.knownImages.emplace();
  addKnown(good, good.Desktop->Path);
  ASSERT_TRUE(desktopStartBlock(kGoodEnv, good)) << "the fixture";

  Host unknown = good;
  unknown.knownImages.reset();
  Host relative = good;
  relative.Profile = "profile";
  Host notNative = good;
  // The Host is a copy but the file on disk is shared, so the successful fixture check has to come
  // before this write.
  safeio::testfs::WriteFile(notNative.Desktop->Path, "not an image");
  for (const Host* h : {&unknown, &relative, &notNative}) {
    auto block = desktopStartBlock(kGoodEnv, *h);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().Text(), kErrDesktopMissingBare);
  }
  EXPECT_EQ(desktopStartBlock(kGoodEnv, Host{}).error().Text(), kErrDesktopMissingBare);
  // The same refusal must surface unchanged through process creation and through the method
  // dispatcher, where it arrives with pid 0.
  auto started = createDesktopProcess(kGoodEnv, false, notNative);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), kErrDesktopMissingBare);
  const desktopStart viaMethod = startDesktopMethod(base::Context::Background(), kGoodEnv, "direct", notNative);
  EXPECT_EQ(viaMethod.error.Text(), kErrDesktopMissingBare);
  EXPECT_EQ(viaMethod.pid, 0u);
}

TEST(DesktopStoreAlias, RegistrationFolderAndFile) {
  testutil::Package pkg;
  Host h = pkg.RegisteredHost();
  // The alias needs this flag, a verified registration and an absolute LocalAppData together.
  h.Desktop->storeAlias = true;
  h.LocalAppData = pkg.dir / "Local";
  // The folder is named by the part of the app id before "!": "OpenAI.Codex_2p2nqsd0c76g0!App"
  // gives "OpenAI.Codex_2p2nqsd0c76g0".
  const std::string folder =
      np::Join(h.LocalAppData, testutil::Rel("Microsoft\\WindowsApps\\OpenAI.Codex_2p2nqsd0c76g0"));

  struct Row {
    std::string name;
    std::function<void(Host&)> change;
  };
  // The alias folder does not exist yet, so getting as far as the file would give a system error.
  // Receiving kErrDesktopAlias shows that the registration was refused first. The family must also
  // agree with the full package name in both its name and its publisher part.
  const std::vector<Row> refusals = {
      {"not verified", [](Host& x) { x.Desktop->RegistrationVerified = false; }},
      {"no alias flag", [](Host& x) { x.Desktop->storeAlias = false; }},
      {"relative LocalAppData", [](Host& x) { x.LocalAppData = "Local"; }},
      {"no bang", [](Host& x) { x.Desktop->AppUserModelID = "OpenAI.Codex_2p2nqsd0c76g0"; }},
      {"another family", [](Host& x) { x.Desktop->AppUserModelID = "OpenAI.Codex_aaaaaaaaaaaaa!App"; }},
      {"empty family", [](Host& x) { x.Desktop->AppUserModelID = "!App"; }},
      {"another package", [](Host& x) { x.Desktop->Package = "Other_26.1.2.0_x64__2p2nqsd0c76g0"; }},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.name);
    Host x = h;
    row.change(x);
    auto alias = desktopStoreAlias(x);
    ASSERT_FALSE(alias);
    EXPECT_EQ(alias.error().Text(), kErrDesktopAlias);
  }

  auto path = desktopStoreAliasPath(h);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, np::Join(folder, "chatgpt-desktop.exe"));
  // A missing alias is the system's own error.
  auto missing = desktopStoreAlias(h);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::SystemErrorCode(missing.error()).has_value()) << missing.error().Text();
  // An ordinary file is no app execution link.
  fs::create_directories(safeio::testfs::FsPath(folder));
  safeio::testfs::WriteFile(*path, testutil::Console());
  auto plain = desktopStoreAlias(h);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), kErrDesktopAlias);
  // The store-alias start refuses it too, before creating anything.
  h.knownImages.emplace();
  // A known executable and an absolute profile get the start past its first checks; otherwise it
  // would fail with the missing-desktop error and never reach the alias.
  addKnown(h, h.Desktop->Path);
  h.Profile = pkg.dir.path();
  const desktopStart started = startDesktopMethod(base::Context::Background(), kGoodEnv, "store-alias", h);
  EXPECT_EQ(started.error.Text(), kErrDesktopAlias);
}

TEST(RefreshLaunchPackage, TheGreatestVerifiedVersion) {
  testutil::Package older, newer;
  packageRecord newRecord = newer.record;
  Host h;
  // Present from the start so the last check can see that the chosen executable was added.
  h.knownImages.emplace();
  // Only the first package's manifest reads; the second record points at a gone folder.
  packageRecord gone = older.record;
  gone.InstallLocation = older.dir / "gone";
  // The highest version by far, so it would win if versions were compared before the package was
  // verified.
  gone.Version = "99.0.0.0";
  EXPECT_EQ(refreshLaunchPackageFrom({gone}, h).Text(), kErrDesktopRediscoveryBare);
  EXPECT_FALSE(h.Desktop.has_value());

  // The package itself is intact; losing the current user's registration is enough to rule it out.
  packageRecord unverified = older.record;
  unverified.currentUserRegistration = false;
  EXPECT_EQ(refreshLaunchPackageFrom({unverified}, h).Text(), kErrDesktopRediscoveryBare);

  EXPECT_FALSE(refreshLaunchPackageFrom({gone, older.record, newRecord}, h));
  ASSERT_TRUE(h.Desktop.has_value());
  EXPECT_EQ(h.Desktop->Path, older.RegisteredHost().Desktop->Path) << "equal versions: the first stays";
  // The refreshed executable must be recorded as known, or the start that follows would refuse it.
  EXPECT_TRUE(h.knownImages->contains(normalizeImage(h.Desktop->Path)));
}

}  // namespace
}  // namespace vq::platform
