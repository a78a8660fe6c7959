/*
 * Exercises installation and removal where POSIX modes and symbolic links matter, on real
 * temporary folders. Installs must leave owner-only folders and files, and a link on the way to
 * the skill, or in place of one of its files, must stop both the install and the removal without
 * touching what it points to. The last two tests call the rename and remove helpers directly,
 * since publishing and cleaning up rest on their refusals.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/path.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/safeio/dirs.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::ferretkit {
namespace {

namespace stdfs = std::filesystem;

base::Context Ctx() { return base::Context::Background(); }

void writeFile(const std::string& p, std::string_view bytes) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Uses lstat, so a link would show its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a folder with one of them set does not equal 0700.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(InstallPosix, FoldersAndFilesAreOwnerOnly) {
  testkit::TempDir dir;
  const std::string home = dir.File("codex");
  stdfs::create_directories(home);
  ASSERT_EQ(Install(Ctx(), home), "installed");
  const std::string skill = SkillDir(home);
  for (const std::string& d : {base::path::native::Join(home, "skills"), skill, skill + "/agents", skill + "/scripts"}) {
    EXPECT_EQ(modeOf(d), 0700u) << d;
  }
  const auto set = CurrentSet();
  ASSERT_TRUE(set);
  for (const auto& [key, bytes] : *set) EXPECT_EQ(modeOf(KeyPath(skill, key)), 0600u) << key;
}

TEST(InstallPosix, LinkedSkillFolderIsSkipped) {
  testkit::TempDir dir;
  const std::string home = dir.File("codex");
  const std::string elsewhere = dir.File("elsewhere");
  stdfs::create_directories(home + "/skills");
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, SkillDir(home));
  EXPECT_EQ(Install(Ctx(), home), "skipped_path");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_TRUE(stdfs::is_symlink(SkillDir(home)));

  // A linked skills folder is refused the same way.
  testkit::TempDir dir2;
  const std::string home2 = dir2.File("codex");
  stdfs::create_directories(home2);
  // The path check gets the full target path, so a link one level up already stops the install,
  // before the skills folder is examined or any staging is made.
  stdfs::create_directory_symlink(elsewhere, home2 + "/skills");
  EXPECT_EQ(Install(Ctx(), home2), "skipped_path");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST(InstallPosix, LinkedFileIsNeitherExactNorPristine) {
  testkit::TempDir dir;
  const std::string home = dir.File("codex");
  stdfs::create_directories(home);
  ASSERT_EQ(Install(Ctx(), home), "installed");
  const std::string skill = SkillDir(home);
  // The target holds the same bytes as the installed file, which leaves the link itself as the
  // only difference.
  const std::string real = dir.Write("real.md", *Embedded("bundle/SKILL.md"));
  stdfs::remove(skill + "/SKILL.md");
  stdfs::create_symlink(real, skill + "/SKILL.md");
  EXPECT_FALSE(Exact(skill, *CurrentSet()));
  EXPECT_FALSE(Pristine(skill, *CurrentSet()));
  EXPECT_EQ(Install(Ctx(), home), "preserved_existing");
  // One foreign entry keeps the whole folder: the set is checked before the first file is deleted,
  // so search.mjs must survive too.
  RemoveOwned(Ctx(), home);
  EXPECT_TRUE(stdfs::is_symlink(skill + "/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(skill + "/scripts/search.mjs"));
}

TEST(InstallPosix, PublishNeverReplacesAnEmptyFolder) {
  testkit::TempDir dir;
  const std::string from = dir.File("from");
  const std::string to = dir.File("to");
  writeFile(from + "/a.txt", "a");
  stdfs::create_directories(to);
  // These helpers return an error that is true on failure, so EXPECT_TRUE means refused. A plain
  // POSIX rename would replace the empty folder.
  EXPECT_TRUE(safeio::dirs::RenameNoReplace(from, to));
  EXPECT_TRUE(stdfs::exists(from + "/a.txt"));
  EXPECT_TRUE(stdfs::is_empty(to));
  stdfs::remove(to);
  EXPECT_FALSE(safeio::dirs::RenameNoReplace(from, to));
  EXPECT_TRUE(stdfs::exists(to + "/a.txt"));
}

TEST(InstallPosix, RemoveDirTakesOnlyEmptyFolders) {
  testkit::TempDir dir;
  const std::string full = dir.File("full");
  writeFile(full + "/x", "x");
  EXPECT_TRUE(safeio::dirs::RemoveDir(full));
  EXPECT_TRUE(safeio::dirs::RemoveDir(full + "/x"));
  EXPECT_TRUE(stdfs::exists(full + "/x"));
  stdfs::remove(full + "/x");
  EXPECT_FALSE(safeio::dirs::RemoveDir(full));
  EXPECT_FALSE(stdfs::exists(full));
}

}  // namespace
}  // namespace vq::ferretkit
