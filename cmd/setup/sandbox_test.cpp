#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/setup/options.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {
namespace {

TEST(PathWithin, WindowsRules) {
  const PathRules win = WindowsPathRules();
  EXPECT_TRUE(PathWithin(win, "C:\\a", "C:\\A\\b"));
  EXPECT_FALSE(PathWithin(win, "C:\\a", "C:\\ab"));
  EXPECT_FALSE(PathWithin(win, "C:\\a", "D:\\a"));
  EXPECT_TRUE(PathWithin(win, "C:\\a\\", "c:/a"));  // the base itself
  EXPECT_FALSE(PathWithin(win, "C:\\a\\b", "C:\\a"));
  EXPECT_FALSE(PathWithin(win, "C:\\a", "C:\\a\\..\\b"));
  EXPECT_TRUE(PathWithin(win, "C:\\a", "C:\\a\\..x"));  // a name that merely begins with two dots
}

TEST(PathWithin, PosixRules) {
  const PathRules posix = PosixPathRules();
  EXPECT_TRUE(PathWithin(posix, "/a", "/a/b"));
  EXPECT_FALSE(PathWithin(posix, "/a", "/ab"));
  EXPECT_FALSE(PathWithin(posix, "/a/b", "/a"));
}

TEST(SandboxHome, WindowsRules) {
  struct Row {
    const char* name;
    std::string sandbox, profile, codexHome;
    std::string_view wantError;  // "" accepted
  };
  const std::string profile = "C:\\Users\\ana";
  const std::vector<Row> rows = {
      {"relative", "sb", profile, "", text::kErrSandboxRelative},
      {"volume root", "D:\\", profile, "", text::kErrSandboxRoot},
      {"inside the profile's .codex", "C:\\Users\\ana\\.codex\\sb", profile, "", text::kErrSandboxOverlap},
      {"around the profile's .codex", "C:\\USERS", profile, "", text::kErrSandboxOverlap},
      {"the profile's .codex itself", "c:\\users\\ana\\.CODEX", profile, "", text::kErrSandboxOverlap},
      {"beside the profile's .codex", "C:\\Users\\ana\\sb", profile, "", ""},
      {"around a CODEX_HOME", "D:\\work", profile, "D:\\work\\home", text::kErrSandboxOverlap},
      {"CODEX_HOME equal to the sandbox home is not a real home", "D:\\sb", profile, "d:\\SB\\profile\\.codex\\",
       ""},
      {"elsewhere", "D:\\sb", profile, "E:\\codex", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto home = SandboxHome(WindowsPathRules(), row.sandbox, row.profile, row.codexHome);
    if (row.wantError.empty()) {
      ASSERT_TRUE(home) << home.error().Text();
    } else {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().Text(), row.wantError);
    }
  }
  EXPECT_EQ(*SandboxHome(WindowsPathRules(), "D:\\sb\\.\\x\\..", profile, ""), "D:\\sb\\profile\\.codex");
}

TEST(SandboxHome, PathCheckErrorIsReturnedAsItIs) {
  PathRules rules = WindowsPathRules();
  std::string checked;
  const base::Error refused = base::NewError("E_PATH: link ou junction não é permitido");
  rules.Check = [&](std::string_view p) {
    checked = p;
    return refused;
  };
  auto home = SandboxHome(rules, "D:\\sb\\", "C:\\Users\\ana", "");
  ASSERT_FALSE(home);
  EXPECT_TRUE(base::Is(home.error(), refused));
  EXPECT_EQ(checked, "D:\\sb");
}

}  // namespace
}  // namespace vq::setup
