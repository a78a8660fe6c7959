#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/safeio/dirs.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::ferretkit {
namespace {

namespace stdfs = std::filesystem;

base::Context Ctx() { return base::Context::Background(); }

stdfs::path P(const std::string& utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }

TEST(InstallWindows, PublishNeverReplacesAnEmptyFolder) {
  testkit::TempDir dir;
  const std::string from = dir.File("from");
  const std::string to = dir.File("to");
  dir.Write("from/a.txt", "a");
  stdfs::create_directories(P(to));
  EXPECT_TRUE(safeio::dirs::RenameNoReplace(from, to));
  EXPECT_TRUE(stdfs::exists(P(from + "\\a.txt")));
  EXPECT_TRUE(stdfs::is_empty(P(to)));
  stdfs::remove(P(to));
  EXPECT_FALSE(safeio::dirs::RenameNoReplace(from, to));
  EXPECT_TRUE(stdfs::exists(P(to + "\\a.txt")));
}

TEST(InstallWindows, RemoveDirTakesOnlyEmptyFolders) {
  testkit::TempDir dir;
  const std::string full = dir.File("full");
  dir.Write("full/x", "x");
  EXPECT_TRUE(safeio::dirs::RemoveDir(full));
  EXPECT_TRUE(safeio::dirs::RemoveDir(full + "\\x"));
  EXPECT_TRUE(stdfs::exists(P(full + "\\x")));
  stdfs::remove(P(full + "\\x"));
  EXPECT_FALSE(safeio::dirs::RemoveDir(full));
  EXPECT_FALSE(stdfs::exists(P(full)));
}

TEST(InstallWindows, LinkedSkillFolderIsSkipped) {
  testkit::TempDir dir;
  const std::string home = dir.File("codex");
  const std::string elsewhere = dir.File("elsewhere");
  stdfs::create_directories(P(home + "\\skills"));
  stdfs::create_directories(P(elsewhere));
  // A directory symbolic link stands in for a junction: both carry the
  // reparse-point attribute that the path check refuses. Creating either may
  // need a privilege the test account lacks, and Wine 8 makes a host symbolic
  // link that reports no reparse-point attribute (so the test skips there);
  // the POSIX build covers the same refusal with a symbolic link.
  const std::wstring link = base::Widen(SkillDir(home));
  const std::wstring target = base::Widen(elsewhere);
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no directory link could be created here (error " << GetLastError() << ")";
  }
  const DWORD attrs = GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the link was created without the reparse-point attribute";
  }
  EXPECT_EQ(Install(Ctx(), home), "skipped_path");
  EXPECT_TRUE(stdfs::is_empty(P(elsewhere)));
  RemoveOwned(Ctx(), home);
  EXPECT_TRUE(stdfs::is_empty(P(elsewhere)));
  RemoveDirectoryW(link.c_str());
}

}  // namespace
}  // namespace vq::ferretkit
