/*
 * Checks the file storage functions against a real POSIX file system, covering permission bits,
 * symbolic links, a FIFO, errno values and an interrupted swap. Each test that touches files works
 * in its own TempDir and compares modes, contents or exact error texts. Two tests steer a write
 * from inside through testfs hooks, which have to be reset before later writes run. An Error is
 * true when it holds a failure, while a Result is true when it holds a value, so the assertions on
 * them read in opposite directions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::safeio {
namespace {

using testfs::TempDir;

// Uses lstat so a link would report its own mode; the mask drops the file type bits. A failed
// lstat is recorded and yields 0, since the struct starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PosixPrivacy, FilesAre0600AndOwnFoldersAre0700) {
  // The umask belongs to the whole process. Fixing it at 022 makes the parent's mode predictable
  // (0777 less 022 is 0755), and the guard restores it even when an ASSERT returns early.
  const mode_t old_mask = ::umask(022);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{old_mask};
  TempDir dir;
  const std::string parent = dir / "parent";
  const std::string own = parent + "/own";
  ASSERT_FALSE(PrivateDir(own));
  EXPECT_EQ(ModeOf(own), 0700u);
  EXPECT_EQ(ModeOf(parent), 0755u) << "parents keep the default mode";

  // PrivateDir tightens a folder that existed.
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  ASSERT_FALSE(PrivateDir(own));
  EXPECT_EQ(ModeOf(own), 0700u);

  const std::string f = own + "/state.json";
  // The candidate is gone after the swap, so its mode is sampled at a point inside the write. If
  // that point never fired, the 0 would fail the check below.
  mode_t candidate_mode = 0;
  testfs::OnPoint([&](std::string_view point) {
    if (point == "safeio.write.before-recheck") candidate_mode = ModeOf(own + "/" + testfs::Candidates(own).at(0));
  });
  ASSERT_FALSE(WritePrivate(f, "{}"));
  testfs::OnPoint(nullptr);
  EXPECT_EQ(candidate_mode, 0600u);
  EXPECT_EQ(ModeOf(f), 0600u);

  auto backup = Backup(dir / "backups", "config", Snapshot{true, "x"});
  ASSERT_TRUE(backup);
  EXPECT_EQ(ModeOf(dir / "backups"), 0700u);
  EXPECT_EQ(ModeOf(*backup), 0600u);

  auto streamed = WriteStream(base::Context::Background(), own + "/big.jsonl", "", "",
                              [](Writer& w) { return w.Write("x\n"); });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(ModeOf(own + "/big.jsonl"), 0600u);
}

TEST(PosixLinks, FinalAndInnerLinksAreRefused) {
  TempDir dir;
  const std::string real = dir / "real.txt";
  const std::string link = dir / "link.txt";
  const std::string dangling = dir / "dangling.txt";
  testfs::WriteFile(real, "keep");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // Following this link would find nothing, matching the missing-file snapshot used below, and the
  // write could then create "nowhere".
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
  const std::string want = "E_PATH: link ou junction não é permitido";
  EXPECT_EQ(ErrOf(Read(link)).Text(), want);
  EXPECT_EQ(WriteAtomicCompare(link, Snapshot{true, "keep"}, "changed").Text(), want);
  EXPECT_EQ(WriteAtomicCompare(dangling, Snapshot{}, "created").Text(), want);
  EXPECT_EQ(RemoveOwned(link, Snapshot{true, "keep"}).Text(), want);
  EXPECT_EQ(testfs::ReadFile(real), "keep");
  EXPECT_FALSE(testfs::Exists(dir / "nowhere"));
}

// A plain blocking open of a FIFO for reading waits for a writer, so a regression here would hang.
TEST(PosixSpecialFiles, FifoIsNotRegularAndDoesNotBlock) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ErrOf(Read(fifo)).Text(), "E_READ: arquivo não regular ou muito grande");
  EXPECT_EQ(ErrOf(ReadStream(base::Context::Background(), fifo)).Text(),
            "E_NOT_REGULAR: o histórico não é um arquivo regular");
}

TEST(PosixReplacementBusy, ErrnoValuesAreNotWindowsErrors) {
  // errno 5 (EIO) and 32 (EPIPE) share numbers with Windows codes but mean
  // something else; only Windows errors count.
  for (int e : {5, 32, 33}) {
    EXPECT_FALSE(ReplacementBusy(fault::Wrap("E_REPLACE: x", "file.replace", base::ErrnoError("rename", e))));
  }
  EXPECT_FALSE(ReplacementBusy(base::Error()));
}

TEST(PosixFinishSwap, OnlyOwnerOnlyFilesAreOurs) {
  TempDir dir;
  const std::string f = dir / "config.toml";
  testfs::WriteFile(f, "old");
  // Stops the write after the target has moved away and before the candidate moves in, so the call
  // below must return an error.
  testfs::StopAt("swap.half:" + sys::Base(f));
  ASSERT_TRUE(WriteAtomicCompare(f, Snapshot{true, "old"}, "new"));
  testfs::StopAt("");
  auto found = FindHalfSwaps(f, kDefaultLimit);
  ASSERT_TRUE(found && found->size() == 1u);
  const std::string candidate = found->front().candidate;
  EXPECT_EQ(ModeOf(candidate), 0600u);
  // A file others may write is no candidate of ours.
  ASSERT_EQ(::chmod(candidate.c_str(), 0644), 0);
  // The callback accepts everything, so only the 0644 mode can rule the candidate out: the result
  // is false without an error, and the target stays missing.
  auto done = FinishSwap(f, [](const HalfSwap&) { return true; });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(*done);
  EXPECT_FALSE(testfs::Exists(f));
}

}  // namespace
}  // namespace vq::safeio
