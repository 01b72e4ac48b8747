// One JSON call to a chat platform's open API, the way every gateway makes it: the body written as
// JSON, the call's secrets scrubbed from any error, the answer read as a JSON object, and, where
// asked, one more attempt after a rate limit. Private to the gateways. Thread-safe as the
// HttpClient it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "gateway/common/rate_limit_window.h"
#include "net/http_client.h"

namespace zuvo::gateway {

struct PlatformCall {
  std::string method = "POST";
  std::string url;
  // Sent as the request body with `content_type`; null sends none.
  Json body;
  std::string content_type = "application/json";
  net::Headers headers;  // authorization and the like
  // Texts no error may show (tokens, app secrets); views that must outlive the call.
  std::vector<std::string_view> secrets;
  // Wraps a transport error ("dingtalk token request: ..."); "" leaves it bare.
  std::string request_step;
  // Names an answer that is not a JSON object ("dingtalk token decode: HTTP 400: <body>").
  std::string decode_step;
  // False hands on an answer that is not a JSON object (its body null) for the caller to judge.
  bool want_object = true;
  std::chrono::seconds timeout{30};
  std::size_t max_body = 1u << 20;
  int max_redirects = 10;
  std::string ca_file;
  // A chat message: sent at most once (net::HttpRequest::at_most_once), so that a connection lost
  // before the platform's answer never delivers it twice; the caller keeps it to send again, marked.
  bool at_most_once = false;
};

// A 429 answer waits for the pause the platform asks (rate_limit_pause) and is tried again, up to
// `attempts` calls in all.
struct RateLimitRetry {
  Clock& clock;
  int attempts = 2;
  // The body member that gives the pause in seconds when Retry-After is missing, or a JSON pointer
  // to it ("/parameters/retry_after"); "" for none.
  std::string_view retry_after_member;
  // Where the wait a 429 asks is kept for the gateway's later calls; none: only this call waits.
  RateLimitWindow* window = nullptr;
};

struct PlatformAnswer {
  int status = 0;
  net::Headers headers;
  std::string text;  // the body as it came
  Json body;         // the body as a JSON object; null when it is not one
};

// The pause in seconds a rate-limited answer's body asks for under `member` (see RateLimitRetry);
// nullopt when it names none.
std::optional<double> body_retry_after(const Json& body, std::string_view member);

Result<PlatformAnswer> call_platform(const Context& ctx, const net::HttpClient& http, const PlatformCall& call);
Result<PlatformAnswer> call_platform(const Context& ctx, const net::HttpClient& http, const PlatformCall& call,
                                     const RateLimitRetry& retry);

// The call that shows a platform the app's credentials (for an access token, a connection
// address): `credentials` POSTed as JSON to `url`, `app_secret` kept out of any error.
PlatformCall credentials_call(std::string url, Json credentials, std::string_view app_secret,
                              std::chrono::seconds timeout, std::string ca_file);

// "<step>: HTTP <status>: <body>" ("HTTP <status>: <body>" for an empty step), the body quoted
// short, redacted and scrubbed of the call's secrets.
Error answer_error(const PlatformCall& call, std::string_view step, const PlatformAnswer& answer);

}  // namespace zuvo::gateway
