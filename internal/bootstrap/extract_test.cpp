/*
 * Exercises the unpacking of the package tarball, then the journaled folder swap and its recovery,
 * all on real files in temporary folders. The unpacking tests build a tarball in memory with a
 * matching package record, change one thing and compare the outcome. The swap tests set up a
 * candidate tree and perhaps an original, then make the check, the guard or a named fault point
 * fail, and look at which tree ended up where. The recovery tests first count the moments of an
 * undisturbed run, then repeat it with a kill at each one and let recoverSwap finish. Fault hooks
 * and kill objects act through their scope, so the braces around them decide which call they
 * affect.
 */
#include "internal/bootstrap/extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/killpoint_test.hpp"
#include "internal/bootstrap/tarball_test.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

using testtar::LongName;
using testtar::Member;

constexpr std::string_view kOrigin = "https://registry.example";
// Shaped like a real value: a SHA-512 digest is 64 bytes, which base64 writes as 86 characters and
// two of padding.
const std::string kIntegrity = "sha512-" + std::string(86, 'A') + "==";

TEST(Extract, ArchivePathRules) {
  // Near misses of the device names: "COM" and "lpt" lack the digit, "COM10" has one too many,
  // "CONSOLE" merely starts like CON, and in "x.CON" the reserved word is the extension.
  for (const char* ok : {"package", "package/vendor/x/bin/codex.exe", "a.b.c", "COM", "COM10.txt", "CONSOLE.txt",
                         "x.CON", "lpt.txt"}) {
    EXPECT_TRUE(archivePath(ok)) << ok;
  }
  // Grouped by rule: empty and absolute names, Windows separators, paths that cleaning would
  // change, trailing dots and spaces, device names in either case, and characters that Windows
  // forbids.
  for (const char* bad : {"", "/abs", "a\\b", "c:x", "a//b", "a/./b", "a/../b", "a/", "./a", "..", "a/b.",
                          "a/b ", "CON.txt", "dir/con", "nul.tar.gz", "COM1", "lpt9.log", "aux", "a<b", "a>b",
                          "a|b", "a?b", "a*b", "a\"b", "tab\tname"}) {
    EXPECT_FALSE(archivePath(bad)) << bad;
  }
  // The length is given because a plain literal would stop at the NUL and test the valid name "a".
  EXPECT_FALSE(archivePath(std::string("a\0b", 3)));
  // Both sides of the limit: 240 bytes pass and 241 do not.
  EXPECT_TRUE(archivePath(std::string(240, 'n')));
  EXPECT_FALSE(archivePath(std::string(241, 'n')));
}

TEST(Extract, InsideIsStrict) {
  testkit::TempDir dir;
  const std::string base = dir.str();
  EXPECT_TRUE(inside(base, base::path::native::Join(base, "a")));
  EXPECT_TRUE(inside(base, base::path::native::Join(base, "a/b")));
  EXPECT_FALSE(inside(base, base));
  EXPECT_FALSE(inside(base, base::path::native::Dir(base)));
  // Shares the base as a string prefix, so a plain starts_with comparison would wrongly accept it.
  // The relative path begins with ".." and gives it away.
  EXPECT_FALSE(inside(base, base + "-sibling"));
  EXPECT_FALSE(inside(base::path::native::Join(base, "a"), base::path::native::Join(base, "b")));
}

// Keeps the temporary folder together with the paths that point into it; the paths are of use as
// long as this object lives.
struct Built {
  testkit::TempDir dir;
  std::string archive;
  std::string stage;
  cliPackage pkg;
};

// `sizeDelta` moves the package's unpacked size away from what the members give, so a test can
// make the two disagree by a byte.
std::unique_ptr<Built> build(const std::vector<Member>& members, int64_t sizeDelta = 0,
                             const std::string& version = "0.170.0") {
  auto b = std::make_unique<Built>();
  b->archive = b->dir.Write("pkg.tgz", testtar::gzipOf(testtar::tarOf(members)));
  std::filesystem::create_directories(b->dir.path() / "stage");
  b->stage = b->dir.File("stage");
  // The package record is derived from the same members as the archive, so an added member does
  // not fail on the size alone.
  b->pkg = testtar::packageFor(version, members, kOrigin, kIntegrity);
  b->pkg.unpackedSize += sizeDelta;
  return b;
}

TEST(Extract, TheLayoutLands) {
  for (LongName variant : {LongName::kNone, LongName::kPax, LongName::kGnu}) {
    auto members = testtar::realLayout("0.170.0", "MZ console stand-in");
    // A native member with a long name, in the variant's form.
    const std::string longName = std::string(variant == LongName::kNone ? 40 : 120, 'r') + ".txt";
    members.push_back({std::string(testtar::kNative) + "codex-resources/" + longName, "long", '0', "", variant});
    auto b = build(members);
    base::Error e = extractNative(base::Context::Background(), b->archive, b->stage, b->pkg, kOrigin);
    ASSERT_FALSE(e) << static_cast<int>(variant) << ": " << e.Text();
    EXPECT_EQ(b->dir.Read("stage/bin/codex.exe"), "MZ console stand-in");
    EXPECT_EQ(b->dir.Read("stage/README.md"), "# Codex CLI\n");
    // The file keeps its content but not its name: package.json of the archive is found as
    // npm-package.json.
    EXPECT_NE(b->dir.Read("stage/npm-package.json").find("0.170.0-win32-x64"), std::string::npos);
    EXPECT_EQ(b->dir.Read("stage/codex-path/rg.exe"), "MZ rg stand-in");
    EXPECT_EQ(b->dir.Read("stage/codex-resources/" + longName), "long");
    // The archive's own top folder must not appear, since members are renamed into the stage's
    // root.
    EXPECT_FALSE(std::filesystem::exists(b->dir.path() / "stage" / "package"));
  }
}

// A registry that states no unpacked size: the largest one allowed bounds the
// unpacking, and the entries need not add up to it.
TEST(Extract, AnUnstatedSizeIsABoundOnly) {
  auto members = testtar::realLayout("0.170.0", "MZ console stand-in");
  auto b = build(members);
  b->pkg.unpackedSize = kMaxUnpackedSize;
  // Clearing this flag drops the final comparison of total and stated size; the size itself still
  // caps the total.
  b->pkg.unpackedSizeStated = false;
  base::Error e = extractNative(base::Context::Background(), b->archive, b->stage, b->pkg, kOrigin);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(b->dir.Read("stage/bin/codex.exe"), "MZ console stand-in");
  // Stated, the same size is a total the entries must meet.
  auto stated = build(members);
  // The members stay far below this size, so no limit in the loop stops them. The refusal comes
  // from the equality test after the last entry.
  stated->pkg.unpackedSize = kMaxUnpackedSize;
  EXPECT_EQ(extractNative(base::Context::Background(), stated->archive, stated->stage, stated->pkg, kOrigin),
            ErrBootstrapIntegrity());
}

// A failure of the system while unpacking keeps the system's error behind
// its outcome, on record.
TEST(Extract, SystemFailuresKeepTheirCause) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Built>()> make;
    const char* fault;  // the flush's failure, when set
    base::Error outcome;
    const char* cause;  // in the text and the record
  };
  auto real = [] { return build(testtar::realLayout("0.170.0", "MZ exe")); };
  const std::vector<Case> cases = {
      {"a flush the disk refuses", real, "FlushFileBuffers: There is not enough space on the disk. (112)",
       ErrBootstrapInstall(), "not enough space"},
      {"an archive gone",
       [] {
         auto b = build(testtar::realLayout("0.170.0", "MZ exe"));
         // Removed after the build, so the package and the stage are still valid and opening the
         // archive is the step that fails.
         std::filesystem::remove(b->dir.path() / "pkg.tgz");
         return b;
       },
       nullptr, ErrBootstrapDownload(), ""},
  };
  for (const auto& c : cases) {
    auto b = c.make();
    const std::string injected = c.fault ? c.fault : "";
    // Answers with the error at the flush point alone, and with success everywhere when the case
    // injects nothing.
    base::ScopedFaultHook hook([&](std::string_view p) {
      return p == "bootstrap.extract.flush" && !injected.empty() ? base::NewError(injected) : base::Error();
    });
    auto collector = std::make_shared<fault::Collector>();
    base::Error e = extractNative(fault::WithCollector(base::Context::Background(), collector), b->archive, b->stage,
                                  b->pkg, kOrigin);
    EXPECT_TRUE(base::Is(e, c.outcome)) << c.name << ": " << e.Text();
    // The outcome's own text has to come first, followed by a colon and the cause; rfind with
    // position 0 is a starts-with test.
    EXPECT_EQ(e.Text().rfind(c.outcome.Text() + ": ", 0), 0u) << c.name << ": " << e.Text();
    EXPECT_NE(e.Text().find(c.cause), std::string::npos) << c.name << ": " << e.Text();
    // One failure gives one record: the cause must not be reported again on its way up.
    ASSERT_EQ(collector->Details().size(), 1u) << c.name;
    EXPECT_EQ(collector->Details()[0].operation, "bootstrap.extract") << c.name;
    // At least the outcome and the system's error behind it.
    EXPECT_GE(collector->Details()[0].causes.size(), 2u) << c.name;
  }
}

// Each refused case changes one thing in a layout that otherwise passes, and the first case shows
// that the entry limit itself is allowed.
TEST(Extract, DoubtfulArchivesAreRefused) {
  const std::string n = testtar::kNative;
  auto with = [](std::vector<Member> extra) {
    auto m = testtar::realLayout("0.170.0", "MZ exe");
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  auto without = [](std::string_view name) {
    auto m = testtar::realLayout("0.170.0", "MZ exe");
    // Matches by ending, so the full native prefix need not be spelled out.
    std::erase_if(m, [&](const Member& x) { return x.name.ends_with(name); });
    return m;
  };
  std::vector<Member> manyFolders = testtar::realLayout("0.170.0", "MZ exe");
  // Grows the list to 2049 members, one over kMaxArchiveEntries. Folders with numbered names add
  // no bytes and no duplicates, so the count is the sole reason to refuse.
  for (int i = 0; manyFolders.size() < 2049; ++i) manyFolders.push_back({n + "d" + std::to_string(i), "", '5'});
  // The same list without its last folder: exactly 2048 entries.
  std::vector<Member> justEnough(manyFolders.begin(), manyFolders.end() - 1);
  std::vector<Member> untagged = testtar::realLayout("0.170.0", "MZ exe");
  // Relies on realLayout putting package.json first. The size record is built afterwards from the
  // changed data, so the manifest check is what refuses.
  untagged[0].data = R"({"name":"@openai/codex","version":"0.170.0"})";
  std::vector<Member> otherName = testtar::realLayout("0.170.0", "MZ exe");
  otherName[0].data = R"({"name":"codex","version":"0.170.0-win32-x64"})";

  struct Case {
    const char* name;
    std::vector<Member> members;
    int64_t sizeDelta;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"2048 entries pass", justEnough, 0, {}},
      {"package/other.txt", with({{"package/other.txt", "x"}}), 0, ErrBootstrapIntegrity()},
      {"a symbolic link", with({{n + "bin/link", "", '2', "codex.exe"}}), 0, ErrBootstrapIntegrity()},
      {"a hard link", with({{n + "bin/hard", "", '1', n + "bin/codex.exe"}}), 0, ErrBootstrapIntegrity()},
      {"a backslash", with({{n + "bin\\x.exe", "x"}}), 0, ErrBootstrapIntegrity()},
      {"CON.txt below the native prefix", with({{n + "codex-resources/CON.txt", "x"}}), 0, ErrBootstrapIntegrity()},
      {"a trailing dot", with({{n + "codex-resources/name.", "x"}}), 0, ErrBootstrapIntegrity()},
      {"case duplicates", with({{n + "BIN/codex.exe", "x"}}), 0, ErrBootstrapIntegrity()},
      {"total one short", testtar::realLayout("0.170.0", "MZ exe"), 1, ErrBootstrapIntegrity()},
      {"total one more", testtar::realLayout("0.170.0", "MZ exe"), -1, ErrBootstrapIntegrity()},
      {"a 2049th entry, a folder", manyFolders, 0, ErrBootstrapIntegrity()},
      {"version without the platform tag", untagged, 0, ErrBootstrapIntegrity()},
      {"another package name", otherName, 0, ErrBootstrapIntegrity()},
      {"no codex-package.json", without("codex-package.json"), 0, ErrBootstrapIntegrity()},
      {"an empty codex.exe", testtar::realLayout("0.170.0", ""), 0, ErrBootstrapIntegrity()},
      {"package.json as a folder", with({{"package/package.json/", "", '5'}}), 0, ErrBootstrapIntegrity()},
      {"a FIFO", with({{n + "fifo", "", '6'}}), 0, ErrBootstrapIntegrity()},
  };
  for (const auto& c : cases) {
    // A fresh stage for each case, because a refused archive may leave files behind and the next
    // run needs an empty folder.
    auto b = build(c.members, c.sizeDelta);
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->stage, b->pkg, kOrigin), c.want) << c.name;
  }
}

TEST(Extract, ArchiveAndStageChecks) {
  auto members = testtar::realLayout("0.170.0", "MZ exe");
  {
    auto b = build(members);
    // A single leftover file is enough to refuse the stage.
    b->dir.Write("stage/left.txt", "x");
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->stage, b->pkg, kOrigin),
              ErrBootstrapIntegrity());
  }
  {
    auto b = build(members);
    // Base::Is rather than equality, because the outcome carries the system's error as its cause.
    EXPECT_TRUE(base::Is(extractNative(base::Context::Background(), b->dir.File("absent.tgz"), b->stage, b->pkg,
                                       kOrigin),
                         ErrBootstrapDownload()));
    // A valid tar without the gzip wrapper. It fails at the first read, so the stage is still
    // empty for the case below.
    b->dir.Write("plain.tgz", testtar::tarOf(members));
    EXPECT_EQ(extractNative(base::Context::Background(), b->dir.File("plain.tgz"), b->stage, b->pkg, kOrigin),
              ErrBootstrapIntegrity());
    std::string cut = testtar::gzipOf(testtar::tarOf(members));
    // The gzip trailer has 8 bytes, so cutting 6 leaves the compressed data whole and breaks the
    // checksum. Files may have been written by the time this is noticed, so it has to be the last
    // case to use this stage.
    b->dir.Write("cut.tgz", cut.substr(0, cut.size() - 6));
    EXPECT_EQ(extractNative(base::Context::Background(), b->dir.File("cut.tgz"), b->stage, b->pkg, kOrigin),
              ErrBootstrapIntegrity());
  }
  {
    auto b = build(members);
    cliPackage bad = b->pkg;
    // Two version parts in place of three: the package record itself is refused before the archive
    // is opened.
    bad.version = "0.170";
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->stage, bad, kOrigin),
              ErrBootstrapIntegrity());
    EXPECT_TRUE(base::Is(extractNative(base::Context::Background(), b->archive, b->dir.File("missing-stage"), b->pkg,
                                       kOrigin),
                         ErrBootstrapIntegrity()));
  }
  {
    auto b = build(members);
    auto ended = base::WithCancel(base::Context::Background());
    // Ended before the call, so the first pass through the entry loop returns before it reads a
    // header.
    ended.cancel();
    EXPECT_EQ(extractNative(ended.ctx, b->archive, b->stage, b->pkg, kOrigin), ErrBootstrapCanceled());
  }
}

// ---------- swap ----------

struct SwapDirs {
  // Must stay the first member: the paths below are initialized from it, in order of declaration.
  testkit::TempDir dir;
  std::string dest = dir.File("cli");
  std::string cand = dir.File(".cli-stage-1");
  std::string journal = dir.File("cli-update.json");
  SwapDirs(bool original) {
    dir.Write(".cli-stage-1/bin/codex.exe", "new");
    if (original) dir.Write("cli/bin/codex.exe", "old");
  }
  std::string At(const std::string& name) { return dir.Read(name + "/bin/codex.exe"); }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir.path() / name); }
};

const TreeCheck kAccept = [](const std::string&) { return base::Error(); };

TEST(Swap, MovesTheCandidateAndKeepsTheOriginal) {
  for (bool original : {false, true}) {
    SwapDirs d(original);
    std::vector<std::string> checked;
    TreeCheck check = [&](const std::string& f) {
      checked.push_back(f);
      return base::Error();
    };
    // A null guard is accepted and means that nothing is asked between the steps.
    ASSERT_FALSE(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, check, nullptr));
    EXPECT_EQ(d.At("cli"), "new");
    EXPECT_FALSE(d.Exists(".cli-stage-1"));
    EXPECT_FALSE(d.Exists("cli-update.json"));
    EXPECT_EQ(d.Exists(".cli-stage-1.previous"), original);
    if (original) EXPECT_EQ(d.At(".cli-stage-1.previous"), "old");
    // The check runs twice, on the candidate before the move and on the destination after it.
    // Later tests count on this order to fail the second one.
    EXPECT_EQ(checked, (std::vector<std::string>{d.cand, d.dest}));
  }
  // Pins the exact bytes, as decodeSwapJournal accepts nothing but what the encoder writes.
  EXPECT_EQ(encodeSwapJournal({"D", "C", "C.previous", true}),
            R"({"destination":"D","candidate":"C","backup":"C.previous","had_original":true})");
}

TEST(Swap, LeftoversStopBeforeAnythingMoves) {
  for (const char* leftover : {"cli-update.json", ".cli-stage-1.previous"}) {
    SwapDirs d(true);
    // The backup is a folder, so it is created by writing a file into it; the journal is a plain
    // file.
    d.dir.Write(std::string(leftover) == "cli-update.json" ? "cli-update.json" : ".cli-stage-1.previous/x", "{}");
    EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, nullptr),
              ErrBootstrapRecovery())
        << leftover;
    EXPECT_EQ(d.At("cli"), "old");
    EXPECT_EQ(d.At(".cli-stage-1"), "new");
  }
  SwapDirs d(false);
  // The destination exists here but is a file, which is neither a free place nor a previous tree.
  d.dir.Write("cli", "a file where the tree goes");
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, nullptr),
            ErrBootstrapRecovery());
  // A candidate outside the destination's folder, or the destination itself.
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.dir.str(), d.journal, kAccept, nullptr),
            ErrBootstrapIntegrity());
  EXPECT_EQ(swapTree(base::Context::Background(), d.cand, d.cand, d.journal, kAccept, nullptr),
            ErrBootstrapIntegrity());
  // A candidate that does not exist is refused the same way.
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.dir.File("absent"), d.journal, kAccept, nullptr),
            ErrBootstrapIntegrity());
}

TEST(Swap, AFailedCheckOnTheDestinationRollsBack) {
  SwapDirs d(true);
  const base::Error refused = base::NewError("tree check: refused");
  int calls = 0;
  // The second call is the one on the destination, so the new tree is already in place when the
  // refusal comes and both moves have to be undone.
  TreeCheck check = [&](const std::string&) { return ++calls == 2 ? refused : base::Error(); };
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, check, nullptr), refused);
  EXPECT_EQ(d.At("cli"), "old");
  EXPECT_EQ(d.At(".cli-stage-1"), "new");
  EXPECT_FALSE(d.Exists("cli-update.json"));
  EXPECT_FALSE(d.Exists(".cli-stage-1.previous"));
}

// The guard fails at each checkpoint in turn; every one returns to "before".
TEST(Swap, AGuardFailingAtAnyCheckpointLeavesNoJournal) {
  const base::Error busy = base::NewError("E_MUTATOR: installer running");
  for (bool original : {false, true}) {
    // Expects at least six guard calls with and without an original; with fewer, the swap would
    // succeed and the comparison with `busy` would fail.
    for (int failAt = 1; failAt <= 6; ++failAt) {
      SwapDirs d(original);
      int calls = 0;
      // Fails once and then passes again, so the rollback itself is not held up by the guard.
      SwapGuard guard = [&] { return ++calls == failAt ? busy : base::Error(); };
      EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, guard), busy)
          << original << " " << failAt;
      EXPECT_FALSE(d.Exists("cli-update.json")) << failAt;
      EXPECT_EQ(d.At(".cli-stage-1"), "new") << failAt;
      // Without an original the destination must be gone again, not left as an empty folder.
      EXPECT_EQ(d.Exists("cli"), original) << failAt;
      if (original) EXPECT_EQ(d.At("cli"), "old") << failAt;
      EXPECT_FALSE(d.Exists(".cli-stage-1.previous")) << failAt;
    }
  }
  // A context that ends inside the guard: the cancellation comes first.
  SwapDirs d(false);
  auto cancelable = base::WithCancel(base::Context::Background());
  int calls = 0;
  SwapGuard guard = [&] {
    // The guard cancels but reports success, so the swap has to notice the ended context by
    // itself.
    if (++calls == 3) cancelable.cancel();
    return base::Error();
  };
  base::Error e = swapTree(cancelable.ctx, d.dest, d.cand, d.journal, kAccept, guard);
  EXPECT_TRUE(base::Is(e, ErrBootstrapCanceled())) << e.Text();
  // The cancellation's code must open the text, whatever else is joined to it.
  EXPECT_EQ(e.Text().rfind("E_BOOTSTRAP_CANCELED", 0), 0u);
  EXPECT_FALSE(d.Exists("cli-update.json"));
}

TEST(Swap, AFailingRollbackKeepsTheJournal) {
  for (const char* point : {"bootstrap.swap.rollback-candidate", "bootstrap.swap.rollback-original",
                            "bootstrap.swap.rollback-journal"}) {
    SwapDirs d(true);
    base::ScopedFaultHook hook([&](std::string_view p) {
      // Stays armed for the whole swap. The named point lies on the way back, so the swap runs
      // undisturbed until the refused check starts the rollback.
      return p == point ? base::NewError("injected") : base::Error();
    });
    ASSERT_TRUE(hook.armed());
    const base::Error refused = base::NewError("tree check: refused");
    int calls = 0;
    TreeCheck check = [&](const std::string&) { return ++calls == 2 ? refused : base::Error(); };
    base::Error e = swapTree(base::Context::Background(), d.dest, d.cand, d.journal, check, nullptr);
    EXPECT_TRUE(base::Is(e, ErrBootstrapRecovery())) << point << ": " << e.Text();
    // The error that started the rollback must remain findable next to the recovery error, which
    // leads the text.
    EXPECT_TRUE(base::Is(e, refused)) << point;
    EXPECT_EQ(e.Text().rfind("E_BOOTSTRAP_RECOVERY", 0), 0u) << point;
    // With the rollback unfinished, the journal is the one record of where the trees belong.
    EXPECT_TRUE(d.Exists("cli-update.json")) << point;
  }
  // A failed move of the candidate undoes the original's move and keeps the
  // system's error as its cause, on record.
  SwapDirs d(true);
  const base::Error denied = base::NewError("MoveFileExW: Access is denied. (5)");
  base::ScopedFaultHook hook([&](std::string_view p) {
    // Fails after the original has been moved aside, so there is one move to undo and the rollback
    // is free to succeed.
    return p == "bootstrap.swap.move-candidate" ? denied : base::Error();
  });
  auto collector = std::make_shared<fault::Collector>();
  base::Error e = swapTree(fault::WithCollector(base::Context::Background(), collector), d.dest, d.cand, d.journal,
                           kAccept, nullptr);
  EXPECT_TRUE(base::Is(e, ErrBootstrapInstall())) << e.Text();
  EXPECT_TRUE(base::Is(e, denied));
  // The code is read from the front of the text, so joining the system's error must not push it
  // back.
  EXPECT_EQ(base::ErrorCode(e.Text()), "E_BOOTSTRAP_INSTALL");
  ASSERT_EQ(collector->Details().size(), 1u);
  EXPECT_EQ(collector->Details()[0].operation, "bootstrap.swap.move");
  EXPECT_NE(collector->Details()[0].message.find("Access is denied"), std::string::npos);
  EXPECT_EQ(d.At("cli"), "old");
  EXPECT_FALSE(d.Exists("cli-update.json"));
}

// ---------- the way back from a killed swap ----------

// A swap killed at `point` (its first passage), as the next run finds it.
void killSwapAt(SwapDirs& d, std::string_view point) {
  int at = 0;
  {
    // The probe starts with an original exactly when `d` has one, because the sequence of moments
    // may depend on it.
    SwapDirs probe(d.Exists("cli"));
    testing::KillAt dry(probe.dir.str(), 0);
    ASSERT_FALSE(swapTree(base::Context::Background(), probe.dest, probe.cand, probe.journal, kAccept, nullptr));
    const auto& m = dry.Moments();
    // Moments are counted from 1 and the vector from 0. A point that is not found gives size + 1,
    // which the next line catches.
    at = static_cast<int>(std::find(m.begin(), m.end(), point) - m.begin()) + 1;
    ASSERT_LE(at, static_cast<int>(m.size())) << point;
  }
  testing::KillAt kill(d.dir.str(), at);
  // The swap still returns success under the kill. Restore then gives the folder the state that
  // the next run is to find.
  ASSERT_FALSE(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, nullptr));
  kill.Restore();
}

// A kill at every moment of a swap (each fault point and guard call), then
// the rerun's recovery with a check that passes or refuses: the new tree in
// place, or the state before the swap; the journal gone either way.
TEST(SwapRecovery, AKillAtEveryMomentGoesForwardOrBack) {
  for (bool original : {false, true}) {
    int moments = 0;
    {
      SwapDirs d(original);
      testing::KillAt dry(d.dir.str(), 0);
      ASSERT_FALSE(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept,
                            [&] { return dry.Tick("guard"), base::Error(); }));
      moments = static_cast<int>(dry.Moments().size());
    }
    // Keeps the loop below from passing with few or no moments to try.
    ASSERT_GT(moments, 8);
    for (int at = 1; at <= moments; ++at) {
      for (bool passes : {true, false}) {
        SwapDirs d(original);
        std::string moment;
        {
          testing::KillAt kill(d.dir.str(), at);
          ASSERT_FALSE(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept,
                                [&] { return kill.Tick("guard"), base::Error(); }));
          // Kept for the trace message, since a bare number says little when a case fails.
          moment = kill.Moments()[at - 1];
          kill.Restore();
        }
        SCOPED_TRACE(::testing::Message() << original << " " << at << " " << moment << " " << passes);
        // Read before the recovery, which removes the journal. It decides which outcome is
        // expected.
        const bool journaled = d.Exists("cli-update.json");
        TreeCheck check = [&](const std::string&) {
          return passes ? base::Error() : base::NewError("tree check: refused");
        };
        auto r = recoverSwap(base::Context::Background(), d.dest, d.journal, check, nullptr);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_FALSE(d.Exists("cli-update.json"));
        if (!journaled) {
          EXPECT_EQ(*r, swapRecovery::kNone);
          continue;  // before the journal, or after the swap: nothing to end
        }
        if (passes) {
          EXPECT_EQ(*r, swapRecovery::kCompleted);
          EXPECT_EQ(d.At("cli"), "new");
          EXPECT_FALSE(d.Exists(".cli-stage-1"));
          // Going forward keeps the original as the backup, just as an undisturbed swap does.
          EXPECT_EQ(d.Exists(".cli-stage-1.previous"), original);
        } else {
          EXPECT_EQ(*r, swapRecovery::kRestored);
          // Going back returns the candidate to its own place as well; the new tree is not
          // deleted.
          EXPECT_EQ(d.At(".cli-stage-1"), "new");
          EXPECT_EQ(d.Exists("cli"), original);
          if (original) EXPECT_EQ(d.At("cli"), "old");
          EXPECT_FALSE(d.Exists(".cli-stage-1.previous"));
        }
      }
    }
  }
}

// Killed at the candidate's move: the rerun finishes it, and a second
// recovery finds nothing left to do.
TEST(SwapRecovery, AKillAtTheCandidateMoveIsFinished) {
  SwapDirs k(false);
  killSwapAt(k, "bootstrap.swap.move-candidate");
  ASSERT_TRUE(k.Exists("cli-update.json"));
  // Confirms the state this test is about: the journal is written, but the candidate has not
  // arrived.
  ASSERT_FALSE(k.Exists("cli"));
  std::vector<std::string> checked;
  TreeCheck check = [&](const std::string& f) {
    checked.push_back(f);
    return base::Error();
  };
  auto r = recoverSwap(base::Context::Background(), k.dest, k.journal, check, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, swapRecovery::kCompleted);
  // The recovery checks the candidate where it lies before moving it, then once more at the
  // destination.
  EXPECT_EQ(checked, (std::vector<std::string>{k.cand, k.dest}));
  EXPECT_EQ(k.At("cli"), "new");
  EXPECT_FALSE(k.Exists(".cli-stage-1"));
  EXPECT_FALSE(k.Exists("cli-update.json"));
  // Running it again does no harm: without a journal it reports kNone.
  r = recoverSwap(base::Context::Background(), k.dest, k.journal, check, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, swapRecovery::kNone);
}
// A recovery killed at any of its moments is ended by the next one.
TEST(SwapRecovery, AKillDuringTheRecoveryIsEndedByTheNext) {
  for (bool original : {false, true}) {
    // One kill before the candidate's move and one after it, so the recovery starts from either
    // side of that step.
    for (const char* point : {"bootstrap.swap.move-candidate", "bootstrap.swap.check-destination"}) {
      for (bool passes : {true, false}) {
        TreeCheck check = [&](const std::string&) {
          return passes ? base::Error() : base::NewError("tree check: refused");
        };
        int moments = 0;
        {
          SwapDirs d(original);
          killSwapAt(d, point);
          // Zero kills nothing and just records the moments, this time those of the recovery.
          testing::KillAt dry(d.dir.str(), 0);
          ASSERT_TRUE(recoverSwap(base::Context::Background(), d.dest, d.journal, check, nullptr));
          moments = static_cast<int>(dry.Moments().size());
        }
        for (int at = 1; at <= moments; ++at) {
          SwapDirs d(original);
          // Each round rebuilds the killed swap, as the recovery below changes the folder.
          killSwapAt(d, point);
          {
            testing::KillAt kill(d.dir.str(), at);
            ASSERT_TRUE(recoverSwap(base::Context::Background(), d.dest, d.journal, check, nullptr));
            kill.Restore();
          }
          SCOPED_TRACE(::testing::Message() << original << " " << point << " " << passes << " " << at);
          auto r = recoverSwap(base::Context::Background(), d.dest, d.journal, check, nullptr);
          ASSERT_TRUE(r) << r.error().Text();
          // The result value is not compared: a recovery killed after it removed the journal
          // leaves kNone for the next one. The trees and the missing journal are what must agree.
          EXPECT_FALSE(d.Exists("cli-update.json"));
          if (passes) {
            EXPECT_EQ(d.At("cli"), "new");
            EXPECT_FALSE(d.Exists(".cli-stage-1"));
          } else {
            EXPECT_EQ(d.At(".cli-stage-1"), "new");
            EXPECT_EQ(d.Exists("cli"), original);
            if (original) EXPECT_EQ(d.At("cli"), "old");
          }
        }
      }
    }
  }
}

// What no swap leaves, or a journal it did not write, is left for a repair
// by hand: nothing moves and the journal stays.
TEST(SwapRecovery, WhatNoSwapLeavesIsRefused) {
  struct Case {
    const char* name;
    std::function<void(SwapDirs&)> setup;
  };
  // Writes a journal in the true format, so a case is refused for what it says and not for how it
  // is written.
  auto journalFor = [](SwapDirs& d, const std::string& dest, bool had) {
    d.dir.Write("cli-update.json", encodeSwapJournal({dest, d.cand, d.cand + ".previous", had}));
  };
  const std::vector<Case> cases = {
      {"not our journal", [](SwapDirs& d) { d.dir.Write("cli-update.json", "{}"); }},
      {"another destination", [&](SwapDirs& d) { journalFor(d, d.dir.File("other"), false); }},
      {"a candidate outside", [](SwapDirs& d) {
         // The candidate is the folder that holds the destination, not a sibling of it.
         d.dir.Write("cli-update.json", encodeSwapJournal({d.dest, d.dir.str(), d.dir.str() + ".previous", false}));
       }},
      {"both trees and no original on record", [&](SwapDirs& d) {
         // The journal says there was no original, so nothing explains the tree at the destination
         // while the candidate is still in its place.
         d.dir.Write("cli/bin/codex.exe", "someone's");
         journalFor(d, d.dest, false);
       }},
      {"an original gone missing", [&](SwapDirs& d) {
         // The journal claims an original, yet the candidate, the destination and the backup are
         // all absent.
         std::filesystem::remove_all(d.dir.path() / ".cli-stage-1");
         journalFor(d, d.dest, true);
       }},
      {"a destination that is a file", [&](SwapDirs& d) {
         d.dir.Write("cli", "a file");
         journalFor(d, d.dest, false);
       }},
  };
  for (const auto& c : cases) {
    SwapDirs d(false);
    c.setup(d);
    // Taken before the recovery so that the bytes, not merely the existence of the journal, can be
    // compared afterwards.
    const std::string journal = d.dir.Read("cli-update.json");
    int checks = 0;
    auto r = recoverSwap(base::Context::Background(), d.dest, d.journal, [&](const std::string&) {
      ++checks;
      return base::Error();
    }, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrBootstrapRecovery())) << c.name;
    EXPECT_EQ(d.dir.Read("cli-update.json"), journal) << c.name;
    // The refusal comes from the journal and the folders alone; the tree check must not have run.
    EXPECT_EQ(checks, 0) << c.name;
  }
  // A move that fails keeps the journal too; the next recovery ends it.
  SwapDirs d(false);
  killSwapAt(d, "bootstrap.swap.move-candidate");
  {
    // The braces end the hook, so the second recovery below meets no fault and can finish from the
    // kept journal.
    base::ScopedFaultHook hook([](std::string_view p) {
      return p == "bootstrap.swap.recover-move" ? base::NewError("MoveFileExW: 32") : base::Error();
    });
    auto r = recoverSwap(base::Context::Background(), d.dest, d.journal, kAccept, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBootstrapRecovery())) << r.error().Text();
    EXPECT_TRUE(d.Exists("cli-update.json"));
  }
  auto r = recoverSwap(base::Context::Background(), d.dest, d.journal, kAccept, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, swapRecovery::kCompleted);
}
}  // namespace
}  // namespace vq::bootstrap
