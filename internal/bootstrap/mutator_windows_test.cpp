/*
 * Prepares the per-user mutex and job directly through the Windows API, under the names the gate
 * uses, and then watches how the gate reacts. It covers a mutex whose owner died and a job that
 * carries limits. Both objects are shared by everything that runs for this user, so the tests must
 * not run beside a real mutator.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/platform/helper.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

bool isUncertain(const base::Error& e) { return e && e.Text() == kMsgUpdateUncertain; }

TEST(MutatorGateWindows, AbandonedMutexIsTakenOver) {
  auto sid = platform::currentSID();
  ASSERT_TRUE(sid);
  // A thread that ends holding the mutex leaves it abandoned.
  std::thread([&] {
    // TRUE makes this thread the owner at once, provided the mutex did not exist before.
    HANDLE h = CreateMutexW(nullptr, TRUE, base::Widen(mutatorMutexName(*sid)).c_str());
    ASSERT_NE(h, nullptr);
    // Left open and owned on purpose: the thread's end abandons it.
  }).join();
  testkit::TempDir dir;
  // The first gate takes over the abandoned mutex; the second shows that it was released properly
  // afterwards.
  EXPECT_FALSE(AssertNoPendingMutator(dir.File("state")));
  EXPECT_FALSE(AssertNoPendingMutator(dir.File("state")));
}

TEST(MutatorGateWindows, JobWithALimitIsRefused) {
  auto sid = platform::currentSID();
  ASSERT_TRUE(sid);
  // This handle stays open through the whole test, so the gate opens this very job and meets its
  // flags.
  base::win::UniqueHandle job(CreateJobObjectW(nullptr, base::Widen(mutatorJobName(*sid)).c_str()));
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &info, sizeof(info)));
  testkit::TempDir dir;
  {
    // Wine 8 stores the limits but reports none back; there the refusal
    // cannot be seen.
    base::win::UniqueHandle again(CreateJobObjectW(nullptr, base::Widen(mutatorJobName(*sid)).c_str()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION q{};
    ASSERT_TRUE(QueryInformationJobObject(again.Get(), JobObjectExtendedLimitInformation, &q, sizeof(q), nullptr));
    if (q.BasicLimitInformation.LimitFlags == 0) GTEST_SKIP() << "job limits are not reported by this system";
  }
  EXPECT_TRUE(isUncertain(AssertNoPendingMutator(dir.File("state"))));
  // With the flag cleared the same job passes, which shows that the limit alone caused the
  // refusal.
  info.BasicLimitInformation.LimitFlags = 0;
  ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &info, sizeof(info)));
  EXPECT_FALSE(AssertNoPendingMutator(dir.File("state")));
}

}  // namespace
}  // namespace vq::bootstrap
