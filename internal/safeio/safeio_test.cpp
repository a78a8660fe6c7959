/*
 * Checks the safe file operations against files in temporary folders: bounded reads,
 * compare-and-swap writes, backups, removal of expected content, private folders and the recovery
 * of interrupted swaps. The caller's belief about a file travels as a Snapshot, and a compared
 * write or removal goes through only while the disk still matches it. Fault points inside the
 * write let a test edit the target or stop the swap at a chosen step; the checks then look at the
 * error, the target's bytes and the candidates left beside it. A base::Error converts to true when
 * it holds a failure, so EXPECT_FALSE around an operation means success.
 */
#include "internal/safeio/safeio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "internal/base/faultpoint.hpp"
#include "internal/base/json.hpp"
#include "internal/safeio/sys.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::safeio {
namespace {

using testfs::Candidates;
using testfs::EditAt;
using testfs::HookReset;
using testfs::TempDir;

// A default Snapshot stands for a file that does not exist.
Snapshot Missing() { return Snapshot{}; }
// Holding("") is an existing empty file and differs from Missing(); the exists flag, not the byte
// count, tells them apart.
Snapshot Holding(std::string bytes) { return Snapshot{true, std::move(bytes)}; }

TEST(Snapshot, JsonFormAndSame) {
  // Empty content leaves the "bytes" key out, so "exists" alone separates an empty file from an
  // absent one.
  EXPECT_EQ(ToJson(Holding("")), R"({"exists":true})");
  EXPECT_EQ(ToJson(Missing()), R"({"exists":false})");
  // Content is stored as Base64: 61 62 0a becomes "YWIK".
  EXPECT_EQ(ToJson(Holding("ab\n")), R"({"exists":true,"bytes":"YWIK"})");

  // The round trip includes bytes that are not valid UTF-8. The explicit length of 3 is needed
  // because a string built from the bare literal would end at its leading NUL and be empty.
  for (const Snapshot& s : {Missing(), Holding(""), Holding(std::string("\0\xff\x01", 3))}) {
    auto doc = ToJson(s);
    auto v = base::ParseJson(doc);
    ASSERT_TRUE(v) << doc;
    auto back = SnapshotFromJson(*v);
    ASSERT_TRUE(back) << doc;
    EXPECT_TRUE(Same(*back, s)) << doc;
  }
  // Each entry is well-formed JSON, so the refusal has to come from SnapshotFromJson: a missing
  // key, a number for the flag, Base64 of three characters without padding, bytes for an absent
  // file, an unknown key, and an array instead of an object.
  for (std::string_view bad : {R"({})", R"({"exists":1})", R"({"exists":true,"bytes":"YWI"})",
                               R"({"exists":false,"bytes":"YWIK"})", R"({"exists":true,"extra":1})", R"([])"}) {
    auto v = base::ParseJson(bad);
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(SnapshotFromJson(*v)) << bad;
  }
  EXPECT_TRUE(Same(Holding(""), Holding("")));
  EXPECT_FALSE(Same(Holding(""), Missing()));
  EXPECT_FALSE(Same(Holding("a"), Holding("b")));
  // The standard SHA-256 test vector for "abc", which also fixes the form as lowercase hex.
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CheckPath, RefusesRelativeAndNetworkAcceptsMissingParts) {
  for (std::string_view p : {"", "relative/file", "./x"}) {
    EXPECT_EQ(CheckPath(p).Text(), "E_PATH: caminho não absoluto") << p;
  }
#ifdef _WIN32
  // A drive letter without a separator is relative to the current folder of that drive, so it is
  // refused as not absolute.
  EXPECT_EQ(CheckPath("C:relative").Text(), "E_PATH: caminho não absoluto");
  for (std::string_view p : {R"(\\server\share\x)", R"(//server/share/x)", R"(\\?\C:\x)", R"(\\.\PhysicalDrive0)"}) {
    EXPECT_EQ(CheckPath(p).Text(), "E_PATH: pasta de rede não suportada") << p;
  }
#else
  // Elsewhere a backslash is an ordinary character, so the same text has no leading slash and
  // counts as relative.
  EXPECT_EQ(CheckPath(R"(\\server\share\x)").Text(), "E_PATH: caminho não absoluto");
#endif
  TempDir dir;
  // Components that do not exist yet are accepted, because writes create missing parent folders
  // after this check.
  EXPECT_FALSE(CheckPath(dir / "not/yet/there.txt"));
  EXPECT_FALSE(CheckPath(dir.path()));
}

// Every operation refuses a path through a linked folder before touching a
// file. testdata/linkdir is a symbolic link to testdata/realdir; under Wine a
// Unix link to a folder shows the reparse-point attribute, so the Windows
// build sees it the way it sees a junction. (Wine cannot create real NTFS
// junctions, so junctions themselves are not exercised here.)
TEST(CheckPath, LinkedComponentIsRefusedByEveryOperation) {
  const std::string real = testfs::Testdata("realdir");
  const std::string through = testfs::Testdata("linkdir/new.txt");
  const std::string want = "E_PATH: link ou junction não é permitido";
  auto ctx = base::Context::Background();

  // The link is refused as the last component as well as in the middle of a path.
  EXPECT_EQ(CheckPath(testfs::Testdata("linkdir")).Text(), want);
  EXPECT_EQ(CheckPath(through).Text(), want);
  EXPECT_EQ(ErrOf(Read(through)).Text(), want);
  EXPECT_EQ(WriteAtomicCompare(through, Missing(), "x").Text(), want);
  EXPECT_EQ(WritePrivate(through, "x").Text(), want);
  EXPECT_EQ(PrivateDir(testfs::Testdata("linkdir/sub")).Text(), want);
  EXPECT_EQ(ErrOf(Backup(testfs::Testdata("linkdir/bak"), "config", Missing())).Text(), want);
  EXPECT_EQ(RemoveOwned(testfs::Testdata("linkdir/.keep"), Holding("")).Text(), want);
  EXPECT_EQ(ErrOf(ReadStream(ctx, testfs::Testdata("linkdir/.keep"))).Text(), want);
  // The null producer does no harm here because the path is checked before the producer is looked
  // at.
  EXPECT_EQ(ErrOf(WriteStream(ctx, through, "", "", nullptr)).Text(), want);
  // The source is reached through the real folder and its hash is the right one for an empty file,
  // so only the target path can cause the refusal. An empty expected hash would be refused before
  // the path check.
  EXPECT_EQ(CopyStream(ctx, testfs::Testdata("realdir/.keep"), through, "", Hash("")).Text(), want);
  EXPECT_EQ(CreateDurable(through, "x", 16).Text(), want);
  EXPECT_EQ(ErrOf(StageBeside(ctx, through, nullptr, false)).Text(), want);
  EXPECT_EQ(RemoveLeftover(testfs::Testdata("linkdir/.keep")).Text(), want);

  // The real folder still holds just its empty .keep, which shows that no operation wrote or
  // removed anything through the link.
  EXPECT_EQ(testfs::List(real), std::vector<std::string>{".keep"});
  EXPECT_EQ(testfs::ReadFile(testfs::Join(real, ".keep")), "");
}

TEST(ReadLimit, MissingFolderLimitsAndSize) {
  TempDir dir;
  // A missing file is a successful read with exists false, not an error, so callers can pass the
  // result on as the expectation of a later write.
  auto missing = Read(dir / "absent.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_TRUE(missing->bytes.empty());

  // The same holds when the parent folders are missing too.
  auto in_missing_folder = Read(dir / "no/such/file");
  ASSERT_TRUE(in_missing_folder);
  EXPECT_FALSE(in_missing_folder->exists);

  // Zero and negative limits are refused even though the file is absent, a case that would
  // otherwise succeed; the limit is judged first.
  EXPECT_EQ(ErrOf(ReadLimit(dir / "absent.txt", 0)).Text(), "E_SIZE: limite inválido");
  EXPECT_EQ(ErrOf(ReadLimit(dir / "absent.txt", -5)).Text(), "E_SIZE: limite inválido");
  // A folder gets the same error as an oversized file, so the text alone does not tell the two
  // apart.
  EXPECT_EQ(ErrOf(Read(dir.path())).Text(), "E_READ: arquivo não regular ou muito grande");

  const std::string f = dir / "f.bin";
  testfs::WriteFile(f, "12345");
  // The limit is inclusive: five bytes fail with a limit of 4 and pass with a limit of 5.
  EXPECT_EQ(ErrOf(ReadLimit(f, 4)).Text(), "E_READ: arquivo não regular ou muito grande");
  auto exact = ReadLimit(f, 5);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(Same(*exact, Holding("12345")));

  testfs::WriteFile(f, "");
  auto empty = Read(f);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Same(*empty, Holding("")));
}

TEST(WriteAtomicCompare, CreatesAndReplacesAgainstTheExpectation) {
  TempDir dir;
  const std::string f = dir / "sub/dir/config.toml";
  // The folders sub/dir do not exist yet; the write creates them. Each later write has to name the
  // bytes left by the one before it.
  ASSERT_FALSE(WriteAtomicCompare(f, Missing(), "one\n"));
  EXPECT_EQ(testfs::ReadFile(f), "one\n");
  ASSERT_FALSE(WriteAtomicCompare(f, Holding("one\n"), "two\n"));
  EXPECT_EQ(testfs::ReadFile(f), "two\n");
  // Empty new content truncates the file to zero bytes and does not delete it.
  ASSERT_FALSE(WriteAtomicCompare(f, Holding("two\n"), ""));
  EXPECT_EQ(testfs::ReadFile(f), "");
  EXPECT_TRUE(Candidates(dir / "sub/dir").empty());
}

TEST(WriteAtomicCompare, WrongExpectationChangesNothing) {
  // file_exists decides whether "current" is on disk, and expected is what the caller wrongly
  // believes; every row must end in ErrChanged.
  struct Case {
    const char* name;
    bool file_exists;
    Snapshot expected;
  };
  const Case cases[] = {
      {"expects missing, file exists", true, Missing()},
      {"expects other bytes", true, Holding("other")},
      {"expects empty file", true, Holding("")},
      {"expects a file, none there", false, Holding("current")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string f = dir / "x.json";
    if (c.file_exists) testfs::WriteFile(f, "current");
    // Comparing the whole listing, not just the target, also catches a candidate left behind or a
    // target created by the refused write.
    auto before = testfs::List(dir.path());
    base::Error err = WriteAtomicCompare(f, c.expected, "new");
    EXPECT_TRUE(base::Is(err, ErrChanged())) << err.Text();
    EXPECT_EQ(err.Text(), "E_CHANGED: o arquivo mudou durante a operação; nenhuma substituição foi feita");
    EXPECT_EQ(testfs::List(dir.path()), before);
    if (c.file_exists) EXPECT_EQ(testfs::ReadFile(f), "current");
  }
}

TEST(WriteAtomicCompare, SizeIsCheckedBeforeAnything) {
  // A relative path would fail CheckPath; the size refusal comes first.
  EXPECT_EQ(WriteAtomicCompareLimit("relative", Missing(), "12345", 4).Text(), "E_SIZE: arquivo excede o limite");
  // A limit of zero is refused even for empty content, which would fit it; with a limit of 4, the
  // five bytes above fail by size.
  EXPECT_EQ(WriteAtomicCompareLimit("relative", Missing(), "", 0).Text(), "E_SIZE: arquivo excede o limite");
}

TEST(WriteAtomicCompare, ChangeBetweenReadAndSwapKeepsTheOtherWritersBytes) {
  HookReset reset;
  TempDir dir;
  const std::string f = dir / "auth.json";
  testfs::WriteFile(f, "original");
  std::vector<std::string> seen;
  // The edit lands after the new bytes are staged but before the target is compared again. The
  // names of the candidates present at that moment are collected in seen.
  EditAt("safeio.write.before-recheck", dir.path(), f, "edited by the user", &seen);
  base::Error err = WriteAtomicCompare(f, Holding("original"), "ours");
  // Exactly one candidate proves that the hook ran and that staging comes before the second
  // comparison. Without this check the test could pass with the hook never reached.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.veltrasquimore-[0-9a-f]{32}\.tmp)"))) << seen[0];
  EXPECT_TRUE(base::Is(err, ErrChanged())) << err.Text();
  EXPECT_EQ(testfs::ReadFile(f), "edited by the user");
  EXPECT_TRUE(Candidates(dir.path()).empty());
}

TEST(WriteAtomicCompare, ExpectedMissingNeverOverwritesAFileThatAppeared) {
  HookReset reset;
  // The file appears at two different moments. Before the recheck, the comparison sees it and
  // reports ErrChanged. Before the swap, the comparison is already over and the move itself has to
  // fail, which gives the E_REPLACE text instead.
  for (const char* point : {"safeio.write.before-recheck", "safeio.write.before-swap"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    const std::string f = dir / "new.json";
    testfs::OnPoint([&](std::string_view at) {
      if (at == point) testfs::WriteFile(f, "theirs");
    });
    base::Error err = WriteAtomicCompare(f, Missing(), "ours");
    ASSERT_TRUE(err);
    if (std::string_view(point) == "safeio.write.before-recheck") {
      EXPECT_TRUE(base::Is(err, ErrChanged())) << err.Text();
    } else {
      // Only the move that refuses an existing name stands between the two.
      EXPECT_TRUE(err.Text().starts_with("E_REPLACE: não foi possível trocar o arquivo; verifique a recuperação"))
          << err.Text();
    }
    EXPECT_EQ(testfs::ReadFile(f), "theirs");
    EXPECT_TRUE(Candidates(dir.path()).empty());
    // The hook captures point and f by reference, and both end with this iteration, so it has to
    // be cleared before they go out of scope.
    testfs::OnPoint(nullptr);
  }
}

TEST(WriteAtomicCompare, SwapPrimitiveRefusesAnExistingName) {
  TempDir dir;
  const std::string cand = dir / "cand.tmp";
  const std::string target = dir / "target";
  testfs::WriteFile(cand, "new");
  testfs::WriteFile(target, "old");
  const std::string backup = dir / "old.tmp";
  // The last argument says whether the target is expected to exist. With false, an existing name
  // makes the swap fail and leaves the candidate in place, which the next call relies on.
  EXPECT_TRUE(sys::SwapCandidate(cand, target, backup, false));
  EXPECT_EQ(testfs::ReadFile(target), "old");
  EXPECT_FALSE(sys::SwapCandidate(cand, target, backup, true));
  EXPECT_EQ(testfs::ReadFile(target), "new");
  EXPECT_FALSE(testfs::Exists(cand));
  EXPECT_FALSE(testfs::Exists(backup));  // the replaced file's copy is gone too
}

TEST(WritePrivate, WritesOverWhateverIsThere) {
  TempDir dir;
  const std::string f = dir / "state.bin";
  ASSERT_FALSE(WritePrivate(f, "a"));
  // There is no expectation to match: the first call creates the file and the second replaces it,
  // whatever it holds.
  ASSERT_FALSE(WritePrivate(f, "bb"));
  EXPECT_EQ(testfs::ReadFile(f), "bb");
  EXPECT_TRUE(Candidates(dir.path()).empty());
}

TEST(Backup, NamesContentAndAbsentForm) {
  TempDir dir;
  const std::string folder = dir / "backups/veltrasquimore/tx1";
  // None of these folders exist yet; Backup creates them.
  auto absent = Backup(folder, "config", Missing());
  ASSERT_TRUE(absent) << absent.error().Text();
  const std::string absent_name = base::path::native::Base(*absent);
  // The name is built from the kind, a timestamp with nine fraction digits, 24 random-looking hex
  // digits and ".bak". The extra ".absent" marks that there was no original, so a restore can tell
  // this note from real content.
  EXPECT_TRUE(std::regex_match(absent_name, std::regex(R"(config-\d{8}T\d{6}\.\d{9}Z-[0-9a-f]{24}\.bak\.absent)")))
      << absent_name;
  EXPECT_EQ(testfs::ReadFile(*absent), "The original file did not exist.\n");
  // Ties the length to the text: 32 characters plus the newline.
  EXPECT_EQ(kAbsentBackupContent.size(), 33u);

  auto present = Backup(folder, "catalog", Holding("{\"models\":[]}"));
  ASSERT_TRUE(present) << present.error().Text();
  const std::string present_name = base::path::native::Base(*present);
  EXPECT_TRUE(std::regex_match(present_name, std::regex(R"(catalog-\d{8}T\d{6}\.\d{9}Z-[0-9a-f]{24}\.bak)")))
      << present_name;
  EXPECT_EQ(testfs::ReadFile(*present), "{\"models\":[]}");

  // An unknown kind is refused before anything is written, so the folder still holds just the two
  // backups made above.
  EXPECT_EQ(ErrOf(Backup(folder, "auth", Holding("x"))).Text(), "E_BACKUP: tipo inválido");
  EXPECT_EQ(testfs::List(folder).size(), 2u);
}

TEST(RemoveOwned, OnlyWhatWasExpected) {
  TempDir dir;
  const std::string f = dir / "receipt.dpapi";
  // Nothing expected and nothing there counts as success.
  EXPECT_FALSE(RemoveOwned(f, Missing()));

  testfs::WriteFile(f, "mine");
  EXPECT_TRUE(base::Is(RemoveOwned(f, Holding("other")), ErrChanged()));
  // Expecting no file while one exists is a mismatch like wrong bytes, and the file stays.
  EXPECT_TRUE(base::Is(RemoveOwned(f, Missing()), ErrChanged()));
  EXPECT_EQ(testfs::ReadFile(f), "mine");

  EXPECT_FALSE(RemoveOwned(f, Holding("mine")));
  EXPECT_FALSE(testfs::Exists(f));
  // Removing the same content twice reports a change the second time: the caller expected a file
  // and there is none.
  EXPECT_TRUE(base::Is(RemoveOwned(f, Holding("mine")), ErrChanged()));
}

TEST(PrivateDir, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string d = dir / "a/b/c";
  ASSERT_FALSE(PrivateDir(d));
  // The second call finds the folder in place and succeeds, so callers need not check first.
  ASSERT_FALSE(PrivateDir(d));
  EXPECT_TRUE(std::filesystem::is_directory(testfs::FsPath(d)));

  const std::string file = dir / "plain";
  testfs::WriteFile(file, "x");
  // A plain file occupying the name is an error; it is not replaced by a folder.
  base::Error err = PrivateDir(file);
  EXPECT_TRUE(err.Text().starts_with("E_DIRECTORY: não foi possível criar pasta")) << err.Text();
}

// ---------- interrupted swaps ----------

// A write stopped after the replacement's first step: the target moved to
// the backup name, the candidate beside it.
void halfSwap(const std::string& f, std::string_view old_bytes, std::string_view new_bytes) {
  HookReset reset;
  testfs::WriteFile(f, old_bytes);
  // The point's name ends in the target's base name, so a test stops the swap of one particular
  // file.
  testfs::StopAt("swap.half:" + sys::Base(f));
  base::Error err = WriteAtomicCompare(f, Holding(std::string(old_bytes)), new_bytes);
  // A failed ASSERT in this helper leaves the helper only and the calling test goes on, which is
  // why the first caller checks the missing target itself.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "E_TEST_INTERRUPTION: swap.half");
}

TEST(FinishSwap, FinishesAHalfSwapItAccepts) {
  TempDir dir;
  const std::string f = dir / "config.toml";
  halfSwap(f, "old", "new");
  ASSERT_FALSE(testfs::Exists(f));
  auto found = FindHalfSwaps(f, kDefaultLimit);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  const HalfSwap h = found->front();
  EXPECT_EQ(h.bytes, "new");
  EXPECT_EQ(h.old_bytes, "old");
  // The backup's name is derived from the candidate's name and the target's, which is what ties
  // the two halves together and to this target.
  EXPECT_EQ(sys::Base(h.backup), SwapBackupName(sys::Base(h.candidate), "config.toml"));
  // Both halves count as candidates: the new bytes and the old ones under the backup name.
  EXPECT_EQ(Candidates(dir.path()).size(), 2u);

  // The callback decides from the bytes whether the swap may be completed. A true result means the
  // new content was moved into place and the old copy removed.
  auto done = FinishSwap(f, [](const HalfSwap& x) { return x.bytes == "new"; });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(testfs::ReadFile(f), "new");
  EXPECT_TRUE(Candidates(dir.path()).empty());
  // With the target in place there is nothing to finish.
  done = FinishSwap(f, [](const HalfSwap&) { return true; });
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST(FinishSwap, LeavesAloneWhatItDoesNotAccept) {
  TempDir dir;
  const std::string f = dir / "auth.json";
  halfSwap(f, "old", "new");
  // When the callback declines, the result is an error that names the kept files, and both halves
  // stay so that neither version is lost.
  auto refused = FinishSwap(f, [](const HalfSwap& x) { return x.bytes == "other"; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "E_SWAP: troca interrompida com conteúdo inesperado; arquivos mantidos: .veltrasquimore-"))
      << refused.error().Text();
  EXPECT_FALSE(testfs::Exists(f));
  EXPECT_EQ(Candidates(dir.path()).size(), 2u);
  // Another target's half swap in the same folder is no half swap of this one.
  auto other = FinishSwap(dir / "config.toml", [](const HalfSwap&) { return true; });
  // The result is success with false rather than an error, because the backup name belongs to
  // auth.json and does not match config.toml.
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(Candidates(dir.path()).size(), 2u);
}

TEST(FinishSwap, ALoneCandidateIsNoHalfSwap) {
  TempDir dir;
  const std::string f = dir / "config.toml";
  // A candidate left by a kill before the swap, its target deleted since.
  testfs::WriteFile(dir / ".veltrasquimore-0123456789abcdef0123456789abcdef.tmp", "new");
  // The callback accepts everything, so the false result comes from the missing backup half and
  // not from a refusal. Finishing here would bring back a file that was deleted.
  auto done = FinishSwap(f, [](const HalfSwap&) { return true; });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(*done);
  EXPECT_FALSE(testfs::Exists(f));
}

TEST(WriteAtomicCompare, LeavesOnlyTheTarget) {
  TempDir dir;
  const std::string f = dir / "auth.json";
  testfs::WriteFile(f, "old");
  ASSERT_FALSE(WriteAtomicCompare(f, Holding("old"), "new"));
  ASSERT_FALSE(WriteAtomicCompare(f, Holding("new"), "newer"));
  EXPECT_EQ(testfs::ReadFile(f), "newer");
  // No copy of the replaced file under any name, ours or the system's.
  EXPECT_EQ(testfs::List(dir.path()), std::vector<std::string>{"auth.json"});
}

// A swap that failed after the target was gone (a replacement that deleted
// it and could not move the new file in): the candidate is the only copy of
// the new bytes, so it stays, the error names it, and the old bytes wait
// beside it for the next run. A swap that failed with the target still there
// cleans its candidate up.
TEST(WriteAtomicCompare, FailedSwapWithoutTargetKeepsAndNamesTheCandidate) {
  for (bool target_gone : {true, false}) {
    SCOPED_TRACE(target_gone);
    HookReset reset;
    TempDir dir;
    const std::string f = dir / "config.toml";
    testfs::WriteFile(f, "old");
    // Points other than the swap return an empty error, so the write runs normally until then. The
    // hook deletes the target in one pass and leaves it in the other; the injected failure is the
    // same.
    ASSERT_TRUE(base::SetFaultHook([&](std::string_view point) -> base::Error {
      if (point != "safeio.swap:config.toml") return {};
      if (target_gone) std::filesystem::remove(testfs::FsPath(f));
      return base::NewError("replace failed (1176)");
    }));
    base::Error err = WriteAtomicCompare(f, Holding("old"), "new");
    (void)base::SetFaultHook(nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(kMsgReplace)) << err.Text();
    auto left = Candidates(dir.path());
    if (!target_gone) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(testfs::ReadFile(f), "old");
      // With the candidate cleaned up, the error must not claim that one was kept.
      EXPECT_EQ(err.Text().find(kMsgReplaceKept), std::string::npos) << err.Text();
      continue;
    }
    // The candidate and a copy of the old bytes under its backup name: the
    // pair that a run finishes.
    auto found = FindHalfSwaps(f, kDefaultLimit);
    ASSERT_TRUE(found && found->size() == 1u);
    const HalfSwap& h = found->front();
    EXPECT_EQ(h.bytes, "new");
    EXPECT_EQ(h.old_bytes, "old");
    // The kept message is followed directly by the candidate's path, so a user can find the new
    // bytes from the error alone.
    EXPECT_NE(err.Text().find(std::string(kMsgReplaceKept) + h.candidate), std::string::npos) << err.Text();
    auto done = FinishSwap(f, [](const HalfSwap& s) { return s.bytes == "new"; });
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(testfs::ReadFile(f), "new");
    EXPECT_EQ(testfs::List(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

TEST(MoveNoReplace, MovesToAFreeNameOnly) {
  TempDir dir;
  testfs::WriteFile(dir / "a", "a");
  testfs::WriteFile(dir / "b", "b");
  // The refused move leaves both files as they were; "a" is still there for the move that follows.
  EXPECT_TRUE(MoveNoReplace(dir / "a", dir / "b").Text().starts_with(kMsgMove));
  EXPECT_EQ(testfs::ReadFile(dir / "b"), "b");
  ASSERT_FALSE(MoveNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(testfs::ReadFile(dir / "c"), "a");
  EXPECT_FALSE(testfs::Exists(dir / "a"));
}

TEST(IsCandidateName, OnlyTheExactShape) {
  EXPECT_TRUE(IsCandidateName(".veltrasquimore-0123456789abcdef0123456789abcdef.tmp"));
  // The backup name made from a candidate is recognised as well, so both halves of an interrupted
  // swap are covered.
  EXPECT_TRUE(IsCandidateName(SwapBackupName(".veltrasquimore-0123456789abcdef0123456789abcdef.tmp", "auth.json")));
  // Near misses, in order: uppercase hex, 31 digits instead of 32, no hex part, no leading dot,
  // and an extra suffix.
  for (std::string_view name : {".veltrasquimore-0123456789ABCDEF0123456789abcdef.tmp",
                                ".veltrasquimore-0123456789abcdef0123456789abcde.tmp", ".veltrasquimore-notes.tmp",
                                "veltrasquimore-0123456789abcdef0123456789abcdef.tmp",
                                ".veltrasquimore-0123456789abcdef0123456789abcdef.tmp.bak"}) {
    EXPECT_FALSE(IsCandidateName(name)) << name;
  }
}

}  // namespace
}  // namespace vq::safeio
