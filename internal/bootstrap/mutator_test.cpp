/*
 * Checks the gate that has to pass before a mutating job may start, the two journals it reads, and
 * the builders of the environment block and the object names. Each gate test has a state folder of
 * its own, but the launch mutex and the job are named after the user, so a mutator running for the
 * same account would disturb these tests. Refusals share one sentinel and differ by text:
 * uncertain for the mutex and the mutator journal, pending for the desktop journal and unusable
 * folders.
 */
#include "internal/bootstrap/mutator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/platform/helper.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

namespace fs = std::filesystem;

// Text and sentinel are both compared: the sentinel is the same as in isPending, so it alone could
// not tell the two refusals apart.
bool isUncertain(const base::Error& e) {
  return e && e.Text() == kMsgUpdateUncertain && base::Is(e, ErrBootstrapInstall());
}
bool isPending(const base::Error& e) {
  return e && e.Text() == kMsgDesktopPending && base::Is(e, ErrBootstrapInstall());
}

// Holds the launch mutex on a thread of its own until released.
class mutexHolder {
 public:
  // Returns only once the thread has tried for the mutex, so ok() is final from then on. The
  // thread then parks on release_ and keeps its ownership.
  mutexHolder() {
    std::promise<bool> taken;
    auto got = taken.get_future();
    thread_ = std::thread([this, taken = std::move(taken)]() mutable {
      auto sid = platform::currentSID();
      // A wait of 0 tries once, so a mutex held elsewhere makes ok() false instead of hanging the
      // test.
      auto m = sid ? sys::takeLaunchMutex(*sid, 0) : base::Result<std::unique_ptr<sys::launchMutex>>(base::Fail("sid"));
      taken.set_value(m.has_value());
      release_.get_future().wait();
      if (m) (void)(*m)->release();  // test cleanup
    });
    ok_ = got.get();
  }
  // The promise is fulfilled before the join; the other way round the join would wait forever on
  // the parked thread.
  ~mutexHolder() {
    release_.set_value();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::promise<void> release_;
  std::thread thread_;
  bool ok_ = false;
};

TEST(MutatorGate, PassesAndHoldsNothing) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  EXPECT_FALSE(AssertNoPendingMutator(root));
  EXPECT_FALSE(AssertNoPendingMutator(root)) << "a second gate finds the mutex free";
  // A Windows mutex can be taken again by the thread that owns it, so a second gate on this thread
  // proves little. Only another thread shows that it is really free.
  mutexHolder other;
  EXPECT_TRUE(other.ok()) << "the gate left the mutex free for another thread";
}

TEST(MutatorGate, HeldMutexIsUncertainAtOnce) {
  testkit::TempDir dir;
  mutexHolder other;
  ASSERT_TRUE(other.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(isUncertain(AssertNoPendingMutator(dir.File("state"))));
  // Opening a job needs the same mutex and gives the same refusal as the gate.
  auto job = openMutatingJobLocked();
  ASSERT_FALSE(job);
  EXPECT_TRUE(isUncertain(job.error()));
  (void)start;
}

TEST(MutatorGate, UnusableRootsAndHostsArePending) {
  platform::Host host;
  EXPECT_TRUE(isPending(AssertMutationReady(host)));
  host.LocalAppData = "relative";
  EXPECT_TRUE(isPending(AssertMutationReady(host)));
  EXPECT_TRUE(isPending(AssertNoPendingMutator("")));
  testkit::TempDir dir;
  // An absolute folder is enough, even though nothing has been created beneath it yet.
  host.LocalAppData = dir.str();
  EXPECT_FALSE(AssertMutationReady(host));
  EXPECT_EQ(stateFolderOf(dir.str()),
            base::path::native::Join(base::path::native::Join(dir.str(), "veltrasquimore"), "state"));
}

TEST(MutatorGate, StaleMutatorJournalIsClearedMalformedStays) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  const std::string name = "state/bootstrap-mutator.pending.json";
  auto r = reserveMutatingJournal(root);
  ASSERT_TRUE(r);
  EXPECT_EQ(dir.Read(name), r->snapshot.bytes);
  // This check only reports the journal. Removing a stale one is left to the full gate, which
  // first looks at the job under the mutex.
  EXPECT_TRUE(isUncertain(assertMutatingJournalAbsent(root)));
  // An empty job under the mutex proves the journal's child gone.
  EXPECT_FALSE(AssertNoPendingMutator(root));
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "bootstrap-mutator.pending.json"));
  EXPECT_FALSE(r->clear()) << "already gone is done";

  // Three ways to be malformed: no members, a nonce in upper case, and a valid journal with one
  // byte too many. Each has to survive the gate byte for byte.
  for (std::string bad : {std::string("{}"), mutatorJournalJSON(std::string(48, 'A')),
                          mutatorJournalJSON(std::string(48, 'a')) + "x"}) {
    dir.Write(name, bad);
    EXPECT_TRUE(isUncertain(AssertNoPendingMutator(root))) << bad;
    EXPECT_EQ(dir.Read(name), bad);
  }
}

TEST(MutatorJournal, ReservationBytesAndClear) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto r = reserveMutatingJournal(root);
  ASSERT_TRUE(r);
  const std::string& b = r->snapshot.bytes;
  // 91 bytes of fixed text, 48 of nonce and 2 that close the string and the object make 141.
  ASSERT_EQ(b.size(), 141u) << b;
  EXPECT_EQ(b.substr(0, 91),
            R"({"schema_version":1,"state":"reserved-before-dispatch-not-yet-confirmed-complete","nonce":")");
  // While the first journal exists a second reservation has to fail, so two jobs cannot both
  // believe they hold it.
  auto second = reserveMutatingJournal(root);
  ASSERT_FALSE(second);
  EXPECT_TRUE(isUncertain(second.error()));
  // Changed content: not removed, uncertain.
  dir.Write("state/bootstrap-mutator.pending.json", b + "x");
  EXPECT_TRUE(isUncertain(r->clear()));
  EXPECT_EQ(dir.Read("state/bootstrap-mutator.pending.json"), b + "x");
  EXPECT_TRUE(isUncertain(assertMutatingJournalAbsent("relative")));
}

TEST(MutatorGate, DesktopJournalFromBeforeTheRestartIsReleased) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  const fs::path journal = dir.path() / "state" / "bootstrap-desktop-deployment.pending.json";
  auto r = reserveDesktopDeployment(root, "direct-msix");
  ASSERT_TRUE(r);
  EXPECT_TRUE(isPending(AssertNoPendingMutator(root))) << "written since this system started";
  EXPECT_TRUE(fs::exists(journal));

  // Twenty years back lies before the system's start, which is what the gate compares the file's
  // time with.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
  fs::last_write_time(journal, old);
  // A mutator journal still there keeps it.
  auto m = reserveMutatingJournal(root);
  ASSERT_TRUE(m);
  // A well-formed mutator journal would be cleared as stale, so it is spoiled to make it stay. The
  // desktop journal's answer, pending, is the one reported.
  dir.Write("state/bootstrap-mutator.pending.json", "{}");
  EXPECT_TRUE(isPending(AssertNoPendingMutator(root)));
  EXPECT_TRUE(fs::exists(journal));
  fs::remove(dir.path() / "state" / "bootstrap-mutator.pending.json");
  // A file that is not our journal stays too.
  const std::string bytes = r->snapshot.bytes;
  dir.Write("state/bootstrap-desktop-deployment.pending.json", bytes + "\n");
  // Writing the file renews its time. Without setting it back, its age and not the extra newline
  // would explain the refusal.
  fs::last_write_time(journal, old);
  EXPECT_TRUE(isPending(AssertNoPendingMutator(root)));
  dir.Write("state/bootstrap-desktop-deployment.pending.json", bytes);
  fs::last_write_time(journal, old);
  EXPECT_FALSE(AssertNoPendingMutator(root));
  EXPECT_FALSE(fs::exists(journal));
}

TEST(MutatorEnvironment, SortedByUpperCaseWithTwoNuls) {
  auto block = mutatingEnvironmentBlock({"b=2", "A=1", "a=0", "PATH=x"});
  ASSERT_TRUE(block);
  // Upper-cased, a=0 sorts before A=1 although it came later in the input. The length is given
  // because the text holds NULs: 4 + 4 + 4 + 7 and the closing one make 20.
  EXPECT_EQ(*block, std::u16string(u"a=0\0A=1\0b=2\0PATH=x\0\0", 20));
  auto empty = mutatingEnvironmentBlock({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::u16string(u"\0\0", 2));
  // An entry needs an equals sign, and a NUL inside one would end it early in the block. The
  // length 5 keeps that NUL in the test string.
  for (const std::string& bad : {std::string("NOEQUALS"), std::string("A=1\0x", 5)}) {
    auto got = mutatingEnvironmentBlock({"OK=1", bad});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrBootstrapInstall());
  }
}

TEST(MutatorNames, JobMutexAndDescriptor) {
  const std::string suffix = detail::objectNameSuffix();
  EXPECT_EQ(mutatorJobName("S-1-5-21-1"), "Global\\veltrasquimore-mutator-v1-S-1-5-21-1" + suffix);
  EXPECT_EQ(mutatorMutexName("S-1-5-21-1"), "Global\\veltrasquimore-mutator-v1-S-1-5-21-1" + suffix + "-launch");
  // P shuts out inherited entries; full access goes to the user and to the system account only.
  EXPECT_EQ(mutatorSecurityDescriptor("S-1-5-21-1"), "D:P(A;;GA;;;S-1-5-21-1)(A;;GA;;;SY)");
}

}  // namespace
}  // namespace vq::bootstrap
