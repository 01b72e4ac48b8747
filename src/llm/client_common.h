// Pieces both model clients share: the fixed retry of a non-streamed call, the response headers
// they send, and the warning about an API key travelling in clear text.
//
// Free functions without shared state; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "llm/provider.h"

namespace zuvo::llm {

// Runs `attempt` up to 4 times, waiting 1, 2 and 4 seconds on `clock` before attempts 2, 3 and 4
// (logged as "retrying LLM request"). Stops at once after an auth, billing, format or context_limit
// error. The context's own error, unwrapped, when `ctx` ends during a wait; otherwise
// "llm request failed after retries: <last error>" when no attempt succeeded.
Result<CompletionResponse> run_with_fixed_retry(const Context& ctx, Clock& clock, Logger& log,
                                                const std::function<Result<CompletionResponse>()>& attempt);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Logs one warning when a non-empty key would be sent to a non-loopback http:// address, where it
// travels in clear text. Neither the key nor any header is logged.
void warn_if_key_in_clear(Logger& log, std::string_view provider, std::string_view base_url,
                          std::string_view api_key);

}  // namespace zuvo::llm
