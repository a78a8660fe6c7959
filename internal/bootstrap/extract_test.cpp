#include "internal/bootstrap/extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/tarball_test.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

using testtar::LongName;
using testtar::Member;

constexpr std::string_view kOrigin = "https://registry.example";
const std::string kIntegrity = "sha512-" + std::string(86, 'A') + "==";

TEST(Extract, ArchivePathRules) {
  for (const char* ok : {"package", "package/vendor/x/bin/codex.exe", "a.b.c", "COM", "COM10.txt", "CONSOLE.txt",
                         "x.CON", "lpt.txt"}) {
    EXPECT_TRUE(archivePath(ok)) << ok;
  }
  for (const char* bad : {"", "/abs", "a\\b", "c:x", "a//b", "a/./b", "a/../b", "a/", "./a", "..", "a/b.",
                          "a/b ", "CON.txt", "dir/con", "nul.tar.gz", "COM1", "lpt9.log", "aux", "a<b", "a>b",
                          "a|b", "a?b", "a*b", "a\"b", "tab\tname"}) {
    EXPECT_FALSE(archivePath(bad)) << bad;
  }
  EXPECT_FALSE(archivePath(std::string("a\0b", 3)));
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
  EXPECT_FALSE(inside(base, base + "-sibling"));
  EXPECT_FALSE(inside(base::path::native::Join(base, "a"), base::path::native::Join(base, "b")));
}

struct Built {
  testkit::TempDir dir;
  std::string archive;
  std::string stage;
  cliPackage pkg;
};

std::unique_ptr<Built> build(const std::vector<Member>& members, int64_t sizeDelta = 0,
                             const std::string& version = "0.170.0") {
  auto b = std::make_unique<Built>();
  b->archive = b->dir.Write("pkg.tgz", testtar::gzipOf(testtar::tarOf(members)));
  std::filesystem::create_directories(b->dir.path() / "stage");
  b->stage = b->dir.File("stage");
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
    EXPECT_NE(b->dir.Read("stage/npm-package.json").find("0.170.0-win32-x64"), std::string::npos);
    EXPECT_EQ(b->dir.Read("stage/codex-path/rg.exe"), "MZ rg stand-in");
    EXPECT_EQ(b->dir.Read("stage/codex-resources/" + longName), "long");
    EXPECT_FALSE(std::filesystem::exists(b->dir.path() / "stage" / "package"));
  }
}

TEST(Extract, DoubtfulArchivesAreRefused) {
  const std::string n = testtar::kNative;
  auto with = [](std::vector<Member> extra) {
    auto m = testtar::realLayout("0.170.0", "MZ exe");
    for (auto& e : extra) m.push_back(std::move(e));
    return m;
  };
  auto without = [](std::string_view name) {
    auto m = testtar::realLayout("0.170.0", "MZ exe");
    std::erase_if(m, [&](const Member& x) { return x.name.ends_with(name); });
    return m;
  };
  std::vector<Member> manyFolders = testtar::realLayout("0.170.0", "MZ exe");
  for (int i = 0; manyFolders.size() < 2049; ++i) manyFolders.push_back({n + "d" + std::to_string(i), "", '5'});
  std::vector<Member> justEnough(manyFolders.begin(), manyFolders.end() - 1);
  std::vector<Member> untagged = testtar::realLayout("0.170.0", "MZ exe");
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
    auto b = build(c.members, c.sizeDelta);
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->stage, b->pkg, kOrigin), c.want) << c.name;
  }
}

TEST(Extract, ArchiveAndStageChecks) {
  auto members = testtar::realLayout("0.170.0", "MZ exe");
  {
    auto b = build(members);
    b->dir.Write("stage/left.txt", "x");
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->stage, b->pkg, kOrigin),
              ErrBootstrapIntegrity());
  }
  {
    auto b = build(members);
    EXPECT_EQ(extractNative(base::Context::Background(), b->dir.File("absent.tgz"), b->stage, b->pkg, kOrigin),
              ErrBootstrapDownload());
    b->dir.Write("plain.tgz", testtar::tarOf(members));
    EXPECT_EQ(extractNative(base::Context::Background(), b->dir.File("plain.tgz"), b->stage, b->pkg, kOrigin),
              ErrBootstrapIntegrity());
    std::string cut = testtar::gzipOf(testtar::tarOf(members));
    b->dir.Write("cut.tgz", cut.substr(0, cut.size() - 6));
    EXPECT_EQ(extractNative(base::Context::Background(), b->dir.File("cut.tgz"), b->stage, b->pkg, kOrigin),
              ErrBootstrapIntegrity());
  }
  {
    auto b = build(members);
    cliPackage bad = b->pkg;
    bad.version = "0.170";
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->stage, bad, kOrigin),
              ErrBootstrapIntegrity());
    EXPECT_EQ(extractNative(base::Context::Background(), b->archive, b->dir.File("missing-stage"), b->pkg, kOrigin),
              ErrBootstrapIntegrity());
  }
  {
    auto b = build(members);
    auto ended = base::WithCancel(base::Context::Background());
    ended.cancel();
    EXPECT_EQ(extractNative(ended.ctx, b->archive, b->stage, b->pkg, kOrigin), ErrBootstrapCanceled());
  }
}

// ---------- swap ----------

struct SwapDirs {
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
    ASSERT_FALSE(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, check, nullptr));
    EXPECT_EQ(d.At("cli"), "new");
    EXPECT_FALSE(d.Exists(".cli-stage-1"));
    EXPECT_FALSE(d.Exists("cli-update.json"));
    EXPECT_EQ(d.Exists(".cli-stage-1.previous"), original);
    if (original) EXPECT_EQ(d.At(".cli-stage-1.previous"), "old");
    EXPECT_EQ(checked, (std::vector<std::string>{d.cand, d.dest}));
  }
  EXPECT_EQ(encodeSwapJournal({"D", "C", "C.previous", true}),
            R"({"destination":"D","candidate":"C","backup":"C.previous","had_original":true})");
}

TEST(Swap, LeftoversStopBeforeAnythingMoves) {
  for (const char* leftover : {"cli-update.json", ".cli-stage-1.previous"}) {
    SwapDirs d(true);
    d.dir.Write(std::string(leftover) == "cli-update.json" ? "cli-update.json" : ".cli-stage-1.previous/x", "{}");
    EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, nullptr),
              ErrBootstrapRecovery())
        << leftover;
    EXPECT_EQ(d.At("cli"), "old");
    EXPECT_EQ(d.At(".cli-stage-1"), "new");
  }
  SwapDirs d(false);
  d.dir.Write("cli", "a file where the tree goes");
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, nullptr),
            ErrBootstrapRecovery());
  // A candidate outside the destination's folder, or the destination itself.
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.dir.str(), d.journal, kAccept, nullptr),
            ErrBootstrapIntegrity());
  EXPECT_EQ(swapTree(base::Context::Background(), d.cand, d.cand, d.journal, kAccept, nullptr),
            ErrBootstrapIntegrity());
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.dir.File("absent"), d.journal, kAccept, nullptr),
            ErrBootstrapIntegrity());
}

TEST(Swap, AFailedCheckOnTheDestinationRollsBack) {
  SwapDirs d(true);
  const base::Error refused = base::NewError("tree check: refused");
  int calls = 0;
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
    for (int failAt = 1; failAt <= 6; ++failAt) {
      SwapDirs d(original);
      int calls = 0;
      SwapGuard guard = [&] { return ++calls == failAt ? busy : base::Error(); };
      EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, guard), busy)
          << original << " " << failAt;
      EXPECT_FALSE(d.Exists("cli-update.json")) << failAt;
      EXPECT_EQ(d.At(".cli-stage-1"), "new") << failAt;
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
    if (++calls == 3) cancelable.cancel();
    return base::Error();
  };
  base::Error e = swapTree(cancelable.ctx, d.dest, d.cand, d.journal, kAccept, guard);
  EXPECT_TRUE(base::Is(e, ErrBootstrapCanceled())) << e.Text();
  EXPECT_EQ(e.Text().rfind("E_BOOTSTRAP_CANCELED", 0), 0u);
  EXPECT_FALSE(d.Exists("cli-update.json"));
}

TEST(Swap, AFailingRollbackKeepsTheJournal) {
  for (const char* point : {"bootstrap.swap.rollback-candidate", "bootstrap.swap.rollback-original",
                            "bootstrap.swap.rollback-journal"}) {
    SwapDirs d(true);
    base::ScopedFaultHook hook([&](std::string_view p) {
      return p == point ? base::NewError("injected") : base::Error();
    });
    ASSERT_TRUE(hook.armed());
    const base::Error refused = base::NewError("tree check: refused");
    int calls = 0;
    TreeCheck check = [&](const std::string&) { return ++calls == 2 ? refused : base::Error(); };
    base::Error e = swapTree(base::Context::Background(), d.dest, d.cand, d.journal, check, nullptr);
    EXPECT_TRUE(base::Is(e, ErrBootstrapRecovery())) << point << ": " << e.Text();
    EXPECT_TRUE(base::Is(e, refused)) << point;
    EXPECT_EQ(e.Text().rfind("E_BOOTSTRAP_RECOVERY", 0), 0u) << point;
    EXPECT_TRUE(d.Exists("cli-update.json")) << point;
  }
  // A failed move of the candidate undoes the original's move.
  SwapDirs d(true);
  base::ScopedFaultHook hook([](std::string_view p) {
    return p == "bootstrap.swap.move-candidate" ? base::NewError("injected") : base::Error();
  });
  EXPECT_EQ(swapTree(base::Context::Background(), d.dest, d.cand, d.journal, kAccept, nullptr),
            ErrBootstrapInstall());
  EXPECT_EQ(d.At("cli"), "old");
  EXPECT_FALSE(d.Exists("cli-update.json"));
}

}  // namespace
}  // namespace vq::bootstrap
