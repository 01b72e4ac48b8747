// What both model clients share: the cached and retried non-streamed call, the HTTP exchanges of
// a plain and a streamed call, and the warning about an API key travelling in clear text.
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
#include "llm/prompt_cache.h"
#include "llm/provider.h"
#include "net/http_client.h"

namespace zuvo::llm {

// Runs `attempt` up to 4 times, waiting 1, 2 and 4 seconds on `clock` before attempts 2, 3 and 4
// (logged as "retrying LLM request"). Stops at once after an auth, billing, format or context_limit
// error. The context's own error, unwrapped, when `ctx` ends during a wait; otherwise
// "llm request failed after retries: <last error>" when no attempt succeeded.
Result<CompletionResponse> run_with_fixed_retry(const Context& ctx, Clock& clock, Logger& log,
                                                const std::function<Result<CompletionResponse>()>& attempt);

// A non-streamed call through the prompt cache. A request without tools is answered from `cache`
// (when not null) if it holds one ("cache hit" at debug level); otherwise `build_body` makes the
// body ("marshal request: <cause>"), `send` runs under run_with_fixed_retry, the answer's latency
// is stamped from `clock`, an answer without tool calls to a request without tools is cached, and
// "llm request completed" is logged at debug level for `model`.
Result<CompletionResponse> complete_through_cache(
    const Context& ctx, Clock& clock, Logger& log, PromptCache* cache, const CompletionRequest& request,
    const std::string& model, const std::function<Result<std::string>()>& build_body,
    const std::function<Result<CompletionResponse>(const std::string& body)>& send);

// The body of a 200 answer to `req`. Errors: "http request: <cause>" when the exchange failed,
// "api error (status N): <body>" for any other status.
Result<std::string> send_for_body(const Context& ctx, const net::HttpClient& http, const net::HttpRequest& req);

// Sends `req` asking for an event stream and hands each body chunk of a 200 answer to `feed`;
// reading stops at a `feed` error or, when `done` is given, once it returns true. Errors, first
// match wins: "stream read error: <cause>" when the exchange failed after a 200 head, "stream http
// request: <cause>" when it failed before any head, "stream api error (status N): <body>" for any
// other status, "stream read error: <feed error>".
Status send_stream(const Context& ctx, const net::HttpClient& http, net::HttpRequest req,
                   const std::function<Status(std::string_view chunk)>& feed,
                   const std::function<bool()>& done = {});

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Logs one warning when a non-empty key would be sent to a non-loopback http:// address, where it
// travels in clear text. Neither the key nor any header is logged.
void warn_if_key_in_clear(Logger& log, std::string_view provider, std::string_view base_url,
                          std::string_view api_key);

}  // namespace zuvo::llm
