// The generic retry runner for short model calls: exponential back-off with jitter, a longer wait
// after rate limiting, no retry for errors that no retry can fix, and a time limit per attempt.
//
// Waits run on the given Clock, so tests drive them with a FakeClock. Every function is safe to
// call from any number of tasks at once (the jitter's random source is per thread).
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "llm/error_kind.h"
#include "llm/provider.h"

namespace zuvo::llm {

struct RetryConfig {
  int max_attempts = 0;  // attempts in all; 0 or less: 3
  Duration base_delay{0};  // back-off base; 0 or less: 500 ms
  // Cap of one wait. No default: 0 makes every wait 0; below 0 every wait is the base.
  Duration max_delay{0};
  double jitter = 0;   // relative spread of a wait (0.1 = plus or minus 10 %); 0 or less: none
  Duration timeout{0};  // limit of one attempt; 0 or less: 60 s
};

// Goal extraction, research planning and goal evaluation.
RetryConfig quick_retry_config();
// One contact's turn in a group discussion.
RetryConfig group_member_retry_config();

struct RetryResult {
  std::optional<CompletionResponse> response;
  int attempts = 0;
  Duration total_time{0};
  std::optional<Error> last_error;
  ErrorKind error_kind = ErrorKind::kTransient;
};

// The wait before the attempt after attempt `attempt` (counted from 1): base doubled per attempt,
// capped, spread by the jitter; a negative result gives the base.
Duration calculate_backoff(int attempt, Duration base, Duration cap, double jitter);

// Calls `provider.complete` until it succeeds, the error is one no retry can fix, the attempts run
// out or `ctx` ends. Each retry sends the request as the caller holds it then (request_again).
// Never fails itself: the outcome is in the result. Each failure is logged at warn level and each
// rate-limit wait at info level.
RetryResult complete_with_retry(const Context& ctx, Provider& provider, const CompletionRequest& request,
                                RetryConfig config, Logger& logger, Clock& clock);

}  // namespace zuvo::llm
