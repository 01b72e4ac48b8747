/*
 * Calls a provider until it answers, fails permanently, runs out of attempts or the caller's
 * context ends, and waits longer after each failure. complete_with_retry() first replaces unusable
 * settings by defaults, then loops: check the context, fetch the request anew for a retry, call
 * with a time limit per attempt, classify the error and sleep for the time calculate_backoff()
 * gives. Its exits go through one closure that stamps the total time, waits included.
 */
#include "llm/retry.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace zuvo::llm {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kDefaultMaxAttempts = 3;
constexpr Duration kDefaultBaseDelay = milliseconds(500);
constexpr Duration kDefaultAttemptTimeout = seconds(60);
// A rate-limited call waits on a base this many times the configured one.
constexpr int kRateLimitBaseFactor = 3;

// Draws from [0, 1). The generator is per thread and seeded on first use there, so concurrent
// retries need no lock.
double uniform_unit() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Whole nanoseconds of a float count, saturating instead of overflowing.
int64_t to_nanos(double ns) {
  // As a double this rounds up to 2^63, one more than int64_t can hold, hence `>=` below: casting
  // that value would be undefined. NaN is tested first because it fails both comparisons and would
  // reach the cast.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (std::isnan(ns)) return 0;
  if (ns >= kMax) return std::numeric_limits<int64_t>::max();
  if (ns <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

Duration round_ms(Duration d) { return std::chrono::round<milliseconds>(d); }

}  // namespace

// The single wait is 300 ms give or take 10 %, so 270 to 330 ms; after a rate limit the base is
// tripled to 900 ms, giving 810 to 990 ms.
RetryConfig quick_retry_config() {
  return RetryConfig{.max_attempts = 2,
                     .base_delay = milliseconds(300),
                     .max_delay = seconds(5),
                     .jitter = 0.1,
                     .timeout = seconds(15)};
}

RetryConfig group_member_retry_config() {
  return RetryConfig{.max_attempts = 2,
                     .base_delay = milliseconds(500),
                     .max_delay = seconds(10),
                     .jitter = 0.15,
                     .timeout = seconds(45)};
}

// `attempt` counts from 1: a base of 500 ms gives 500, 1000 and 2000 ms for attempts 1 to 3. The
// cap applies before the jitter, so a capped 10 s with jitter 0.15 lands between 8.5 and 11.5 s.
Duration calculate_backoff(int attempt, Duration base, Duration cap, double jitter) {
  int64_t d = to_nanos(static_cast<double>(base.count()) * std::pow(2.0, attempt - 1));
  d = std::min(d, static_cast<int64_t>(cap.count()));
  if (jitter > 0) {
    const double spread = (2 * uniform_unit() - 1) * jitter * static_cast<double>(d);
    d += to_nanos(spread);
  }
  // A jitter above 1 can push the delay below zero: 1.5 with the lowest draw gives -0.5 times the
  // delay. The plain base is used then.
  if (d < 0) return base;
  return Duration(d);
}

RetryResult complete_with_retry(const Context& ctx, Provider& provider, const CompletionRequest& request,
                                RetryConfig config, Logger& logger, Clock& clock) {
  // 1. Defaults.
  if (config.max_attempts <= 0) config.max_attempts = kDefaultMaxAttempts;
  if (config.base_delay <= Duration::zero()) config.base_delay = kDefaultBaseDelay;
  if (config.jitter <= 0) config.jitter = 0;
  if (config.timeout <= Duration::zero()) config.timeout = kDefaultAttemptTimeout;
  const Time start = clock.now();

  RetryResult result;
  // Moves `result` out, so it must be the last use of it: call it once and return at once.
  auto finish = [&]() -> RetryResult {
    result.total_time = clock.now() - start;
    return std::move(result);
  };

  // 2. Attempts.
  CompletionRequest current;  // the request of a retry
  for (int n = 1; n <= config.max_attempts; ++n) {
    // `attempts` includes the attempt that was about to start, so a context already ended on entry
    // gives 1 without a call to the provider.
    if (auto err = ctx.err()) {
      result.last_error = std::move(err);
      result.error_kind = ErrorKind::kTransient;
      result.attempts = n;
      return finish();
    }

    // A retry sends the request as the caller holds it now (a message deleted meanwhile stays out).
    if (n > 1) {
      Result<CompletionRequest> now = request_again(ctx, request);
      if (!now) {
        result.error_kind = classify_error(now.error());
        result.last_error = now.error();
        result.attempts = n;
        return finish();
      }
      current = std::move(*now);
    }
    // The child context gives each attempt its full time limit afresh, while the end of the
    // caller's context still reaches the call.
    Result<CompletionResponse> answer = [&] {
      Context attempt_ctx = ctx.with_timeout(config.timeout);
      auto r = provider.complete(attempt_ctx, n > 1 ? current : request);
      attempt_ctx.cancel();  // release the child's timer at once
      return r;
    }();
    if (answer) {
      result.response = std::move(*answer);
      result.attempts = n;
      return finish();
    }

    result.error_kind = classify_error(answer.error());
    result.last_error = answer.error();
    logger.warn("LLM call failed", {{"attempt", n},
                                    {"max_attempts", config.max_attempts},
                                    {"error_kind", error_kind_name(result.error_kind)},
                                    {"error", answer.error()},
                                    {"elapsed", round_ms(clock.now() - start)}});

    Duration wait{0};
    if (result.error_kind == ErrorKind::kRateLimit) {
      // Leaving before the wait on the last attempt spares the caller a delay that no further call
      // would follow.
      if (n == config.max_attempts) break;
      wait = calculate_backoff(n, kRateLimitBaseFactor * config.base_delay, config.max_delay, config.jitter);
      logger.info("rate limited, backing off", {{"delay", round_ms(wait)}});
    } else if (is_permanent(result.error_kind)) {
      result.attempts = n;
      return finish();
    } else {
      if (n == config.max_attempts) break;
      wait = calculate_backoff(n, config.base_delay, config.max_delay, config.jitter);
    }

    // The sleep fails when the context ends during it. last_error then holds that reason, while
    // error_kind keeps the class of the failed call.
    if (auto slept = clock.sleep_for(ctx, wait); !slept) {
      result.last_error = slept.error();
      result.attempts = n;
      return finish();
    }
  }

  // 3. Every attempt failed.
  result.attempts = config.max_attempts;
  return finish();
}

}  // namespace zuvo::llm
