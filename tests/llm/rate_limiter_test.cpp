/*
 * Checks request limits per provider over a sliding minute and a sliding day, plus a cool-down
 * that blocks for a set time. Callers ask can_request first and then call record, because asking
 * does not use up a request. The tests place a fake clock on both sides of each boundary and
 * compare the answer with the counts in get_status.
 */
#include "support/fake_clock.h"
#include "llm/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  RateLimiter limiter_{clock_};
};

// Requests fall at 0 s to 19 s. A request leaves the window when it is exactly a minute old, so 60
// s frees the first and leaves 19, and 61 s leaves 18. The day count stays at 20 throughout.
TEST_F(RateLimiterTest, MinuteWindowFreesExactlyWhenTheOldestRequestIsAMinuteOld) {
  limiter_.register_limits("free:groq", {.rpm = 20, .rpd = 50, .tpm = 6000});
  const Time first = clock_.now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(limiter_.can_request("free:groq")) << i;
    limiter_.record("free:groq");
    clock_.advance(1s);
  }
  struct Step {
    Duration after_first;
    bool allowed;
    int64_t minute_used;
  };
  const Step steps[] = {
      {20s, false, 20}, {59s, false, 20}, {60s - 1ns, false, 20}, {60s, true, 19}, {61s, true, 18}, {80s, true, 0},
  };
  for (const auto& s : steps) {
    clock_.set(first + s.after_first);
    EXPECT_EQ(limiter_.can_request("free:groq"), s.allowed) << s.after_first.count();
    const RateLimitStatus st = limiter_.get_status("free:groq");
    EXPECT_EQ(st.minute_used, s.minute_used) << s.after_first.count();
    EXPECT_EQ(st.available, s.allowed);
    EXPECT_EQ(st.day_used, 20);
  }
}

// Ten minutes between requests keep the minute limit out of play, so just the 50 per day can
// block. At exactly 24 h the first request drops out and 49 remain.
TEST_F(RateLimiterTest, DayWindowFreesExactlyWhenTheOldestRequestIsADayOld) {
  limiter_.register_limits("p", {.rpm = 20, .rpd = 50});
  const Time first = clock_.now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(limiter_.can_request("p")) << i;
    limiter_.record("p");
    clock_.advance(10min);
  }
  struct Step {
    Duration after_first;
    bool allowed;
  };
  const Step steps[] = {{24h - 1ns, false}, {24h, true}};
  for (const auto& s : steps) {
    clock_.set(first + s.after_first);
    EXPECT_EQ(limiter_.can_request("p"), s.allowed) << s.after_first.count();
  }
  EXPECT_EQ(limiter_.get_status("p").day_used, 49);
  EXPECT_EQ(limiter_.get_status("p").day_limit, 50);
  EXPECT_EQ(limiter_.get_status("p").minute_limit, 20);
}

// A limit of zero means unlimited, yet requests are still counted. A cool-down is checked apart
// from the limits and blocks regardless of them.
TEST_F(RateLimiterTest, ZeroLimitsNeverCountButACooldownStillBlocks) {
  limiter_.register_limits("p", {});
  for (int i = 0; i < 1000; ++i) limiter_.record("p");
  EXPECT_TRUE(limiter_.can_request("p"));
  EXPECT_EQ(limiter_.get_status("p").minute_used, 1000);
  limiter_.set_cooldown("p", 60s);
  EXPECT_FALSE(limiter_.can_request("p"));
  limiter_.clear_cooldown("p");
  EXPECT_TRUE(limiter_.can_request("p"));
}

// Without an entry a provider is allowed and nothing is recorded for it. set_cooldown creates the
// entry, which stays after the cool-down ends. The end is exclusive: 59 s is blocked, 60 s is
// free.
TEST_F(RateLimiterTest, CooldownOnAnUnknownProviderCreatesAnEntryForItsDuration) {
  EXPECT_TRUE(limiter_.can_request("cfg"));
  EXPECT_EQ(limiter_.get_status("cfg"), (RateLimitStatus{.provider_id = "cfg", .available = true}));
  limiter_.record("cfg");  // ignored without an entry
  EXPECT_TRUE(limiter_.statuses().empty());

  const Time start = clock_.now();
  limiter_.set_cooldown("cfg", 60s);
  struct Step {
    Duration after;
    bool blocked;
  };
  for (const Step& s : {Step{0s, true}, Step{59s, true}, Step{60s, false}, Step{2h, false}}) {
    clock_.set(start + s.after);
    EXPECT_EQ(limiter_.can_request("cfg"), !s.blocked) << s.after.count();
    EXPECT_EQ(limiter_.get_status("cfg").cooldown, s.blocked) << s.after.count();
  }
  ASSERT_EQ(limiter_.statuses().size(), 1u);
  // The entry has zero limits: its windows fill but never limit.
  for (int i = 0; i < 100; ++i) limiter_.record("cfg");
  EXPECT_TRUE(limiter_.can_request("cfg"));
}

TEST_F(RateLimiterTest, ACooldownReplacesARunningOneAndRegisteringKeepsState) {
  limiter_.set_cooldown("p", 10min);
  limiter_.set_cooldown("p", 30s);  // shorter, still replaces
  clock_.advance(31s);
  EXPECT_TRUE(limiter_.can_request("p"));

  limiter_.register_limits("p", {.rpm = 2});
  limiter_.record("p");
  limiter_.record("p");
  limiter_.set_cooldown("p", 5s);
  limiter_.register_limits("p", {.rpm = 3, .rpd = 10});  // re-enabled: windows and cool-down stay
  // Two requests are below the new limit of 3, so it is the kept cool-down that blocks here. After
  // 5 s the third request fits, and then the limit itself blocks.
  EXPECT_FALSE(limiter_.can_request("p"));
  EXPECT_EQ(limiter_.get_status("p").minute_used, 2);
  clock_.advance(5s);
  EXPECT_TRUE(limiter_.can_request("p"));
  limiter_.record("p");
  EXPECT_FALSE(limiter_.can_request("p"));
}

// The JSON is compared as text, so field order counts. One request against a limit of 1 makes the
// provider unavailable without a cool-down.
TEST_F(RateLimiterTest, JsonForms) {
  EXPECT_EQ(json_dump(Json(RateLimits{.rpm = 30, .rpd = 14400, .tpm = 6000})), R"({"rpm":30,"rpd":14400,"tpm":6000})");
  limiter_.register_limits("free:x", {.rpm = 1});
  limiter_.record("free:x");
  EXPECT_EQ(json_dump(Json(limiter_.get_status("free:x"))),
            R"({"provider_id":"free:x","minute_used":1,"minute_limit":1,"day_used":1,"day_limit":0,)"
            R"("cooldown":false,"available":false})");
}

}  // namespace
}  // namespace zuvo::llm
