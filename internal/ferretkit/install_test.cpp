/*
 * Runs the set selection, the install and the removal against a fresh home on disk for each case.
 * Folder states are planted as key-to-bytes maps, and the outcome is read back into the same kind
 * of map, so one comparison covers names and contents together. The status word tells which branch
 * was taken; the tree shows that nothing else changed. Bundle files are read by relative path, so
 * the tests need a working directory that holds `bundle`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::ferretkit {
namespace {

namespace stdfs = std::filesystem;

base::Context Ctx() { return base::Context::Background(); }

// Goes through char8_t so that the bytes are taken as UTF-8 on every platform; a path built from
// plain char would use the native narrow encoding on Windows.
stdfs::path P(const std::string& utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string readFile(const std::string& p) {
  std::ifstream in(P(p), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, std::string_view bytes) {
  stdfs::create_directories(P(p).parent_path());
  std::ofstream out(P(p), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file under `dir` by its key (backslashes), with its bytes.
FileSet tree(const std::string& dir) {
  FileSet out;
  std::error_code ec;
  if (!stdfs::exists(P(dir), ec)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(P(dir))) {
    // Folders leave no entry of their own, so two trees that differ only in empty folders compare
    // equal.
    if (!e.is_regular_file()) continue;
    auto rel = stdfs::relative(e.path(), P(dir)).u8string();
    std::string key(rel.begin(), rel.end());
    // Set keys use backslashes on every platform; without this step a POSIX "scripts/search.mjs"
    // would never match the key "scripts\search.mjs".
    for (char& c : key) {
      if (c == '/') c = '\\';
    }
    // The temporary u8string lives until the end of the statement, so the pointer stays valid
    // while the std::string copies from it.
    out[key] = readFile(std::string(reinterpret_cast<const char*>(e.path().u8string().c_str())));
  }
  return out;
}

// Writes the files directly, without the installer, so the folder's mode and history are not those
// of an install; only names and bytes match the set.
void plant(const std::string& dir, const FileSet& set) {
  for (const auto& [key, bytes] : set) writeFile(KeyPath(dir, key), bytes);
}

// Names directly in the home that start with the staging prefix.
size_t stagingLeft(const std::string& home) {
  size_t n = 0;
  for (const auto& e : stdfs::directory_iterator(P(home))) {
    auto name = e.path().filename().u8string();
    if (std::string(name.begin(), name.end()).starts_with(".ferretkit-stage-")) ++n;
  }
  return n;
}

// A skill folder left in some state by the user, and how to make it.
struct FolderCase {
  std::string name;
  // Gets the full path of the skill folder, which does not exist yet. The lambdas capture the
  // test's sets by reference, so the cases must not outlive that test.
  std::function<void(const std::string& dir)> make;
};

struct Home {
  Home() : home(dir.File("codex")) { stdfs::create_directories(P(home)); }
  std::string skill() const { return SkillDir(home); }
  // Must stay declared before `home`: members are built in declaration order, and `home` is made
  // from a path that `dir` supplies.
  testkit::TempDir dir;
  std::string home;
};

TEST(Variant, ThisBuildInstallsItsOwnSet) {
  auto set = CurrentSet();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), CurrentVariant().expected);
#ifdef _WIN32
  // The Windows build carries the reader that the same build produced.
  ASSERT_TRUE(UseWindowsHelper());
  ASSERT_EQ(set->size(), 4u);
  // The comparison is with the built program itself, so a stale copy in the bundle fails here.
  const std::string reader = readFile(VQ_READER_EXE);
  ASSERT_GT(reader.size(), 2u);
  EXPECT_TRUE(reader.starts_with("MZ"));
  EXPECT_EQ(set->at("scripts\\ferretkit.exe"), reader);
  EXPECT_EQ(set->at("SKILL.md"), readFile("bundle/SKILL.windows.md"));
#else
  EXPECT_FALSE(UseWindowsHelper());
  ASSERT_EQ(set->size(), 6u);
  EXPECT_EQ(set->at("SKILL.md"), readFile("bundle/SKILL.md"));
  EXPECT_EQ(set->at("scripts\\search.sh"), readFile("bundle/scripts/search.sh"));
  EXPECT_EQ(set->at("scripts\\parser.cjs"), readFile("bundle/scripts/parser.cjs"));
  EXPECT_EQ(set->at("scripts\\search.ps1"), readFile("bundle/scripts/search.ps1"));
#endif
  EXPECT_EQ(set->at("agents\\openai.yaml"), readFile("bundle/agents/openai.yaml"));
  EXPECT_EQ(set->at("scripts\\search.mjs"), readFile("bundle/scripts/search.mjs"));
  EXPECT_FALSE(Embedded("native/amd64/README.txt").has_value());
}

// Replaces only the reader in the lookup and follows the choice through to the built set: a usable
// reader gives the 4-file set, anything else falls back to the 6-file set and is no error.
TEST(Variant, ReaderMustLookLikeAProgram) {
  struct Case {
    std::optional<std::string> reader;
    bool windows;
  };
  // Explicit lengths keep the zero byte inside the string, where a plain literal would end. The
  // first value has 7 bytes, M Z 90 00 r e s, so the last letter of the literal is left out.
  const Case cases[] = {
      {std::string("MZ\x90\x00rest", 7), true},
      {std::string("MZ"), false},  // not longer than 2 bytes
      {std::string("ZM\x90\x00", 4), false},
      {std::string(), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Lookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
      if (name == "native/amd64/ferretkit.exe") {
        // An absent reader and an empty one are separate cases: nullopt says that there is no such
        // file, the empty view that it has no bytes.
        if (!c.reader) return std::nullopt;
        return std::string_view(*c.reader);
      }
      return Embedded(name);
    };
    Variant v = ChooseVariant(lookup);
#if defined(__x86_64__) || defined(_M_X64)
    EXPECT_EQ(v.windows, c.windows) << (c.reader ? *c.reader : "none");
#else
    // On other architectures even the well-formed reader must not be chosen, so `c.windows` does
    // not apply.
    EXPECT_FALSE(v.windows);
#endif
    auto set = BuildSet(v, lookup);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->size(), v.windows ? 4u : 6u);
    if (v.windows) {
      EXPECT_EQ(set->at("scripts\\ferretkit.exe"), *c.reader);
      EXPECT_EQ(set->at("SKILL.md"), readFile("bundle/SKILL.windows.md"));
      EXPECT_FALSE(set->contains("scripts\\search.sh"));
    }
  }
}

TEST(Variant, MissingOrEmptyBundleFileGivesNoSet) {
  const Variant v = ChooseVariant(Embedded);
  // Both files belong to the 4-file and the 6-file set alike, so the test holds for whichever
  // variant this build chooses.
  for (std::string_view gone : {"bundle/agents/openai.yaml", "bundle/scripts/search.mjs"}) {
    Lookup missing = [&](std::string_view name) -> std::optional<std::string_view> {
      if (name == gone) return std::nullopt;
      return Embedded(name);
    };
    Lookup empty = [&](std::string_view name) -> std::optional<std::string_view> {
      // The file is found but has no bytes. It must void the set like a missing one, since Exact
      // never accepts an entry without bytes.
      if (name == gone) return std::string_view();
      return Embedded(name);
    };
    EXPECT_FALSE(BuildSet(v, missing).has_value()) << gone;
    EXPECT_FALSE(BuildSet(v, empty).has_value()) << gone;
  }
}

TEST(Install, FreshHomeGetsExactlyTheSet) {
  Home h;
  EXPECT_EQ(Install(Ctx(), h.home), "installed");
  auto set = CurrentSet();
  ASSERT_TRUE(set);
  EXPECT_EQ(tree(h.skill()), *set);
  EXPECT_TRUE(Exact(h.skill(), *set));
  EXPECT_TRUE(Pristine(h.skill(), *set));
  EXPECT_EQ(stagingLeft(h.home), 0u);
  // Only an upgrade makes the backups folder; a first install has nothing to put aside.
  EXPECT_FALSE(stdfs::exists(P(base::path::native::Join(h.home, "backups"))));
}

TEST(Install, RerunFindsTheCurrentSet) {
  Home h;
  ASSERT_EQ(Install(Ctx(), h.home), "installed");
  const std::string skill_md = KeyPath(h.skill(), "SKILL.md");
  // The status word alone would not show a rewrite with equal bytes; an unchanged write time does.
  const auto stamp = stdfs::last_write_time(P(skill_md));
  EXPECT_EQ(Install(Ctx(), h.home), "already_installed");
  EXPECT_EQ(stdfs::last_write_time(P(skill_md)), stamp);
  // Files of the user's own beside the set do not matter.
  writeFile(KeyPath(h.skill(), "notes.txt"), "mine");
  // Exact looks only at the files of the set, so an extra file still counts as installed. The
  // stricter Pristine, used before an upgrade or removal, would refuse this folder.
  EXPECT_EQ(Install(Ctx(), h.home), "already_installed");
  EXPECT_EQ(readFile(KeyPath(h.skill(), "notes.txt")), "mine");
  EXPECT_EQ(stagingLeft(h.home), 0u);
}

TEST(Install, UntouchedEarlierReleaseIsUpgraded) {
  Home h;
  auto earlier = EarlierSet();
  ASSERT_TRUE(earlier);
  plant(h.skill(), *earlier);
  EXPECT_EQ(Install(Ctx(), h.home), "upgraded");
  EXPECT_EQ(tree(h.skill()), *CurrentSet());

  // The earlier copy is kept whole in one new backup folder.
  const std::string backups = base::path::native::Join(base::path::native::Join(h.home, "backups"), "veltrasquimore");
  std::vector<std::string> holders;
  for (const auto& e : stdfs::directory_iterator(P(backups))) {
    auto name = e.path().filename().u8string();
    holders.emplace_back(name.begin(), name.end());
  }
  // Exactly one holder: a second one would mean that a failed attempt left its folder behind.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_TRUE(holders[0].starts_with("ferretkit-v1-"));
  const std::string kept = base::path::native::Join(base::path::native::Join(backups, holders[0]), "ferretkit");
  EXPECT_EQ(tree(kept), *earlier);
  EXPECT_EQ(stagingLeft(h.home), 0u);
  // The published folder must satisfy the next run as it stands, without a second upgrade or
  // backup.
  EXPECT_EQ(Install(Ctx(), h.home), "already_installed");
}

// An existing entry is replaced only when it is the earlier set, byte for byte and with nothing
// added. Each case misses that by one step, and none is the current set either, so the install
// must stop before it stages anything.
TEST(Install, AnythingElseIsPreserved) {
  auto earlier = EarlierSet();
  auto current = CurrentSet();
  ASSERT_TRUE(earlier && current);
  const std::vector<FolderCase> cases = {
      {"earlier plus a file", [&](const std::string& d) {
         plant(d, *earlier);
         writeFile(KeyPath(d, "scripts\\extra.js"), "x");
       }},
      {"earlier with one byte changed", [&](const std::string& d) {
         FileSet changed = *earlier;
         // Flips the lowest bit of the last byte. The length stays the same, so only a comparison
         // of the bytes can tell the file from the original.
         changed["SKILL.md"].back() ^= 1;
         plant(d, changed);
       }},
      {"earlier without a file", [&](const std::string& d) {
         FileSet partial = *earlier;
         partial.erase("agents\\openai.yaml");
         plant(d, partial);
       }},
      {"current set with a changed file", [&](const std::string& d) {
         FileSet changed = *current;
         changed["scripts\\search.mjs"] += "// mine\n";
         plant(d, changed);
       }},
      {"an empty folder", [&](const std::string& d) { stdfs::create_directories(P(d)); }},
      {"a file in its place", [&](const std::string& d) { writeFile(d, "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.make(h.skill());
    // Taken over the whole home and not just the skill folder, so a stray staging or backup file
    // would show as well.
    const FileSet before = tree(h.home);
    EXPECT_EQ(Install(Ctx(), h.home), "preserved_existing");
    EXPECT_EQ(tree(h.home), before);
    EXPECT_EQ(stagingLeft(h.home), 0u);
  }
}

TEST(Install, IncompleteSetIsAnInvalidBundle) {
  Home h;
  auto set = CurrentSet();
  ASSERT_TRUE(set);
  FileSet partial = *set;
  // One file fewer than expected: the count is compared before any path is looked at, which is why
  // not even the skills folder may appear.
  partial.erase(partial.begin());
  EXPECT_EQ(InstallSet(Ctx(), h.home, partial, CurrentVariant().expected, EarlierSet()), "invalid_bundle");
  EXPECT_EQ(InstallSet(Ctx(), h.home, std::nullopt, CurrentVariant().expected, EarlierSet()), "invalid_bundle");
  EXPECT_FALSE(stdfs::exists(P(base::path::native::Join(h.home, "skills"))));
}

TEST(Install, RelativeHomeIsSkipped) { EXPECT_EQ(Install(Ctx(), "relative/codex"), "skipped_path"); }

// The word alone cannot say why; the run's collector holds the cause.
TEST(Install, StoppedInstallRecordsItsCause) {
  Home h;
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before the install looks at it.
  std::ofstream(P(base::path::native::Join(h.home, "skills"))) << "not a folder";
  auto collector = std::make_shared<fault::Collector>();
  // The path check (POSIX) or the folder check (Windows) stops it.
  const std::string word = Install(fault::WithCollector(Ctx(), collector), h.home);
  EXPECT_TRUE(word == "skipped_path" || word == "skipped_directory") << word;
  auto details = collector->Details();
  // One stop gives one record; a second would mean that the same cause was recorded twice on its
  // way out.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].operation, "ferretkit.install");
  // The record repeats the status word before the cause, which ties the message to the word that
  // the caller got.
  EXPECT_TRUE(details[0].message.starts_with(word + ": ")) << details[0].message;

  auto quiet = std::make_shared<fault::Collector>();
  Home fresh;
  EXPECT_EQ(Install(fault::WithCollector(Ctx(), quiet), fresh.home), "installed");
  EXPECT_TRUE(quiet->Details().empty());
}

TEST(Install, WithoutEarlierSetAnOldFolderIsPreserved) {
  Home h;
  auto earlier = EarlierSet();
  ASSERT_TRUE(earlier);
  plant(h.skill(), *earlier);
  // Without an earlier set nothing proves the folder untouched, so it is kept even though its
  // bytes are those of the earlier release.
  EXPECT_EQ(InstallSet(Ctx(), h.home, CurrentSet(), CurrentVariant().expected, std::nullopt), "preserved_existing");
  EXPECT_EQ(tree(h.skill()), *earlier);
}

TEST(RemoveOwned, RemovesExactlyTheCurrentSet) {
  Home h;
  ASSERT_EQ(Install(Ctx(), h.home), "installed");
  // A neighbouring skill shows that removal ends at its own folder: the shared skills folder
  // stays, and so does what others keep there.
  writeFile(base::path::native::Join(h.home, "skills/other/SKILL.md"), "other skill");
  RemoveOwned(Ctx(), h.home);
  EXPECT_FALSE(stdfs::exists(P(h.skill())));
  EXPECT_TRUE(stdfs::exists(P(base::path::native::Join(h.home, "skills"))));
  EXPECT_EQ(readFile(base::path::native::Join(h.home, "skills/other/SKILL.md")), "other skill");
}

// Removal must know each entry by name and bytes before it deletes the first, so one foreign or
// changed file keeps the whole folder. The earlier release is kept too, since only the current set
// counts as owned.
TEST(RemoveOwned, LeavesEverythingElseAlone) {
  auto earlier = EarlierSet();
  auto current = CurrentSet();
  ASSERT_TRUE(earlier && current);
  const std::vector<FolderCase> cases = {
      {"current set plus a file", [&](const std::string& d) {
         plant(d, *current);
         writeFile(KeyPath(d, "agents\\mine.yaml"), "x");
       }},
      {"current set with a changed file", [&](const std::string& d) {
         FileSet changed = *current;
         changed["SKILL.md"] += "\n";
         plant(d, changed);
       }},
      {"earlier release", [&](const std::string& d) { plant(d, *earlier); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.make(h.skill());
    const FileSet before = tree(h.home);
    RemoveOwned(Ctx(), h.home);
    EXPECT_EQ(tree(h.home), before);
  }
}

// With no entries the comparison loop would find no difference and accept any folder, so the empty
// set is refused up front. Pristine calls Exact first and refuses with it.
TEST(Exact, EmptySetIsNeverExact) {
  Home h;
  EXPECT_FALSE(Exact(h.home, FileSet{}));
  EXPECT_FALSE(Pristine(h.home, FileSet{}));
}

}  // namespace
}  // namespace vq::ferretkit
