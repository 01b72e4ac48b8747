#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/delay_timer.h"
#include "support/fake_clock.h"
#include "support/waits.h"

namespace zuvo {
namespace {

using std::chrono::milliseconds;

using testing::kSettle;
using testing::kWait;

// Records the clock's reading at every run of the task.
class DelayTimerTest : public ::testing::Test {
 protected:
  DelayTimerTest() : timer_(clock_, milliseconds(500), [this] { record(); }, "delay-timer", discard_logger()) {}

  void record() {
    std::lock_guard lock(mu_);
    runs_.push_back(clock_.now());
    cv_.notify_all();
  }
  bool wait_runs(std::size_t n, milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return runs_.size() >= n; });
  }
  std::vector<Time> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Time> runs_;
  DelayTimer timer_;
};

TEST_F(DelayTimerTest, BurstRunsOnceADelayAfterItsLastReset) {
  const Time start = clock_.now();
  for (int i = 0; i < 5; ++i) {
    timer_.reset();
    ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
    clock_.advance(milliseconds(400));
  }
  // 400 ms after the last reset: nothing is due yet.
  EXPECT_FALSE(wait_runs(1, kSettle));
  EXPECT_TRUE(timer_.is_armed());
  clock_.advance(milliseconds(100));
  ASSERT_TRUE(wait_runs(1, kWait));
  EXPECT_EQ(runs()[0], start + milliseconds(2100));
  EXPECT_FALSE(timer_.is_armed());

  clock_.advance(std::chrono::seconds(10));
  EXPECT_FALSE(wait_runs(2, kSettle));  // one burst, one run

  // A later reset starts a new burst.
  timer_.reset();
  clock_.advance(milliseconds(500));
  ASSERT_TRUE(wait_runs(2, kWait));
}

TEST_F(DelayTimerTest, CancelDropsThePendingRunAndStopEndsTheTimer) {
  timer_.reset();
  timer_.cancel();
  EXPECT_FALSE(timer_.is_armed());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(wait_runs(1, kSettle));

  timer_.reset();
  clock_.advance(milliseconds(500));
  ASSERT_TRUE(wait_runs(1, kWait));

  timer_.stop();
  timer_.reset();  // ignored after stop
  EXPECT_FALSE(timer_.is_armed());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(wait_runs(2, kSettle));
  timer_.stop();  // idempotent
}

TEST_F(DelayTimerTest, BurstThatNeverPausesRunsAtTheCeilingAndStartsANewBurst) {
  DelayTimer capped(clock_, milliseconds(500), [this] { record(); }, "delay-timer", discard_logger(),
                    std::chrono::seconds(2));
  const Time start = clock_.now();
  // A reset every 400 ms: the delay alone would never come due.
  for (int i = 0; i < 5; ++i) {
    capped.reset();
    ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
    clock_.advance(milliseconds(400));
  }
  ASSERT_TRUE(wait_runs(1, kWait));
  EXPECT_EQ(runs()[0], start + std::chrono::seconds(2));

  // The next reset starts a new burst with its own ceiling; a pause still runs it after the delay.
  capped.reset();  // at 2 s
  ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
  clock_.advance(milliseconds(400));
  capped.reset();  // at 2.4 s
  ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
  clock_.advance(milliseconds(499));
  EXPECT_FALSE(wait_runs(2, kSettle));
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(wait_runs(2, kWait));
  EXPECT_EQ(runs()[1], start + milliseconds(2900));
}

}  // namespace
}  // namespace zuvo
