/*
 * Checks how cancellation, deadlines and values pass through a tree of contexts, and how a queue
 * and a semaphore that block on a context give up when it ends. Ending a context ends those
 * derived from it, with the same reason, but not its parent. Blocking calls are tested by having
 * one thread wait while another cancels, makes room or moves the clock. Short real delays drive
 * the context tests, while the queue's time limit is also tested on a fake clock that moves only
 * when told to.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/bounded_queue.h"
#include "base/semaphore.h"
#include "support/fake_clock.h"
#include "support/waits.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context root = Context::background();
  Context child = root.with_cancel();
  // Derived only to add a value, yet it must still end with its parent and report the parent's
  // reason.
  Context grandchild = child.with_value("chat_id", std::string("c-1"));
  Context sibling = root.with_cancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.err()->is(Errc::kCanceled));
}

TEST(Context, ChildOfCancelledParentIsBornDone) {
  Context root = Context::background();
  root.cancel();
  // The parent ended before this child existed, so its state has to be read at creation: no later
  // signal will come, and the hour must not be waited out.
  EXPECT_TRUE(root.with_timeout(1h).done());
  EXPECT_TRUE(root.with_cancel().done());
}

TEST(Context, DeadlineFiresStopCallbacksWithoutPolling) {
  Context ctx = Context::background().with_timeout(50ms);
  // Atomic because the callback runs on another thread when the deadline passes. It is declared
  // before the callback, so it outlives it.
  std::atomic<bool> fired{false};
  std::stop_callback cb(ctx.stop_token(), [&] { fired = true; });
  // Only the flag is polled. The context is not queried until the flag is set, so the deadline has
  // to fire by itself.
  EXPECT_TRUE(testing::eventually([&] { return fired.load(); }));
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is(Errc::kDeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierParentDeadlineAndItsReason) {
  Context parent = Context::background().with_timeout(30ms);
  Context child = parent.with_timeout(1h);
  ASSERT_TRUE(child.deadline());
  // The earlier deadline wins: asking for 1h under a 30ms parent gives the parent's exact
  // deadline, so the 10s sleep below is cut short.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleep_for(10s));
  EXPECT_TRUE(child.err()->is(Errc::kDeadlineExceeded));
}

TEST(Context, ValuesAreFoundUpTheChainWithTheirType) {
  Context ctx = Context::background().with_value("chat_id", std::string("c-zuvo-default")).with_cancel();
  EXPECT_EQ(ctx.value<std::string>("chat_id"), "c-zuvo-default");
  // A key stored with another type reads as absent, just like an unknown key.
  EXPECT_FALSE(ctx.value<int>("chat_id"));
  EXPECT_FALSE(ctx.value<std::string>("contact_id"));
  // Detaching keeps the values but cuts the link to the parent's end, so the cancel that follows
  // does not reach it.
  Context detached = ctx.detached();
  ctx.cancel();
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(detached.value<std::string>("chat_id"), "c-zuvo-default");
}

TEST(Context, SleepEndsPromptlyOnCancel) {
  Context ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The sleep is twice the limit checked below, so a sleep that ignored the cancel could not pass.
  Status st = ctx.sleep_for(2 * testing::kWait);
  canceller.join();
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kWait) << "the sleep ran on after the cancel";
  EXPECT_TRUE(Context::background().sleep_for(1ms));
}

TEST(Context, ContextsReleasedAsTheirDeadlinePassesLeaveTheTimerWhole) {
  // Each context is dropped right around its deadline, so the deadline thread often finds one whose
  // last owner is letting it go: the entry must be removed exactly once.
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        // Spreads the deadlines over 0 to 39 microseconds: t = 3 and i = 10 give 73 % 40 = 33. A
        // wait of 0 is due at once.
        const auto wait = std::chrono::microseconds((i * 7 + t) % 40);
        const Context ctx = Context::background().with_timeout(wait);
        const auto until = std::chrono::steady_clock::now() + wait;
        // Spins because a real sleep could overshoot by more than the whole wait and miss the
        // moment of the deadline.
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The timer still works afterwards.
  const Context last = Context::background().with_timeout(std::chrono::milliseconds(1));
  EXPECT_TRUE(testing::eventually([&] { return last.done(); }));
}

TEST(BoundedQueue, PopWakesOnCancelAndPushRespectsCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  // Refused after the 10ms limit; the pops below show that the 3 was not stored.
  EXPECT_FALSE(q.push_for(Context::background(), 3, real_clock(), 10ms));
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_EQ(q.try_pop(), 2);

  Context ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  // The queue is empty by now, so only the cancel can end this pop.
  EXPECT_FALSE(q.pop(ctx));
  canceller.join();
}

TEST(BoundedQueue, PushForWaitsOnTheClockItIsGiven) {
  FakeClock clock;
  BoundedQueue<int> q(1);
  using zuvo::testing::kWait;
  ASSERT_TRUE(q.push_for(Context::background(), 1, clock, 10s));  // room: no wait

  // Full: the wait lasts the whole limit of the clock's time, however long that takes really.
  std::atomic<int> outcome{0};  // 0 still waiting, 1 taken, 2 refused
  std::thread late([&] { outcome = q.push_for(Context::background(), 2, clock, 10s) ? 1 : 2; });
  // The push must be waiting before the clock moves, or its 10s would be counted from the later
  // time.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
  clock.advance(10s - 1ms);
  ASSERT_TRUE(clock.wait_for_settled(1, kWait));
  // At 9.999s of the clock's time the push must still be waiting.
  EXPECT_EQ(outcome, 0);
  clock.advance(1ms);
  late.join();
  EXPECT_EQ(outcome, 2);
  EXPECT_EQ(q.size(), 1u);

  // Room made while it waits: the item goes in and the timer ends.
  std::thread waiting([&] { EXPECT_TRUE(q.push_for(Context::background(), 3, clock, 10s)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
  // The clock is not advanced here, so the freed slot alone must wake the push.
  EXPECT_EQ(q.try_pop(), 1);
  waiting.join();  // returns only once its timer has ended
  EXPECT_EQ(q.try_pop(), 3);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.try_push("a"));
  q.close();
  EXPECT_FALSE(q.try_push("b"));
  // Closing refuses new items but still hands out those queued; after that, pop returns empty at
  // once even though its context never ends.
  EXPECT_EQ(q.pop(Context::background()), "a");
  EXPECT_FALSE(q.pop(Context::background()));
}

TEST(BoundedQueue, ManyProducersLoseNothing) {
  BoundedQueue<int> q(8);
  Context ctx = Context::background();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Packs producer and sequence number into one value: 3499 is item 499 of producer 3. This
      // needs fewer than 1000 items per producer. With room for only 8, producers have to wait for
      // the consumer.
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(q.push(ctx, p * 1000 + i));
    });
  }
  std::vector<int> last(4, -1);
  for (int n = 0; n < 2000; ++n) {
    auto v = q.pop(ctx);
    ASSERT_TRUE(v);
    const int p = *v / 1000, i = *v % 1000;
    // Strictly rising numbers also rule out duplicates, so 2000 pops from 4 x 500 pushes mean that
    // each item arrived once.
    EXPECT_GT(i, last[p]) << "per-producer order kept";
    last[p] = i;
  }
  for (auto& t : producers) t.join();
}

TEST(Semaphore, AcquireGivesUpWhenContextEnds) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.acquire(Context::background()));
  EXPECT_FALSE(sem.try_acquire());
  // The only permit is taken, so this ends with its 20ms deadline and must leave the count
  // untouched for the steps below.
  EXPECT_FALSE(sem.acquire(Context::background().with_timeout(20ms)));
  sem.release();
  SemaphorePermit permit(sem, Context::background());
  EXPECT_TRUE(permit);
  EXPECT_EQ(sem.available(), 0);
}

}  // namespace
}  // namespace zuvo
