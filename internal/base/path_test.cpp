/*
 * Pins the results of the Windows and POSIX path rules as plain string comparisons, so both sets
 * run on whichever system builds them. Tables pair an input with its expected results, and a loop
 * passes each row to the function under test. The loops use EXPECT rather than ASSERT and stream
 * the input into the message, so a failing row names itself and the rows after it still run.
 * Nothing is shared between the tests, so they may run in any order.
 */
#include "internal/base/path.hpp"

#include <gtest/gtest.h>

namespace vq::base::path {
namespace {

TEST(WinPath, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"c:", "c:"},
      {"c:\\", "c:\\"},
      {"C:/", "C:\\"},
      {"c:\\abc", "c:\\abc"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:abc\\..", "c:"},
      {"\\", "\\"},
      {"/", "\\"},
      {"a/b/../c/", "a\\c"},
      {"a\\..", "."},
      {"..\\..\\a", "..\\..\\a"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\..\\..", "\\\\host\\share\\"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\\\.\\UNC\\srv\\share\\a\\..", "\\\\.\\UNC\\srv\\share\\"},
      {"a/../c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"},
      {"\\a\\..\\??\\b", "\\.\\??\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(win::Clean(c.in), c.want) << c.in;
}

// A volume alone does not make a path absolute: "c:foo" depends on the drive's current folder, and
// "\foo" has a root but no drive. A UNC volume is absolute even with nothing after it. Volumes
// come back with backslashes even when the input had slashes.
TEST(WinPath, VolumeAbsUnc) {
  struct Case {
    const char* in;
    const char* volume;
    // unc is also true for the "\\?\" and "\\.\" rows, since it asks only for two leading
    // backslashes.
    bool abs, unc;
  } cases[] = {
      {"c:\\foo", "c:", true, false},
      {"C:/foo", "C:", true, false},
      {"c:", "c:", false, false},
      {"c:foo", "c:", false, false},
      {"\\foo", "", false, false},
      {"foo", "", false, false},
      {"", "", false, false},
      {"\\\\host\\share\\foo", "\\\\host\\share", true, true},
      {"//host/share/foo", "\\\\host\\share", true, true},
      {"\\\\host\\share", "\\\\host\\share", true, true},
      {"\\\\host", "\\\\host", true, true},
      {"\\\\?\\C:\\foo", "\\\\?\\C:", true, true},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe", true, true},
      {"\\\\.\\UNC\\srv\\share\\x", "\\\\.\\UNC\\srv\\share", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::VolumeName(c.in), c.volume) << c.in;
    EXPECT_EQ(win::IsAbs(c.in), c.abs) << c.in;
    EXPECT_EQ(win::IsUNC(c.in), c.unc) << c.in;
  }
}

// Join must not change what the first part means. "C:" and "f" give the drive-relative "C:f",
// because an added separator would make it absolute, and "\" with "\\host" gives "\host" rather
// than a UNC path. A leading separator on the second part does not restart at the root.
TEST(WinPath, JoinDirBaseExt) {
  struct J {
    const char *a, *b, *want;
  } joins[] = {
      {"C:", "f", "C:f"},
      {"C:", "\\f", "C:\\f"},
      {"C:\\", "f", "C:\\f"},
      {"C:\\a", "..\\b", "C:\\b"},
      {"a", "b", "a\\b"},
      {"a/", "/b", "a\\b"},
      {"\\", "\\\\host", "\\host"},
      {"\\", "??\\x", "\\.\\??\\x"},
      {"\\\\host\\share", "x", "\\\\host\\share\\x"},
      {"", "", ""},
      {"", "a", "a"},
      {"a", "", "a"},
  };
  for (const auto& j : joins) EXPECT_EQ(win::Join(j.a, j.b), j.want) << j.a << " + " << j.b;

  // Dir cuts at the last separator before cleaning, while Base first strips trailing separators,
  // so "C:/a/" gives "C:\a" and "a". Ext looks only at the last element, from its last dot:
  // "a.b\c" has none, and ".bashrc" is all extension.
  struct D {
    const char *in, *dir, *base, *ext;
  } cases[] = {
      {"C:\\a\\b.txt", "C:\\a", "b.txt", ".txt"},
      {"C:\\a", "C:\\", "a", ""},
      {"C:/a/", "C:\\a", "a", ""},
      {"C:a", "C:", "a", ""},
      {"C:\\", "C:\\", "\\", ""},
      {"\\\\host\\share\\a", "\\\\host\\share\\", "a", ""},
      {"\\\\host\\share", "\\\\host\\share", "\\", ""},
      {"a\\b.tar.gz", "a", "b.tar.gz", ".gz"},
      {"a.b\\c", "a.b", "c", ""},
      {"a", ".", "a", ""},
      {".bashrc", ".", ".bashrc", ".bashrc"},
      {"", ".", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(win::Base(c.in), c.base) << c.in;
    EXPECT_EQ(win::Ext(c.in), c.ext) << c.in;
  }
}

// Names are compared without case, so "c:\A\B" to "C:/a/b/x" is just "x". From ".." to "a" there
// is no answer, because the name of the folder to step back into cannot be known from the strings.
TEST(WinPath, Rel) {
  struct Case {
    const char *base, *target;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\a", "C:\\a\\b\\c", "b\\c"},
      {"C:\\a\\b", "C:\\a\\c", "..\\c"},
      {"C:\\a\\b", "C:\\", "..\\.."},
      {"c:\\A\\B", "C:/a/b/x", "x"},
      {"C:\\a", "C:\\a\\", "."},
      {"C:\\", "C:\\x", "x"},
      {"a", "..\\b", "..\\..\\b"},
      {"a\\b", "a", ".."},
      {"\\\\host\\share", "\\\\host\\share\\x", "x"},
      {"C:\\a", "D:\\a", std::nullopt},
      {"C:\\a", "C:a", std::nullopt},
      {"C:\\a", "\\a", std::nullopt},
      {"\\\\host\\share\\a", "\\\\other\\share\\a", std::nullopt},
      {"..", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(win::Rel(c.base, c.target), c.want) << c.base << " -> " << c.target;
}

TEST(WinPath, EqualAndWithinIgnoreCase) {
  // The letters are spelled as UTF-8 bytes. A hex escape takes in every hex digit after it, so a
  // letter from A to F straight after one would become part of the escape; G and g end it.
  EXPECT_TRUE(win::Equal("C:\\Users\\\xc3\x81GUA", "c:/users/\xc3\xa1gua/"));  // Á / á
  EXPECT_TRUE(win::Equal("C:\\\xc4\x9e\xc3\x87", "c:\\\xc4\x9f\xc3\xa7"));      // Ğ Ç / ğ ç
  // U+0178 pairs with U+00FF, so folding by one fixed distance between upper and lower case would
  // fail here.
  EXPECT_TRUE(win::Equal("C:\\\xc5\xb8", "c:\\\xc3\xbf"));                       // Ÿ / ÿ
  EXPECT_TRUE(win::Equal("C:\\\xd0\x96", "c:\\\xd0\xb6"));                       // Cyrillic Ж / ж
  EXPECT_FALSE(win::Equal("C:\\a", "C:\\b"));
  EXPECT_FALSE(win::Equal("C:\\\xc3\x97", "C:\\\xc3\xb7"));  // × and ÷ are not a case pair
  EXPECT_FALSE(win::Equal("C:\\a", "D:\\a"));

  // Within works on whole elements of cleaned paths. "Anabel" merely shares a prefix with "Ana",
  // "Ana\..\Bob" cleans to a sibling, and "..b" is an ordinary name, not a step up.
  struct Case {
    const char *parent, *child;
    bool want;
  } cases[] = {
      {"C:\\Users\\Ana", "c:\\users\\ana\\AppData", true},
      {"C:\\Users\\Ana", "C:\\Users\\Ana", true},
      {"C:\\Users\\Ana\\", "C:/Users/Ana", true},
      {"C:\\Users\\Ana", "C:\\Users\\Anabel", false},
      {"C:\\Users\\Ana", "C:\\Users\\Ana\\..\\Bob", false},
      {"C:\\Users\\Ana", "C:\\Users", false},
      {"C:\\a", "C:\\a\\..b", true},
      {"C:\\", "C:\\x", true},
      {"C:\\x", "D:\\x\\y", false},
      {"C:\\x", "x\\y", false},
      {"\\\\srv\\share", "\\\\SRV\\Share\\dir", true},
      {"\\\\srv\\share", "\\\\srv\\other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(win::Within(c.parent, c.child), c.want) << c.parent << " / " << c.child;
}

// Backslashes and drive letters are ordinary characters here. For "a//b/./c/.." Clean resolves the
// "..", but Dir and Base split at the last slash first and give "a/b/c" and "..".
TEST(PosixPath, Rules) {
  struct C {
    const char *in, *clean, *dir, *base;
    bool abs;
  } cases[] = {
      {"", ".", ".", ".", false},
      {"/", "/", "/", "/", true},
      {"//a", "/a", "/", "a", true},
      {"/../a", "/a", "/", "a", true},
      {"a//b/./c/..", "a/b", "a/b/c", "..", false},
      {"../../x", "../../x", "../..", "x", false},
      {"a\\b", "a\\b", ".", "a\\b", false},
      {"/a/b/", "/a/b", "/a/b", "b", true},
      {"C:/x", "C:/x", "C:", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posix::Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(posix::Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(posix::Base(c.in), c.base) << c.in;
    EXPECT_EQ(posix::IsAbs(c.in), c.abs) << c.in;
  }
  EXPECT_EQ(posix::Join("a", "b"), "a/b");
  EXPECT_EQ(posix::Join("/", "x"), "/x");
  EXPECT_EQ(posix::Join("a", "/b"), "a/b");
  // Two empty parts stay empty instead of becoming ".", which Clean gives for an empty path.
  EXPECT_EQ(posix::Join("", ""), "");
  EXPECT_EQ(posix::Join("", "a/"), "a");
  EXPECT_EQ(posix::Ext("/a.b/c.txt"), ".txt");
  EXPECT_EQ(posix::Ext("/a.b/c"), "");

  EXPECT_EQ(posix::Rel("/a", "/a/b"), "b");
  EXPECT_EQ(posix::Rel("/a/b", "/c"), "../../c");
  EXPECT_EQ(posix::Rel("a", "a"), ".");
  EXPECT_EQ(posix::Rel("a/b", "a/B"), "../B");
  // An absolute and a relative path share no known starting point, so there is no result.
  EXPECT_EQ(posix::Rel("/a", "b"), std::nullopt);
  EXPECT_EQ(posix::Rel("../a", "b"), std::nullopt);

  EXPECT_TRUE(posix::Equal("/a/", "/a"));
  EXPECT_FALSE(posix::Equal("/A", "/a"));
  EXPECT_TRUE(posix::Within("/home/u", "/home/u/x"));
  EXPECT_TRUE(posix::Within("/", "/etc"));
  EXPECT_FALSE(posix::Within("/home/u", "/home/user"));
  EXPECT_FALSE(posix::Within("/home/U", "/home/u/x"));
}

}  // namespace
}  // namespace vq::base::path
