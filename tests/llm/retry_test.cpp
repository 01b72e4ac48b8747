/*
 * Checks the wait calculation between attempts and the loop that calls a provider until it
 * answers, fails for good or runs out of attempts. A scripted provider supplies the results and
 * notes when it was called and how much time it had. Most runs use a clock that records each
 * sleep, so waits are compared without real delays. The cancellation test uses a clock that holds
 * the sleeper instead.
 */
#include "llm/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/stepping_clock.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;
using testing::SteppingClock;

// Answers from a script, one entry per call; records each call's time and attempt deadline.
class ScriptedProvider final : public Provider {
 public:
  // The script needs at least one entry, since its last index is taken as size minus one. The
  // clock is kept by reference and must outlive the provider.
  ScriptedProvider(Clock& clock, std::vector<Result<CompletionResponse>> script)
      : clock_(clock), script_(std::move(script)) {}

  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest&) override {
    std::lock_guard lock(mu_);
    call_times.push_back(clock_.now());
    // A context without a deadline is noted as the largest duration, so a missing time limit fails
    // an upper-bound check instead of passing as zero.
    remaining.push_back(ctx.remaining().value_or(Duration::max()));
    // Calls past the end of the script get its last entry again, so one failure is enough for a
    // run of several attempts.
    const std::size_t i = std::min(calls++, script_.size() - 1);
    return script_[i];
  }
  Status health_check(const Context&) override { return ok(); }
  std::vector<std::string> models() override { return {"m"}; }
  std::string name() override { return "scripted"; }

  std::size_t calls = 0;
  std::vector<Time> call_times;
  std::vector<Duration> remaining;

 private:
  Clock& clock_;
  std::vector<Result<CompletionResponse>> script_;
  std::mutex mu_;
};

// The error carries just its text, so the text decides which class the retry code gives it.
Result<CompletionResponse> failure(const char* text) { return fail(text); }
Result<CompletionResponse> answer(const char* text) { return CompletionResponse{.content = text}; }

// The wait is the base doubled for each attempt after the first: attempt 4 gives 500 ms x 8 = 4 s,
// attempt 6 would give 16 s and is cut to 10 s. Zero jitter makes the results exact.
TEST(CalculateBackoff, DoublesCapsAndFallsBackToBase) {
  struct Case {
    int attempt;
    Duration base, cap;
    Duration want;
  };
  const Case cases[] = {
      {1, 500ms, 10s, 500ms},
      {2, 500ms, 10s, 1s},
      {4, 500ms, 10s, 4s},
      {6, 500ms, 10s, 10s},             // capped
      {200, 500ms, 10s, 10s},           // huge exponent saturates, then capped
      {3, 500ms, Duration::zero(), 0s},  // a zero cap makes every wait zero
      {3, 500ms, -1s, 500ms},           // a negative cap gives the base
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculate_backoff(c.attempt, c.base, c.cap, 0), c.want) << "attempt " << c.attempt;
  }
}

// A jitter of 0.1 on 300 ms allows 270 to 330 ms. Many draws are needed to see values on both
// sides of the base.
TEST(CalculateBackoff, JitterStaysWithinItsSpread) {
  bool below = false, above = false;
  for (int i = 0; i < 2000; ++i) {
    const Duration d = calculate_backoff(1, 300ms, 5s, 0.1);
    ASSERT_GE(d, 270ms);
    ASSERT_LE(d, 330ms);
    below |= d < 300ms;
    above |= d > 300ms;
  }
  EXPECT_TRUE(below && above);  // the spread goes both ways
}

// The kind is compared just for runs that end without an answer. An empty list of waits means the
// run must not sleep at all.
struct RetryCase {
  const char* name;
  RetryConfig config;
  std::vector<Result<CompletionResponse>> script;
  bool answered;
  int attempts;
  ErrorKind kind;
  std::vector<std::pair<Duration, Duration>> waits;  // allowed range of each wait, in order
};

// A rate limit waits three times the normal backoff, so 300 ms becomes 900 ms, or 810 to 990 ms
// with 10 percent jitter. Auth and context-limit errors end the run at once, while unknown ones
// are retried. No wait follows the last attempt.
TEST(CompleteWithRetry, AttemptsWaitsAndClasses) {
  const RetryCase cases[] = {
      {"quick: transient then success", quick_retry_config(),
       {failure("api error (status 503): busy"), answer("hi")}, true, 2, ErrorKind::kTransient, {{270ms, 330ms}}},
      {"quick: rate limit waits three times longer", quick_retry_config(),
       {failure("api error (status 429): slow down"), answer("hi")}, true, 2, ErrorKind::kRateLimit,
       {{810ms, 990ms}}},
      {"quick: failure on the last attempt ends the run", quick_retry_config(),
       {failure("connection refused"), failure("connection refused")}, false, 2, ErrorKind::kTransient,
       {{270ms, 330ms}}},
      {"quick: rate limit on the last attempt is not waited for", quick_retry_config(),
       {failure("429"), failure("429")}, false, 2, ErrorKind::kRateLimit, {{810ms, 990ms}}},
      {"all-zero config: three attempts, no waits", RetryConfig{},
       {failure("eof"), failure("eof"), failure("eof")}, false, 3, ErrorKind::kTransient, {{0s, 0s}, {0s, 0s}}},
      {"auth ends at once", quick_retry_config(), {failure("api error (status 401): bad key")}, false, 1,
       ErrorKind::kAuth, {}},
      {"context limit ends at once", group_member_retry_config(), {failure("maximum context length exceeded")},
       false, 1, ErrorKind::kContextLimit, {}},
      {"unknown is retried", RetryConfig{.max_attempts = 3, .base_delay = 1s, .max_delay = 1min},
       {failure("no choices in response"), failure("no choices in response"), answer("ok")}, true, 3,
       ErrorKind::kUnknown, {{1s, 1s}, {2s, 2s}}},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    SteppingClock clock;
    ScriptedProvider provider(clock, c.script);
    const Time start = clock.now();
    RetryResult r = complete_with_retry(Context::background(), provider, {}, c.config, zuvo::discard_logger(), clock);
    EXPECT_EQ(r.response.has_value(), c.answered);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(provider.calls, static_cast<std::size_t>(c.attempts));
    if (!c.answered) {
      EXPECT_EQ(r.error_kind, c.kind);
      ASSERT_TRUE(r.last_error.has_value());
    } else {
      EXPECT_EQ(r.response->content, c.script.back()->content);
    }
    const std::vector<Duration> sleeps = clock.sleeps();
    // The count is checked before the loop, which indexes the waits and the call after each sleep.
    ASSERT_EQ(sleeps.size(), c.waits.size());
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      EXPECT_GE(sleeps[i], c.waits[i].first);
      EXPECT_LE(sleeps[i], c.waits[i].second);
      // The attempt after a wait starts exactly when the wait is over.
      EXPECT_EQ(provider.call_times[i + 1] - provider.call_times[i], sleeps[i]);
    }
    // Scripted calls take no time on this clock, so the total is the sum of the waits.
    EXPECT_EQ(r.total_time, clock.now() - start);
  }
}

// The background context has no deadline, so the time left must come from the retry code: at most
// 60 s with the empty config and 15 s with the quick one. The lower bound of 50 s leaves room for
// time that passes before the provider looks.
TEST(CompleteWithRetry, EachAttemptHasItsOwnTimeLimit) {
  SteppingClock clock;
  ScriptedProvider provider(clock, {failure("eof")});
  complete_with_retry(Context::background(), provider, {}, RetryConfig{}, zuvo::discard_logger(), clock);
  ASSERT_EQ(provider.remaining.size(), 3u);
  for (Duration left : provider.remaining) {
    EXPECT_LE(left, 60s);
    EXPECT_GT(left, 50s);
  }
  ScriptedProvider quick(clock, {failure("eof")});
  complete_with_retry(Context::background(), quick, {}, quick_retry_config(), zuvo::discard_logger(), clock);
  ASSERT_EQ(quick.remaining.size(), 2u);
  EXPECT_LE(quick.remaining[0], 15s);
}

// A context that has already ended counts as one attempt although the provider is never called,
// and the cancellation is reported as transient.
TEST(CompleteWithRetry, ContextEndedBeforeTheFirstAttempt) {
  SteppingClock clock;
  ScriptedProvider provider(clock, {answer("hi")});
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  RetryResult r = complete_with_retry(ctx, provider, {}, quick_retry_config(), zuvo::discard_logger(), clock);
  EXPECT_EQ(provider.calls, 0u);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.error_kind, ErrorKind::kTransient);
  ASSERT_TRUE(r.last_error);
  EXPECT_EQ(r.last_error->text(), "context canceled");
  EXPECT_FALSE(r.response);
}

// The fake clock is never advanced, so the run can leave its wait just through the cancellation.
// The error text becomes that of the context, and the scripted answer is not fetched.
TEST(CompleteWithRetry, ContextEndingDuringTheWaitStopsTheRun) {
  FakeClock clock;
  ScriptedProvider provider(clock, {failure("api error (status 429): slow down"), answer("late")});
  Context ctx = Context::background().with_cancel();
  RetryResult r;
  std::thread runner([&] { r = complete_with_retry(ctx, provider, {}, quick_retry_config(), zuvo::discard_logger(), clock); });
  // Cancelling before the run sleeps would test another path, so this waits for the sleeper first.
  // The join below must come before r and the call count are read.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  ctx.cancel();
  runner.join();
  EXPECT_EQ(provider.calls, 1u);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.error_kind, ErrorKind::kRateLimit);  // the class stays that of the failure
  ASSERT_TRUE(r.last_error);
  EXPECT_EQ(r.last_error->text(), "context canceled");
}

// Without jitter the wait is exactly 3 x 100 ms = 300 ms, so it can be matched as text. Two lines
// are expected: the failure and the wait; the successful second attempt adds none.
TEST(CompleteWithRetry, LogsFailuresAndRateLimitWaits) {
  zuvo::testing::LogCapture log;
  SteppingClock clock;
  ScriptedProvider provider(clock, {failure("api error (status 429): slow"), answer("ok")});
  complete_with_retry(Context::background(), provider, {},
                      RetryConfig{.max_attempts = 2, .base_delay = 100ms, .max_delay = 10s}, log.logger(), clock);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"LLM call failed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("attempt=1"), std::string::npos);
  EXPECT_NE(lines[0].find("max_attempts=2"), std::string::npos);
  EXPECT_NE(lines[0].find("error_kind=rate_limit"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"rate limited, backing off\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("delay=300ms"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace zuvo::llm
