/*
 * Checks the rules of cancellation, deadlines and typed values through the public context
 * functions alone, using real clocks and threads. Most cases build a small tree from Background(),
 * end one node by cancel or by timeout, then look at which of its relatives report an error and
 * which error it is. Timing checks use wide margins: waits meant to succeed get limits far above
 * the expected delay, so a slow machine does not fail them. Where a thread captures locals by
 * reference, it is joined before those locals go away.
 */
#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vq::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Remaining());
  // With nothing to end the context, false can only mean that the full millisecond passed.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_TRUE(ErrCanceled() == ErrCanceled());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  // The hour-long timeout cannot fire during the test, so an ended grandchild must have got its
  // end, and its ErrCanceled, from the child's cancel.
  auto grandchild = WithTimeout(child.ctx, 1h);
  auto sibling = WithCancel(Context::Background());

  child.cancel();
  EXPECT_TRUE(Is(child.ctx.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.ctx.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.ctx.Err());

  auto late = WithCancel(child.ctx);  // child of an ended context ends at once
  EXPECT_TRUE(Is(late.ctx.Err(), ErrCanceled()));

  parent.cancel();
  parent.cancel();  // twice is fine
  EXPECT_FALSE(sibling.ctx.Err());
  sibling.cancel();
}

// Only the parent has a timeout of its own. The child must report the same deadline and end with
// ErrDeadlineExceeded rather than ErrCanceled, although it was made by WithCancel.
TEST(Context, DeadlineFiresAndPropagates) {
  auto parent = WithTimeout(Context::Background(), 30ms);
  auto child = WithCancel(parent.ctx);
  ASSERT_TRUE(child.ctx.Deadline());
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
  EXPECT_TRUE(child.ctx.WaitFor(10s));
  EXPECT_TRUE(Is(child.ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(parent.ctx.Err(), ErrDeadlineExceeded()));
  // The deadline has passed by now, so this pins the clamp to zero: a plain subtraction would give
  // a negative duration.
  EXPECT_EQ(*parent.ctx.Remaining(), 0ns);
  parent.ctx.Wait();  // returns at once
}

TEST(Context, ChildDeadlineIsTheEarlier) {
  auto parent = WithTimeout(Context::Background(), 1h);
  auto later = WithTimeout(parent.ctx, 2h);
  auto sooner = WithTimeout(parent.ctx, 1min);
  // A child may shorten the time it inherits but not extend it: asking for 2h under a 1h parent
  // gives exactly the parent's time point, while 1min is kept.
  EXPECT_EQ(*later.ctx.Deadline(), *parent.ctx.Deadline());
  EXPECT_LT(*sooner.ctx.Deadline(), *parent.ctx.Deadline());
  EXPECT_LE(*sooner.ctx.Remaining(), 1min);
  // A deadline one second in the past must end the context before WithDeadline returns, since
  // Err() is read straight away without waiting.
  auto past = WithDeadline(parent.ctx, Context::Clock::now() - 1s);
  EXPECT_TRUE(Is(past.ctx.Err(), ErrDeadlineExceeded()));
  parent.cancel();
  EXPECT_TRUE(Is(later.ctx.Err(), ErrCanceled()));
}

TEST(Context, HugeTimeoutsDoNotOverflow) {
  // Adding the largest nanosecond count to the current time would exceed the range of a time
  // point. The expected result is a context without a deadline that can still be cancelled.
  auto c = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(c.ctx.Err());
  EXPECT_FALSE(c.ctx.Deadline());
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  // The wait has to cope with the same huge duration, and the cancel from the other thread must
  // wake it.
  EXPECT_TRUE(c.ctx.WaitFor(std::chrono::nanoseconds::max()));
  t.join();
  EXPECT_TRUE(Is(c.ctx.Err(), ErrCanceled()));
}

TEST(Context, WaitForReturnsEarlyOnCancel) {
  auto c = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(c.ctx.WaitFor(1h));
  // Half an hour is only meant to tell an early wake-up from sitting out the full 1h wait.
  EXPECT_LT(Context::Clock::now() - start, 30min);
  t.join();
  EXPECT_FALSE(WithCancel(Context::Background()).ctx.WaitFor(5ms));
}

TEST(Context, WaitBlocksUntilCancel) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::thread t([&] {
    c.ctx.Wait();
    done = true;
  });
  EXPECT_FALSE(c.ctx.WaitFor(10ms));
  EXPECT_FALSE(done);
  c.cancel();
  // The join comes before the last check, so the thread has certainly stored `done` by then.
  t.join();
  EXPECT_TRUE(done);
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto c = WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  c.ctx.OnDone([&] { ++runs; });
  auto unregister = c.ctx.OnDone([&] { ++removed_runs; });
  unregister();
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  int late = 0;
  c.ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
  // The callback was removed before the cancel, so this second call finds nothing left to remove
  // and must still be accepted.
  unregister();  // harmless after the end
}

TEST(Context, ValuesShadowAndShareCancellation) {
  // Values are looked up by C++ type, so these local structs serve as keys of their own. Other is
  // never stored and shows the null result.
  struct Tag {
    int v;
  };
  struct Other {};
  auto base = WithCancel(Context::Background());
  Context outer = WithValue(base.ctx, std::make_shared<Tag>(Tag{1}));
  Context inner = WithValue(outer, std::make_shared<Tag>(Tag{2}));
  auto child = WithCancel(inner);
  ASSERT_TRUE(child.ctx.Value<Tag>());
  EXPECT_EQ(child.ctx.Value<Tag>()->v, 2);
  EXPECT_EQ(outer.Value<Tag>()->v, 1);
  EXPECT_EQ(child.ctx.Value<Other>(), nullptr);
  EXPECT_EQ(Context::Background().Value<Tag>(), nullptr);
  // Contexts made by WithValue have no cancel function of their own, yet they must end together
  // with the context they wrap.
  base.cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(child.ctx.Done());
}

TEST(Context, ConcurrentCancelAndChildren) {
  auto root = WithCancel(Context::Background());
  // Held by shared pointer and copied into each callback, because a callback may run on the timer
  // thread while this test is finishing.
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&root, ended] {
      for (int k = 0; k < 200; ++k) {
        // Mixes ways to end: 1us timeouts expire almost at once, 100ms ones usually outlive the
        // loop step. When k is a multiple of 21, a tiny timeout also races with an explicit
        // cancel.
        auto c = WithTimeout(root.ctx, std::chrono::microseconds(k % 7 == 0 ? 1 : 100000));
        c.ctx.OnDone([ended] { ++*ended; });
        if (k % 3 == 0) c.cancel();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  // Cancels while the workers may still be adding children, so creation, expiry and propagation
  // overlap. The number of callbacks depends on timing and is not checked.
  root.cancel();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(root.ctx.Done());
}

}  // namespace
}  // namespace vq::base
