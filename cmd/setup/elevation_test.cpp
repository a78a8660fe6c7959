/*
 * Checks how an elevated setup process hands its run to an unelevated copy of itself, using a fake
 * system instead of real tokens. World holds the state a case can alter, and services() turns it
 * into callbacks that read that state and record launches, helper runs, events and token
 * lifetimes. A case changes the World, calls the code under test through those callbacks, then
 * compares the result and the records. The table tests build a new World per row, so no events or
 * counters carry over. Each World must outlive its services and tokens, which keep a pointer to
 * it.
 */
#include "cmd/setup/elevation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/setup/texts.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {
namespace {

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

// One successful createAdminUserProcess call. The strings are copied, since the callback receives
// some of them as views.
struct Launch {
  std::string token, exe, dir;
  std::vector<std::string> args, env;
};

// A system of named tokens: "process", "shell" and "linked".
struct World {
  // The defaults describe the usual split case: an elevated process whose shell and linked token
  // have the same account and session but are not elevated. Setups change only what their case
  // needs.
  adminIdentity current{"S-1-5-21-1", 1, true};
  base::Error currentError;
  bool defaultType = false;
  std::optional<adminIdentity> shell = adminIdentity{"S-1-5-21-1", 1, false};
  base::Error shellError;
  adminIdentity linked{"S-1-5-21-1", 1, false};
  base::Error linkedError;
  // Looked up with operator[], so a token without an entry yields an empty error, and its launch
  // succeeds.
  std::map<std::string, base::Error> launchError;  // by token
  std::map<std::string, std::string> profile{{"shell", "C:\\Users\\ana"}, {"linked", "C:\\Users\\ana"}};
  std::vector<std::string> environment{"PATH=C:\\Windows", "CODEX_HOME=C:\\Codex"};
  base::Error helperError;
  bool helperConfirms = true;  // the copy from the shell creates its event

  std::vector<Launch> launched;
  std::vector<base::Command> helperRuns;
  std::set<std::string> events;
  // Counts identity reads of every token, including those that end in an error.
  int tokenReads = 0;
  // Raised by the token constructor and destructor. Equal values at the end of a case show that no
  // token leaked.
  int opened = 0, closed = 0;
  int ids = 0;

  // Stands in for a system token. The destructor writes to the World, so a token must be destroyed
  // before its World is.
  struct token final : adminToken {
    token(std::string n, World* w) : name(std::move(n)), world(w) { ++world->opened; }
    ~token() override { ++world->closed; }
    std::string name;
    World* world;
  };
  adminTokenPtr make(std::string name) { return std::make_unique<token>(std::move(name), this); }
  // The reference form of dynamic_cast throws std::bad_cast if a token of another type is passed.
  static const std::string& nameOf(const adminToken& t) { return dynamic_cast<const token&>(t).name; }

  // The callbacks capture this and read the fields when called, so a change made to the World
  // after services() still takes effect.
  tokenServices services() {
    tokenServices s;
    s.processToken = [this]() -> base::Result<adminTokenPtr> { return make("process"); };
    s.readAdminIdentity = [this](const adminToken& t) -> base::Result<adminIdentity> {
      ++tokenReads;
      const std::string& n = nameOf(t);
      if (n == "process") return currentError ? base::Result<adminIdentity>(base::Fail(currentError)) : current;
      // Dereferences the optional, so a "shell" token may be read only while shell holds a value.
      if (n == "shell") return *shell;
      return linked;
    };
    s.defaultElevationType = [this](const adminToken&) { return defaultType; };
    s.shellAdminToken = [this]() -> base::Result<std::optional<shellAdmin>> {
      // The error wins over a missing shell, which keeps three outcomes apart: unreadable, absent
      // and present.
      if (shellError) return base::Fail(shellError);
      if (!shell) return std::nullopt;
      return shellAdmin{make("shell"), *shell};
    };
    s.linkedToken = [this](const adminToken&) -> base::Result<adminTokenPtr> {
      if (linkedError) return base::Fail(linkedError);
      return make("linked");
    };
    s.profileFolder = [this](const adminToken& t) -> base::Result<std::string> { return profile[nameOf(t)]; };
    s.defaultEnvironment = [this](const adminToken& t) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"USERPROFILE=" + profile[nameOf(t)]};
    };
    s.createAdminUserProcess = [this](const adminToken& t, std::string_view exe, const std::vector<std::string>& args,
                                      std::string_view dir, const std::vector<std::string>& env) {
      // A refused launch returns before the push_back, so launched lists successes only.
      if (base::Error err = launchError[nameOf(t)]) return err;
      launched.push_back({nameOf(t), std::string(exe), std::string(dir), args, env});
      return base::Error();
    };
    s.ownExecutable = []() -> base::Result<std::string> { return std::string("C:\\Baixados\\veltrasquimore.exe"); };
    s.environment = [this] { return environment; };
    s.systemFolder = []() -> base::Result<std::string> { return std::string("C:\\Windows\\System32"); };
    s.runShellHelper = [this](const base::Context&, base::Command cmd) {
      helperRuns.push_back(cmd);
      // Plays the part of the relaunched copy, which would create the event itself. The name ends
      // in kID because newHandoffID always hands out that value, and this is the event the waiting
      // side looks for.
      if (!helperError && helperConfirms) events.insert("Local\\Veltrasquimore-Ready-" + std::string(kID));
      return helperError;
    };
    s.eventExists = [this](const std::string& name) { return events.contains(name); };
    // Works on the same set as eventExists and the helper, so a name that is already present is
    // rejected as a duplicate.
    s.createReadyEvent = [this](const std::string& name) {
      return events.insert(name).second ? base::Error() : base::NewError("CreateEventW: já existe");
    };
    // The comma operator counts the call and then returns the fixed id, which makes the marker
    // argument and the event name predictable.
    s.newHandoffID = [this]() -> base::Result<std::string> { return ++ids, std::string(kID); };
    // A short wait, so the case in which no confirmation arrives ends quickly. Polling every 20 ms
    // leaves room for about ten checks.
    s.confirmWait = std::chrono::milliseconds(200);
    s.confirmPoll = std::chrono::milliseconds(20);
    return s;
  }
};

Options interactive() { return Options{}; }

// The second argument contains a space, so the Explorer path has to quote it.
const std::vector<std::string> kArgs{"--details", "--model=gpt 6"};

// What a relaunched copy must receive: the original arguments in their order, then the marker as
// the last one.
std::vector<std::string> marked() {
  std::vector<std::string> a = kArgs;
  a.push_back("--user-handoff=" + std::string(kID));
  return a;
}

// Walks through the decisions of restartUnelevated: when it leaves the run in place, when it
// refuses, and which token it launches with. A result of true means a copy was started, and false
// means this process goes on.
TEST(RestartUnelevated, Ladder) {
  struct Row {
    std::string name;
    std::function<void(World&, Options&)> setup;
    bool relaunched;
    std::string error;  // the text's start; empty: no error
    // Names of the tokens whose launch succeeded, in call order. A launch that was tried and
    // failed does not appear.
    std::vector<std::string> launchedBy;
  };
  // One row's setup captures this by reference, so it has to outlive the loop over the rows.
  const base::Error denied = base::NewError("acesso negado");
  const std::vector<Row> rows = {
      {"not elevated: nothing happens", [](World& w, Options&) { w.current.Elevated = false; }, false, "", {}},
      {"sandbox is never relaunched", [](World&, Options& o) { o.sandbox = "C:\\sb"; }, false, "", {}},
      {"diagnosis is never relaunched", [](World&, Options& o) { o.diagnose = true; }, false, "", {}},
      {"elevated json", [](World&, Options& o) { o.json = true; }, false, std::string(text::kErrElevatedAutomation), {}},
      {"elevated key-stdin", [](World&, Options& o) { o.keyStdin = true; }, false,
       std::string(text::kErrElevatedAutomation), {}},
      {"elevated non-interactive", [](World&, Options& o) { o.nonInteractive = true; }, false,
       std::string(text::kErrElevatedAutomation), {}},
      {"shell of another account", [](World& w, Options&) { w.shell->SID = "S-1-5-21-2"; }, false,
       std::string(text::kErrAdminAccount), {}},
      {"shell of another session", [](World& w, Options&) { w.shell->Session = 2; }, false,
       std::string(text::kErrAdminAccount), {}},
      {"unsplit elevated desktop runs in place",
       [](World& w, Options&) {
         // Both settings are needed to stay in place. With only the shell elevated, as in the next
         // row, the token counts as split and the linked token is used.
         w.defaultType = true;
         w.shell->Elevated = true;
       },
       false, "", {}},
      {"elevated shell with a split token: the linked token", [](World& w, Options&) { w.shell->Elevated = true; },
       true, "", {"linked"}},
      {"the shell's token first", [](World&, Options&) {}, true, "", {"shell"}},
      {"a fails, b works", [&](World& w, Options&) { w.launchError["shell"] = denied; }, true, "", {"linked"}},
      {"no shell window: the linked token", [](World& w, Options&) { w.shell.reset(); }, true, "", {"linked"}},
      {"an elevated linked token is no target",
       [](World& w, Options&) {
         // Without a shell there is no shell token, and the Explorer way is refused too. The
         // linked token is all that remains, and an elevated one is not accepted.
         w.shell.reset();
         w.linked.Elevated = true;
       },
       false, "E_ADMIN_RELAUNCH", {}},
      {"the current token cannot be read", [](World& w, Options&) { w.currentError = base::NewError("negado"); },
       false, "E_ADMIN_CHECK: negado", {}},
      {"the shell's token cannot be read", [](World& w, Options&) { w.shellError = base::NewError("negado"); }, false,
       "E_ADMIN_SESSION: negado", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    Options o = interactive();
    row.setup(w, o);
    const tokenServices s = w.services();
    auto r = restartUnelevated(s, o, kArgs);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, row.relaunched);
    } else {
      ASSERT_FALSE(r);
      // Compares only the start, because a relaunch error goes on with the causes of the failed
      // attempts.
      EXPECT_TRUE(r.error().Text().starts_with(row.error)) << r.error().Text();
    }
    std::vector<std::string> by;
    for (const Launch& l : w.launched) {
      by.push_back(l.token);
      EXPECT_EQ(l.args, marked()) << "every relaunched copy carries the marker";
      EXPECT_EQ(l.exe, "C:\\Baixados\\veltrasquimore.exe");
      EXPECT_EQ(l.dir, "C:\\Users\\ana");
    }
    EXPECT_EQ(by, row.launchedBy);
    EXPECT_TRUE(w.events.empty()) << "only a relaunched copy creates an event";
    EXPECT_EQ(w.opened, w.closed) << "every token is closed";
  }
}

// The sandbox option is settled before any identity is read. World would report an elevated
// process, but tokenReads stays at 0.
TEST(RestartUnelevated, AutomationAndSandboxReadNothingFirst) {
  World w;
  Options o;
  o.sandbox = "C:\\sb";
  const tokenServices s = w.services();
  ASSERT_TRUE(restartUnelevated(s, o, kArgs));
  EXPECT_EQ(w.tokenReads, 0);
}

// The letters stand for the shell token (a), the linked token (b) and the Explorer helper (c). The
// error text lists a, c, b, although b is tried before c: in the Ladder row where a fails and b
// works, no helper creates an event.
TEST(RestartUnelevated, AllAttemptsFailInTheOrderACB) {
  World w;
  w.launchError["shell"] = base::NewError("falha a");
  // Fails while the linked token is being fetched, so that attempt ends before any launch with it.
  w.linkedError = base::NewError("falha b");
  w.helperError = base::NewError("falha c");
  const tokenServices s = w.services();
  auto r = restartUnelevated(s, interactive(), kArgs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string(text::kErrAdminRelaunch) + ": falha a\nfalha c\nfalha b");
  // The error code must sit at position 0 of the text shown for the fault.
  EXPECT_EQ(fault::ErrorText(r.error()).find("E_ADMIN_RELAUNCH"), 0u);
  ASSERT_EQ(w.helperRuns.size(), 1u);
  EXPECT_EQ(w.opened, w.closed);
}

// Both direct launches fail, which leaves the helper as the only way. Its default behaviour
// confirms the copy, so the overall result is still true.
TEST(LaunchWithExplorer, RequestAndConfirmation) {
  World w;
  w.launchError["shell"] = base::NewError("falha a");
  w.launchError["linked"] = base::NewError("falha b");
  const tokenServices s = w.services();
  auto r = restartUnelevated(s, interactive(), kArgs);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  ASSERT_EQ(w.helperRuns.size(), 1u);
  const base::Command& cmd = w.helperRuns[0];
  EXPECT_EQ(cmd.path, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(cmd.args.size(), 5u);
  // Four fixed switches come first, and the script text is the single argument after "-Command".
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + 4),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"}));
  // Only the end is compared, so other script text may stand in front of the shared script.
  EXPECT_TRUE(cmd.args[4].ends_with(explorerHandoffScript));
  EXPECT_EQ(cmd.dir, "C:\\Users\\ana");
  EXPECT_EQ(cmd.drain_grace, std::chrono::seconds(1));
  ASSERT_TRUE(cmd.env);
  // The request travels as JSON on standard input and not as part of the script argument, so paths
  // and arguments need no PowerShell quoting.
  ASSERT_TRUE(cmd.stdin_data);
  auto req = base::ParseJson(*cmd.stdin_data);
  ASSERT_TRUE(req) << *cmd.stdin_data;
  // Exactly three members are expected, with "path" first, so adding a field or moving that one
  // fails here.
  ASSERT_EQ(req->members.size(), 3u);
  EXPECT_EQ(req->members[0].first, "path");
  EXPECT_EQ(req->Find("path")->string, "C:\\Baixados\\veltrasquimore.exe");
  // The arguments are joined into one Windows command line. Only "--model=gpt 6" gets quotes,
  // because only it contains a space.
  EXPECT_EQ(req->Find("args")->string, "--details \"--model=gpt 6\" --user-handoff=" + std::string(kID));
  EXPECT_EQ(req->Find("dir")->string, "C:\\Users\\ana");
  EXPECT_EQ(w.opened, w.closed);
}

// Calls launchWithExplorer directly, without the attempts that come before it in the ladder, so
// each refusal text can be compared in full.
TEST(LaunchWithExplorer, Refusals) {
  const adminIdentity current{"S-1-5-21-1", 1, true};
  struct Row {
    std::string name;
    std::function<void(World&)> setup;
    // The identity handed to the call. It is separate from World::shell, which keeps its default
    // in every row.
    std::optional<adminIdentity> shell;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {"no shell", [](World&) {}, std::nullopt, std::string(text::kErrAdminShell)},
           {"elevated shell", [](World&) {}, adminIdentity{"S-1-5-21-1", 1, true}, std::string(text::kErrAdminTarget)},
           {"relative profile", [](World& w) { w.profile["shell"] = "ana"; }, adminIdentity{"S-1-5-21-1", 1, false},
            "E_ADMIN_PROFILE"},
           {"no confirmation in time", [](World& w) { w.helperConfirms = false; },
            adminIdentity{"S-1-5-21-1", 1, false}, std::string(text::kErrAdminHandoffUnconfirmed)},
       }) {
    SCOPED_TRACE(row.name);
    World w;
    row.setup(w);
    const tokenServices s = w.services();
    adminTokenPtr token = w.make("shell");
    // A row without a shell identity passes a null token as well, so the two arguments are present
    // or absent together.
    base::Error err = launchWithExplorer(s, base::Context::Background(), current, row.shell,
                                         row.shell ? token.get() : nullptr, kArgs);
    EXPECT_EQ(err.Text(), row.error);
  }
}

// Covers the receiving side, where the marker option is set. A valid id has 32 hexadecimal digits
// in either case: 31 or 33 digits fail on length, and 30 digits plus "zz" has the right length but
// fails on its characters. An elevated copy is refused even with a valid id.
TEST(UserHandoff, CopyConfirmsOrStops) {
  struct Row {
    std::string id;
    bool elevated;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {std::string(kID), false, ""},
           {"0123456789ABCDEF0123456789ABCDEF", false, ""},
           {std::string(kID), true, std::string(text::kErrAdminHandoffElevated)},
           {std::string(kID.substr(0, 31)), false, std::string(text::kErrAdminHandoffInvalid)},
           {std::string(kID) + "0", false, std::string(text::kErrAdminHandoffInvalid)},
           {std::string(kID.substr(0, 30)) + "zz", false, std::string(text::kErrAdminHandoffInvalid)},
       }) {
    SCOPED_TRACE(row.id);
    World w;
    w.current.Elevated = row.elevated;
    Options o;
    o.userHandoff = row.id;
    const tokenServices s = w.services();
    auto r = restartUnelevated(s, o, kArgs);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(*r) << "the copy goes on with its run";
      // The event name keeps the id exactly as given, so an upper-case id yields an upper-case
      // name.
      EXPECT_EQ(w.events, std::set<std::string>{"Local\\Veltrasquimore-Ready-" + row.id});
      // A second copy with the same live id fails.
      EXPECT_FALSE(restartUnelevated(s, o, kArgs));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), row.error);
      EXPECT_TRUE(w.events.empty());
    }
    // A copy that carries the marker never launches another one, which rules out a chain of
    // relaunches.
    EXPECT_TRUE(w.launched.empty());
  }
}

// The child gets the environment of the target token, and CODEX_HOME is the one variable carried
// over from this process. Its name matches in any case and its value is trimmed, so "  C:\Codex "
// becomes "C:\Codex". A drive or UNC path is kept, while a relative or empty value is dropped.
TEST(LaunchAsInteractiveUser, EnvironmentAndProfile) {
  const adminIdentity current{"S-1-5-21-1", 1, true};
  struct Row {
    std::string home;
    std::vector<std::string> env;  // expected child environment
  };
  for (const Row& row : std::vector<Row>{
           {"CODEX_HOME=  C:\\Codex ", {"USERPROFILE=C:\\Users\\ana", "CODEX_HOME=C:\\Codex"}},
           {"codex_home=\\\\srv\\c", {"USERPROFILE=C:\\Users\\ana", "CODEX_HOME=\\\\srv\\c"}},
           {"CODEX_HOME=Codex", {"USERPROFILE=C:\\Users\\ana"}},
           {"CODEX_HOME=", {"USERPROFILE=C:\\Users\\ana"}},
       }) {
    SCOPED_TRACE(row.home);
    World w;
    // PATH is present so that the exact comparison below fails if this process's variables are
    // passed on.
    w.environment = {"PATH=C:\\x", row.home};
    const tokenServices s = w.services();
    adminTokenPtr token = w.make("linked");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the launch
    // succeeded.
    ASSERT_FALSE(launchAsInteractiveUser(s, current, std::nullopt, *token, kArgs));
    ASSERT_EQ(w.launched.size(), 1u);
    EXPECT_EQ(w.launched[0].env, row.env) << "the token's environment, not this process's";
    // The arguments arrive unchanged: the handoff marker is added before this function is called,
    // not in it.
    EXPECT_EQ(w.launched[0].args, kArgs);
  }
  World w;
  w.profile["linked"] = "Users\\ana";
  const tokenServices s = w.services();
  adminTokenPtr token = w.make("linked");
  EXPECT_EQ(launchAsInteractiveUser(s, current, std::nullopt, *token, kArgs).Text(),
            "E_ADMIN_PROFILE: " + std::string(text::kAdminProfileMissing));
  // The profile is still relative at this point, yet the answer is now the target error, so the
  // identity is validated before the profile.
  w.linked.SID = "S-1-5-21-9";
  EXPECT_EQ(launchAsInteractiveUser(s, current, std::nullopt, *token, kArgs).Text(), text::kErrAdminTarget);
  EXPECT_TRUE(w.launched.empty());
}

// A target passes if it is not elevated and has the current process's session and non-empty SID. A
// shell, if given, must match in SID and session too, but it may be elevated, as the second row
// shows.
TEST(ValidateAdminTarget, Table) {
  const adminIdentity cur{"S-1-5-21-1", 1, true};
  struct Row {
    adminIdentity current, target;
    std::optional<adminIdentity> shell;
    std::string_view error;
  };
  for (const Row& row : std::vector<Row>{
           {cur, {"S-1-5-21-1", 1, false}, std::nullopt, ""},
           {cur, {"S-1-5-21-1", 1, false}, adminIdentity{"S-1-5-21-1", 1, true}, ""},
           {cur, {"S-1-5-21-1", 1, true}, std::nullopt, text::kErrAdminTarget},
           {cur, {"S-1-5-21-1", 2, false}, std::nullopt, text::kErrAdminTarget},
           {cur, {"S-1-5-21-2", 1, false}, std::nullopt, text::kErrAdminTarget},
           {{"", 1, true}, {"", 1, false}, std::nullopt, text::kErrAdminTarget},
           {cur, {"S-1-5-21-1", 1, false}, adminIdentity{"S-1-5-21-2", 1, false}, text::kErrAdminAccount},
           {cur, {"S-1-5-21-1", 1, false}, adminIdentity{"S-1-5-21-1", 3, false}, text::kErrAdminAccount},
       }) {
    EXPECT_EQ(validateAdminTarget(row.current, row.target, row.shell).Text(), row.error)
        << row.target.SID << " " << row.target.Session;
  }
}

// The first call meets every condition, and each later call breaks one. Session 0 and an empty SID
// are refused even though both identities agree on them, so equality alone is not enough.
TEST(NativeUnsplitDesktop, AllMustHold) {
  const adminIdentity cur{"S-1-5-21-1", 1, true};
  const adminIdentity shell{"S-1-5-21-1", 1, true};
  EXPECT_TRUE(nativeUnsplitDesktop(true, cur, shell));
  EXPECT_FALSE(nativeUnsplitDesktop(false, cur, shell));
  EXPECT_FALSE(nativeUnsplitDesktop(true, cur, std::nullopt));
  EXPECT_FALSE(nativeUnsplitDesktop(true, {"S-1-5-21-1", 0, true}, adminIdentity{"S-1-5-21-1", 0, true}));
  EXPECT_FALSE(nativeUnsplitDesktop(true, {"", 1, true}, adminIdentity{"", 1, true}));
  EXPECT_FALSE(nativeUnsplitDesktop(true, {"S-1-5-21-1", 1, false}, adminIdentity{"S-1-5-21-1", 1, false}));
  EXPECT_FALSE(nativeUnsplitDesktop(true, cur, adminIdentity{"S-1-5-21-1", 1, false}));
  EXPECT_FALSE(nativeUnsplitDesktop(true, cur, adminIdentity{"S-1-5-21-2", 1, true}));
  EXPECT_FALSE(nativeUnsplitDesktop(true, cur, adminIdentity{"S-1-5-21-1", 2, true}));
}

// Covers the check that refuses an elevated run instead of relaunching it. An unreadable shell
// gives the plain "elevated" text and hides its own error, whereas an unreadable process identity
// is returned as it is, without the E_ADMIN_CHECK prefix seen in Ladder.
TEST(RejectElevated, Table) {
  struct Row {
    std::string name;
    std::function<void(World&)> setup;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {"not elevated passes", [](World& w) { w.current.Elevated = false; }, ""},
           {"elevated with a split token", [](World&) {}, std::string(text::kErrElevated)},
           {"elevated without a shell", [](World& w) { w.shell.reset(); }, std::string(text::kErrElevated)},
           {"shell unreadable", [](World& w) { w.shellError = base::NewError("x"); }, std::string(text::kErrElevated)},
           {"unsplit elevated desktop passes",
            [](World& w) {
              // The same pair of settings that lets restartUnelevated run in place.
              w.defaultType = true;
              w.shell->Elevated = true;
            },
            ""},
           {"identity unreadable", [](World& w) { w.currentError = base::NewError("negado"); }, "negado"},
       }) {
    SCOPED_TRACE(row.name);
    World w;
    row.setup(w);
    EXPECT_EQ(rejectElevated(w.services()).Text(), row.error);
    EXPECT_EQ(w.opened, w.closed);
  }
}

}  // namespace
}  // namespace vq::setup
