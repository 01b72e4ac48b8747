// The pauses between a kept answer's tries, on a fake clock: each wait is checked to end exactly
// when its pause has passed, or at once when a channel comes up.
#include "agent/resend_pauses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace zuvo::agent {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::kWait;

// Ends a wait left running by a failed check, so that its thread can be joined.
struct CancelledAtEnd {
  Context ctx;
  ~CancelledAtEnd() { ctx.cancel(); }
};

class ResendPausesTest : public ::testing::Test {
 protected:
  // One failed try's wait, checked to end exactly when `pause` of the clock's time has passed.
  void expect_wait(Duration pause, Duration at_least = {}, bool whole = false) {
    pauses_.before_try();
    const Context run = Context::background().with_cancel();
    std::future<bool> waited = std::async(std::launch::async, [&] { return pauses_.wait(run, at_least, whole); });
    const CancelledAtEnd ended{run};  // gone before `waited`, whose end it lets come
    ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
    if (whole) inbound_.channel_up();  // does not end a whole pause
    clock_.advance(pause - 1ns);
    ASSERT_TRUE(clock_.wait_for_settled(1, kWait)) << "ended before " << std::chrono::duration<double>(pause).count() << " s";
    clock_.advance(1ns);
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(waited.get());
  }
  // One failed try's wait that a channel coming up ends: during the pause, or already during the try.
  void expect_ended_by_channel_up(bool during_try) {
    pauses_.before_try();
    if (during_try) inbound_.channel_up();
    const Context run = Context::background().with_cancel();
    std::future<bool> waited = std::async(std::launch::async, [&] { return pauses_.wait(run, {}, false); });
    const CancelledAtEnd ended{run};
    if (!during_try) {
      ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
      inbound_.channel_up();
    }
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready) << "the pause went on after the channel came up";
    EXPECT_TRUE(waited.get());
  }

  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  InboundQueue inbound_{8, log_.logger()};
  ResendPauses pauses_{inbound_, clock_};
};

TEST_F(ResendPausesTest, PausesDoubleUpToFiveMinutesAndStartAgainAfterASend) {
  for (const Duration pause : std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}) {
    ASSERT_NO_FATAL_FAILURE(expect_wait(pause));
  }
  pauses_.reset();
  ASSERT_NO_FATAL_FAILURE(expect_wait(1s));
}

// A channel that comes up ends the pause under way (during the try too), and the pauses start again
// from the first: the failures while it was down say nothing of how its platform does now.
TEST_F(ResendPausesTest, AChannelComingUpEndsThePauseAndStartsThePausesAgain) {
  for (const bool during_try : {false, true}) {
    SCOPED_TRACE(during_try ? "up during the try" : "up during the pause");
    pauses_.reset();
    ASSERT_NO_FATAL_FAILURE(expect_wait(1s));
    ASSERT_NO_FATAL_FAILURE(expect_wait(2s));
    ASSERT_NO_FATAL_FAILURE(expect_ended_by_channel_up(during_try));
    ASSERT_NO_FATAL_FAILURE(expect_wait(1s));
    ASSERT_NO_FATAL_FAILURE(expect_wait(2s));
  }
}

// A platform that took the send without answering in time waits out a whole pause of at least the
// time it is given, a channel coming up meanwhile or not; the pauses after it start from the first.
TEST_F(ResendPausesTest, AWholePauseIsWaitedOutAndAtLeastItsFloor) {
  ASSERT_NO_FATAL_FAILURE(expect_wait(1s));
  ASSERT_NO_FATAL_FAILURE(expect_wait(60s, 60s, true));
  ASSERT_NO_FATAL_FAILURE(expect_wait(1s));
  ASSERT_NO_FATAL_FAILURE(expect_wait(2s));
  ASSERT_NO_FATAL_FAILURE(expect_wait(4s, 1s, false));
}

TEST_F(ResendPausesTest, AWaitEndsWithItsContext) {
  pauses_.before_try();
  const Context run = Context::background().with_cancel();
  std::future<bool> waited = std::async(std::launch::async, [&] { return pauses_.wait(run, {}, false); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
  run.cancel();
  ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

}  // namespace
}  // namespace zuvo::agent
