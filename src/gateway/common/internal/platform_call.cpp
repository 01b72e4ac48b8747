/*
 * Makes one HTTP call to a platform and turns the reply into a status, headers, raw text and,
 * where it parses, a JSON object. Both public entry points run the same loop; the one without a
 * RateLimitRetry passes null, which turns off the window and the second attempt. With a window, a
 * 429 met by one call also holds back later calls that share it. HTTP statuses are not judged
 * here: an error status with a JSON object body comes back as an answer, for the caller to check.
 */
#include "gateway/common/internal/platform_call.h"

#include "base/redact.h"
#include "gateway/common/gateway_support.h"

namespace zuvo::gateway {

namespace {

// The longest wait a 429 is taken to ask for the calls after it (a platform asking for more is
// called again after this).
constexpr std::chrono::hours kLongestWindow{1};
constexpr std::string_view kWindowTooFar = "the platform asked to wait {} s more before it is called again";

// A wait for the platform's leave cut short (by the stop, or by the caller's limit): the call was
// not made, or the platform refused it for now; either way nothing of it was carried out.
Error not_made(const Error& cut) {
  // An error that already has the code passes as it is; any other cut gets it, so the caller knows
  // nothing was carried out.
  if (cut.is(Errc::kUnavailable)) return cut;
  return Error::wrap("waiting out the platform's rate limit", cut).with_code(Errc::kUnavailable);
}

// Waits for the end of the wait the platform asked, when it is near enough (rate_limit_pause's
// limit); one further off fails at once: the call is not made.
Status wait_for_window(const Context& ctx, const RateLimitRetry& retry) {
  const Time now = retry.clock.now();
  const std::optional<Time> end = retry.window->ahead(now);
  if (!end) return ok();
  // Rounded up, so the sleep does not end a fraction of a millisecond before the window does.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now);
  // Exactly 60 s is still waited out; 60.001 s fails at once, and the error says 61 s.
  if (left > kMaxRateLimitPause) {
    return failf(Errc::kUnavailable, kWindowTooFar, std::chrono::ceil<std::chrono::seconds>(left).count());
  }
  return retry.clock.sleep_for(ctx, left);
}

Result<PlatformAnswer> call_with_retry(const Context& ctx, const net::HttpClient& http, const PlatformCall& call,
                                       const RateLimitRetry* retry) {
  net::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  req.headers = call.headers;
  req.at_most_once = call.at_most_once;
  // A null body sends no Content-Type either.
  if (!call.body.is_null()) {
    req.headers.set("Content-Type", call.content_type);
    req.body = json_dump(call.body);
  }
  net::HttpOptions opts;
  opts.timeout = call.timeout;
  opts.max_body = call.max_body;
  opts.max_redirects = call.max_redirects;
  opts.ca_file = call.ca_file;
  for (int attempt = 1;; ++attempt) {
    // Checked before every attempt, since another call may have moved the window while this one
    // slept.
    if (retry != nullptr && retry->window != nullptr) {
      if (auto st = wait_for_window(ctx, *retry); !st) return fail(not_made(st.error()));
    }
    auto resp = http.send(ctx, req, opts);
    if (!resp) {
      // Scrubbed before the step is added, as a transport error may quote a URL with a token in
      // it.
      const Error scrubbed = scrub_error(resp.error(), call.secrets);
      return call.request_step.empty() ? fail(scrubbed) : wrap(call.request_step, scrubbed);
    }
    PlatformAnswer answer{.status = resp->status, .headers = std::move(resp->headers), .text = std::move(resp->body), .body = Json()};
    // Invalid JSON, an array or a bare value leaves the body null, which the want_object check
    // below relies on.
    if (auto parsed = json_parse(answer.text); parsed && parsed->is_object()) answer.body = std::move(*parsed);
    if (retry != nullptr && answer.status == 429) {
      const Time now = retry->clock.now();
      const std::string retry_after = answer.headers.value("Retry-After");
      const std::optional<double> asked = body_retry_after(answer.body, retry->retry_after_member);
      if (retry->window != nullptr) {
        // The window accepts longer waits than this call does. With Retry-After 300 it is held for
        // 300 s, while `pause` below is empty and this call ends with the 429.
        if (auto wait = rate_limit_pause(retry_after, asked, now, kLongestWindow)) retry->window->hold_until(now + *wait);
      }
      auto pause = rate_limit_pause(retry_after, asked, now);
      // With two attempts the first 429 is waited out, and a second one falls through as the
      // answer.
      if (pause && attempt < retry->attempts) {
        if (auto slept = retry->clock.sleep_for(ctx, *pause); !slept) return fail(not_made(slept.error()));
        continue;
      }
    }
    if (call.want_object && !answer.body.is_object()) return fail(answer_error(call, call.decode_step, answer));
    return answer;
  }
}

}  // namespace

std::optional<double> body_retry_after(const Json& body, std::string_view member) {
  if (member.empty() || !body.is_object()) return std::nullopt;
  const Json* value = nullptr;
  if (member.starts_with('/')) {
    // Reads 7 from {"parameters":{"retry_after":7}} for "/parameters/retry_after". The pointer
    // must be well formed, as its constructor throws otherwise; contains() keeps at() from
    // throwing on a missing member.
    const Json::json_pointer pointer{std::string(member)};
    if (body.contains(pointer)) value = &body.at(pointer);
  } else {
    value = json_find(body, member);
  }
  // A number written as a string counts as no pause given.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Result<PlatformAnswer> call_platform(const Context& ctx, const net::HttpClient& http, const PlatformCall& call) {
  return call_with_retry(ctx, http, call, nullptr);
}

Result<PlatformAnswer> call_platform(const Context& ctx, const net::HttpClient& http, const PlatformCall& call,
                                     const RateLimitRetry& retry) {
  return call_with_retry(ctx, http, call, &retry);
}

PlatformCall credentials_call(std::string url, Json credentials, std::string_view app_secret,
                              std::chrono::seconds timeout, std::string ca_file) {
  PlatformCall call;
  call.url = std::move(url);
  call.body = std::move(credentials);
  // Only a view is stored: the secret's owner must outlive the returned call.
  call.secrets = {app_secret};
  call.timeout = timeout;
  call.ca_file = std::move(ca_file);
  return call;
}

Error answer_error(const PlatformCall& call, std::string_view step, const PlatformAnswer& answer) {
  // Scrubbed before it is quoted short: a secret cut in half would no longer match and would stay
  // in the error.
  const std::string body = quote_outside_body(scrub_secrets(answer.text, call.secrets));
  if (step.empty()) return Error(fmt::format("HTTP {}: {}", answer.status, body), Errc::kIo);
  return Error(fmt::format("{}: HTTP {}: {}", step, answer.status, body), Errc::kIo);
}

}  // namespace zuvo::gateway
