/*
 * Exercises PathWithin, UsablePath and SandboxHome with the Windows and POSIX tables, whatever
 * system runs the tests. In the row tables an empty expected text means acceptance, otherwise the
 * exact error text must come back. The tables used here have no Check, except in the last test,
 * which installs its own to see what SandboxHome passes to it.
 */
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
  // A shared text prefix is not containment: "ab" is a sibling of "a".
  EXPECT_FALSE(PathWithin(win, "C:\\a", "C:\\ab"));
  EXPECT_FALSE(PathWithin(win, "C:\\a", "D:\\a"));
  EXPECT_TRUE(PathWithin(win, "C:\\a\\", "c:/a"));  // the base itself
  EXPECT_FALSE(PathWithin(win, "C:\\a\\b", "C:\\a"));
  // The dot segment is resolved before the comparison, so this is C:\b.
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
  // The overlap rows cover a sandbox inside, around and equal to a real home, with changed letter
  // case in the last two. The row with CODEX_HOME equal to the sandbox home also has a trailing
  // backslash, so it passes only if both case and form are evened out.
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
  // The returned home is built on the cleaned root, not on the text that was typed.
  EXPECT_EQ(*SandboxHome(WindowsPathRules(), "D:\\sb\\.\\x\\..", profile, ""), "D:\\sb\\profile\\.codex");
}

// Windows facts: without the long-path prefix a path holds at most 259 UTF-16
// units and a name 255; the sandbox needs room for what the run makes in it.
TEST(UsablePath, ControlCharactersAndLimits) {
  const PathRules win = WindowsPathRules();
  const PathRules posix = PosixPathRules();
  const std::string name200(200, 'n');
  std::string deep = "/tmp";
  // 4 bytes for /tmp plus 20 times 201 make 4024, below the limit of 4095. The refusal therefore
  // comes from the depth added on top.
  for (int i = 0; i < 20; ++i) deep += "/" + name200;
  const std::string winRoom = "C:\\" + std::string(259 - 3 - kSandboxDepth, 'a');  // exactly fits
  struct Row {
    const char* name;
    // A reference, so both tables must outlive the rows.
    const PathRules& rules;
    std::string path;
    size_t depth;
    std::string_view want;  // "" usable
  };
  // The C1 literal is split after 9b because a hex escape would otherwise swallow the digits that
  // follow. The Windows program path is 3 + 252 + 6 = 261 units: its name fits in 255, so the
  // total is what refuses it. The POSIX counterpart has 257 bytes, far below the limit there.
  const std::vector<Row> rows = {
      {"plain", win, "C:\\lab\\S", kSandboxDepth, ""},
      {"escape sequence and bell", posix, "/tmp/S\033[31mred\a", kSandboxDepth, text::kErrPathControl},
      {"line feed", win, "C:\\lab\nS", 0, text::kErrPathControl},
      {"delete", win, "C:\\lab\x7fS", 0, text::kErrPathControl},
      {"C1 control", posix, "/tmp/\xc2\x9b" "31m", 0, text::kErrPathControl},
      {"letters beyond ASCII are fine", win, "C:\\ação\\S", kSandboxDepth, ""},
      {"twenty names of 200", posix, deep, kSandboxDepth, text::kErrPathLong},
      {"a name of 256", posix, "/tmp/" + std::string(256, 'x'), 0, text::kErrPathLong},
      {"a name of 255", posix, "/tmp/" + std::string(255, 'x'), 0, ""},
      {"Windows room for the sandbox's files", win, winRoom, kSandboxDepth, ""},
      {"one character more", win, winRoom + "a", kSandboxDepth, text::kErrPathLong},
      {"a program path of 261", win, "C:\\" + std::string(252, 'x') + "\\a.exe", 0,
       text::kErrPathLong},
      {"the same on POSIX", posix, "/" + std::string(250, 'x') + "/a.exe", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A usable path yields an error whose text is empty, so one comparison serves both outcomes.
    EXPECT_EQ(UsablePath(row.rules, row.path, row.depth).Text(), row.want);
  }
  // The sandbox's own check refuses before any folder of it is made.
  auto home = SandboxHome(posix, deep, "/home/ana", "");
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().Text(), text::kErrPathLong);
}

TEST(SandboxHome, PathCheckErrorIsReturnedAsItIs) {
  PathRules rules = WindowsPathRules();
  std::string checked;
  const base::Error refused = base::NewError("E_PATH: link ou junction não é permitido");
  // The lambda holds references to checked and refused, so both must stay alive until SandboxHome
  // returns.
  rules.Check = [&](std::string_view p) {
    checked = p;
    return refused;
  };
  auto home = SandboxHome(rules, "D:\\sb\\", "C:\\Users\\ana", "");
  ASSERT_FALSE(home);
  // Compares with the very error that Check gave, so wrapping that loses it or replacing it with
  // another text would fail here.
  EXPECT_TRUE(base::Is(home.error(), refused));
  // Check sees the cleaned root, without the trailing backslash.
  EXPECT_EQ(checked, "D:\\sb");
}

}  // namespace
}  // namespace vq::setup
