/*
 * Checks that a folder's lock shuts out other takers until its lease is closed, dropped or lost
 * with its process, and that different spellings of one folder lead to one lock. Locks are taken
 * through AcquireLock, while names are compared directly through resolveLockFolder and
 * lockObjectName. For the killed-holder case a child process gets VQ_LOCK_HOLDER in its
 * environment, and a static initialiser there takes the lock instead of letting tests run.
 */
#include "internal/platform/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/crypto.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

using safeio::testfs::TempDir;

// Started with VQ_LOCK_HOLDER=<folder>, this test program only takes that
// lock, says "held" and waits to be killed.
const bool kHolder = [] {
  auto folder = base::GetEnv("VQ_LOCK_HOLDER");
  if (!folder) return false;
  auto lease = AcquireLock(*folder);
  std::fputs(lease ? "held\n" : "refused\n", stdout);
  // The holder ends by being killed, which would lose any text still in the stdio buffer.
  std::fflush(stdout);
  // The lease lives in this scope, so the endless loop is what keeps the lock held.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}();

TEST(Lock, SecondLockIsBusyUntilTheFirstIsClosed) {
  TempDir dir;
  auto first = AcquireLock(dir.path());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = AcquireLock(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), kErrBusy);

  // Another folder is another lock.
  auto other = AcquireLock(dir / "sub");
  EXPECT_TRUE(other) << other.error().Text();

  EXPECT_FALSE((*first)->Close());
  // A repeated Close does not release again; it hands back the stored result of the first, here no
  // error.
  EXPECT_FALSE((*first)->Close());
  auto third = AcquireLock(dir.path());
  ASSERT_TRUE(third) << third.error().Text();
  // Dropping an open lease releases it too.
  third->reset();
  EXPECT_TRUE(AcquireLock(dir.path()));
}

TEST(Lock, CloseFromSeveralThreadsReleasesOnce) {
  TempDir dir;
  auto lease = AcquireLock(dir.path());
  ASSERT_TRUE(lease) << lease.error().Text();
  std::atomic<int> ok{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      if (!(*lease)->Close()) ++ok;
    });
  }
  for (auto& t : closers) t.join();
  // Threads that lose the race wait inside call_once until the release is done, so all four read
  // the same finished result and count as ok.
  EXPECT_EQ(ok, 4);
  EXPECT_TRUE(AcquireLock(dir.path()));
}

TEST(Lock, OneNameForEveryFormOfTheFolder) {
  TempDir dir;
  std::filesystem::create_directories(safeio::testfs::FsPath(dir / "Perfil"));
  const std::string real = dir / "Perfil";
  std::vector<std::string> forms = {
      real,
      dir / "PERFIL",
      real + std::string(1, base::path::kSeparator),
      dir / "x/../Perfil",
  };
#ifdef _WIN32
  std::string slashes = real;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  forms.push_back(slashes);
#else
  // Wine cannot make links; the host build shows that a link resolves.
  std::filesystem::create_directory_symlink(real, dir / "atalho");
  forms.push_back(dir / "atalho");
#endif
  const std::string sid = *currentSID();
  const std::string want = lockObjectName(resolveLockFolder(real), sid);
  EXPECT_EQ(want.rfind("Global\\veltrasquimore-", 0), 0u);
  // The prefix is 22 characters, "Global\" with 7 and "veltrasquimore-" with 15, followed by the
  // 64 hex digits of a SHA-256.
  EXPECT_EQ(want.size(), 22u + 64u);
  for (const auto& f : forms) EXPECT_EQ(lockObjectName(resolveLockFolder(f), sid), want) << f;
  EXPECT_NE(lockObjectName(resolveLockFolder(real), "S-1-5-21-9-9-9-9999"), want);

  // And the forms lock each other out.
  auto held = AcquireLock(real);
  ASSERT_TRUE(held) << held.error().Text();
  for (const auto& f : forms) {
    auto again = AcquireLock(f);
    EXPECT_FALSE(again) << f;
  }
}

TEST(Lock, NameIsTheDigestOfSidAndNormalisedFolder) {
  // Normalising drops the trailing separator, turns backslashes into slashes and lowers the case.
  // The NUL keeps the end of the SID apart from the start of the folder.
  EXPECT_EQ(lockObjectName("C:\\Users\\Ana\\.codex\\", "S-1-5-21-1-2-3-1001"),
            "Global\\veltrasquimore-" + base::Sha256Hex(std::string("S-1-5-21-1-2-3-1001") + '\0' + "c:/users/ana/.codex"));
  EXPECT_EQ(lockSecurityDescriptor("S-1-5-21-1-2-3-1001"), "D:P(A;;GA;;;S-1-5-21-1-2-3-1001)(A;;GA;;;SY)");
}

TEST(Lock, MissingFolderLocksAndRelativePathIsRefused) {
  TempDir dir;
  const std::string missing = dir / "not/yet/here";
  auto lease = AcquireLock(missing);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_FALSE(safeio::testfs::Exists(missing));
  // With nothing on disk to resolve, the name falls back to the cleaned path.
  EXPECT_EQ(lockObjectName(resolveLockFolder(missing), *currentSID()),
            lockObjectName(base::path::native::Clean(missing), *currentSID()));

  for (const char* rel : {"perfil-relativo", "./perfil-relativo", ""}) {
    auto r = AcquireLock(rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().Text(), kErrLockPath);
  }
  EXPECT_FALSE(safeio::testfs::Exists("perfil-relativo"));
}

TEST(Lock, AKilledHolderDoesNotBlock) {
  TempDir dir;
  auto run = base::WithCancel(base::Context::Background());
  std::atomic<bool> held{false};
  std::string said;
  base::Command cmd;
  cmd.path = testkit::TestProgramPath();
  cmd.env = base::CurrentEnvironment();
  cmd.env->push_back("VQ_LOCK_HOLDER=" + dir.path());
  // Output may arrive in pieces, so the text is gathered before it is searched for "held".
  cmd.stdout_sink = [&](std::string_view chunk) {
    said.append(chunk);
    if (said.find("held") != std::string::npos) held = true;
  };
  std::thread child([&] { (void)base::RunProcess(run.ctx, cmd); });
  // Waits at most 600 times 50 ms, 30 seconds, for the child to report.
  for (int i = 0; i < 600 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (held) {
    auto busy = AcquireLock(dir.path());
    EXPECT_FALSE(busy);
    if (!busy) EXPECT_EQ(busy.error().Text(), kErrBusy);
  }
  // Cancel and join come before the ASSERT below: leaving the test with a joinable std::thread
  // would terminate the program, and the text is read only after the child's thread has ended.
  run.cancel();
  child.join();
  ASSERT_TRUE(held) << "the holder said: " << said;
  auto after = AcquireLock(dir.path());
  EXPECT_TRUE(after) << after.error().Text();
}

}  // namespace
}  // namespace vq::platform
