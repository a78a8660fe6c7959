// Opening the client: the child environment, the selection rules, the
// environment block and the launch refusals.
#include <gtest/gtest.h>

#include "cmd/setup/launch.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/encoding.hpp"

namespace vq::setup {
namespace {

// What the fakes were handed, so a test can check both the launch that happened and the one that
// must not have.
struct Calls {
  int armed = 0;
  std::vector<std::string> desktopEnv;
  std::string cliExe, cliDir;
  std::vector<std::string> cliEnv;
};

// The lambdas hold `c` by reference, so the Calls object must outlive the returned Launchers.
Launchers fakes(Calls& c) {
  Launchers l;
  // Two names differ in letter case from the ones OpenClient sets. They must be replaced, not kept
  // beside the new ones, while Path has to pass through.
  l.environment = [] { return std::vector<std::string>{"Path=C:\\Windows", "openai_api_key=old", "Codex_Home=C:\\x"}; };
  l.armNoticeFocus = [&c](const base::Context&) { ++c.armed; };
  l.launchDesktop = [&c](const base::Context&, const std::vector<std::string>& env, const platform::Host&,
                         platform::DesktopLaunchReport& r) {
    c.desktopEnv = env;
    r.Method = "direct";
    return base::Error();
  };
  l.launchCLI = [&c](const base::Context&, std::string_view exe, std::string_view dir,
                     const std::vector<std::string>& env) {
    c.cliExe = exe;
    c.cliDir = dir;
    c.cliEnv = env;
    return base::Error();
  };
  return l;
}

TEST(OpenClient, SelectionDecidesWhatOpens) {
  platform::Host h;
  h.Profile = "C:\\Users\\ana";
  h.StandaloneCLI = true;
  h.StandaloneCLIPath = "C:\\npm\\codex.exe";
  config::Settings s{"veltrasquimore", "https://gw.test/v1", "vq-key-123456", "gpt-6-kestrel", "", "", ""};
  // The comparison is order-sensitive: the surviving parent entry comes first, then the three
  // settings by name, although OpenClient lists CODEX_HOME last.
  const std::vector<std::string> want = {"Path=C:\\Windows", "CODEX_HOME=C:\\Users\\ana\\.codex",
                                         "OPENAI_API_KEY=vq-key-123456", "OPENAI_BASE_URL=https://gw.test/v1"};
  {
    Calls c;
    OpenedClient got = OpenClient(base::Context::Background(), "both", "C:\\Users\\ana\\.codex", h, s, fakes(c));
    EXPECT_FALSE(got.error);
    ASSERT_TRUE(got.report);
    EXPECT_EQ(c.armed, 1);
    EXPECT_EQ(c.cliExe, "") << "both opens the desktop only";
    EXPECT_EQ(c.desktopEnv, want);
  }
  {
    Calls c;
    OpenedClient got = OpenClient(base::Context::Background(), "cli", "C:\\Users\\ana\\.codex", h, s, fakes(c));
    EXPECT_FALSE(got.error);
    EXPECT_FALSE(got.report);
    EXPECT_EQ(c.cliExe, "C:\\npm\\codex.exe");
    EXPECT_EQ(c.cliDir, "C:\\Users\\ana");
    EXPECT_EQ(c.cliEnv, want);
  }
  {
    Calls c;
    // The path stays filled, so the flag alone must be enough to refuse. `h` is shared by the
    // blocks, so this change has to come last.
    h.StandaloneCLI = false;
    OpenedClient got = OpenClient(base::Context::Background(), "cli", "C:\\Users\\ana\\.codex", h, s, fakes(c));
    EXPECT_EQ(got.error.Text(), text::kErrCLILaunchMissing);
    EXPECT_EQ(c.armed, 0);
  }
}

TEST(WindowsEnvironment, SortedBlockAndRefusals) {
  auto block = WindowsEnvironment({"b=2", "=C:=C:\\x", "a=1", "A=1"});
  ASSERT_TRUE(block);
  // The length is explicit because the literal contains NULs: 9 + 4 + 4 + 4 characters with their
  // terminators, plus the closing NUL, make 22. "a=1" and "A=1" have equal upper-case text and
  // stay in input order.
  EXPECT_EQ(*block, base::Utf8ToUtf16(std::string("=C:=C:\\x\0a=1\0A=1\0b=2\0\0", 22)));
  auto empty = WindowsEnvironment({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::u16string(2, u'\0'));
  // A valid entry goes first to show that one bad entry refuses the whole list. The length 4 keeps
  // the text after the NUL.
  for (const std::string& bad : {std::string(), std::string("NOEQUALS"), std::string("A=\0b", 4)}) {
    EXPECT_EQ(base::ErrOf(WindowsEnvironment({"A=1", bad})).Text(), text::kErrLaunchEnv);
  }
}

TEST(LaunchCLI, Refusals) {
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
#ifdef _WIN32
  const std::string exe = "C:\\Windows\\system32\\cmd.exe", dir = "C:\\";
#else
  const std::string exe = "/bin/true", dir = "/";
#endif
  // Everything else here is valid, so only the ended context can cause the refusal. All four calls
  // return before a process is started.
  EXPECT_EQ(LaunchCLI(ended.ctx, exe, dir, {}).Text(), text::kErrCLILaunchCanceled);
  EXPECT_EQ(LaunchCLI(base::Context::Background(), "codex.exe", dir, {}).Text(), text::kErrCLILaunchPath);
  EXPECT_EQ(LaunchCLI(base::Context::Background(), exe, "rel", {}).Text(), text::kErrCLILaunchPath);
  EXPECT_EQ(LaunchCLI(base::Context::Background(), exe, dir, {"BAD"}).Text(), text::kErrLaunchEnv);
}

}  // namespace
}  // namespace vq::setup
