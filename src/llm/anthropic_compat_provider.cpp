#include "llm/anthropic_compat_provider.h"

#include <chrono>
#include <optional>

#include "base/json.h"
#include "llm/anthropic_wire.h"
#include "llm/client_common.h"

namespace zuvo::llm {

namespace {

constexpr int64_t kAnthropicDefaultMaxTokens = 8192;
constexpr Duration kAnthropicDefaultTimeout = std::chrono::seconds(120);
constexpr std::string_view kAnthropicVersion = "2023-06-01";

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string anthropic_model(const CompletionRequest& request, const std::string& configured) {
  return request.model.empty() ? configured : request.model;
}

}  // namespace

AnthropicCompatProvider::AnthropicCompatProvider(std::string base_url, std::string api_key, std::string model,
                                                 int64_t max_tokens, Duration timeout,
                                                 std::shared_ptr<PromptCache> cache, double /*temperature*/,
                                                 Logger& log, Clock& clock)
    : base_url_(trim_trailing_slashes(std::move(base_url))),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      max_tokens_(max_tokens != 0 ? max_tokens : kAnthropicDefaultMaxTokens),
      cache_(std::move(cache)),
      log_(log),
      clock_(clock),
      http_(net::HttpOptions{.timeout = timeout > Duration::zero() ? timeout : kAnthropicDefaultTimeout}) {
  warn_if_key_in_clear(log_, name(), base_url_, api_key_);
}

std::shared_ptr<AnthropicCompatProvider> new_anthropic_compat_provider(std::string base_url, std::string api_key,
                                                                       std::string model, int64_t max_tokens,
                                                                       Duration timeout,
                                                                       std::shared_ptr<PromptCache> cache,
                                                                       double temperature, Logger& log) {
  return std::make_shared<AnthropicCompatProvider>(std::move(base_url), std::move(api_key), std::move(model),
                                                   max_tokens, timeout, std::move(cache), temperature, log);
}

net::Headers AnthropicCompatProvider::request_headers() const {
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  headers.set("anthropic-version", kAnthropicVersion);
  if (!api_key_.empty()) headers.set("x-api-key", api_key_);
  return headers;
}

Result<CompletionResponse> AnthropicCompatProvider::do_request(const Context& ctx, const std::string& body) {
  net::HttpRequest req{.method = "POST", .url = base_url_ + "/v1/messages", .headers = request_headers(),
                       .body = body};
  auto resp = http_.send(ctx, req);
  if (!resp) return wrap("http request", resp.error());
  if (resp->status != 200) return failf("api error (status {}): {}", resp->status, resp->body);
  return parse_anthropic_response(resp->body);
}

Result<CompletionResponse> AnthropicCompatProvider::complete(const Context& ctx, const CompletionRequest& request) {
  const bool cacheable = cache_ != nullptr && request.tools.empty();
  if (cacheable) {
    if (auto hit = cache_->get(request)) {
      log_.debug("cache hit", {{"model", request.model}});
      return *hit;
    }
  }

  const std::string model = anthropic_model(request, model_);
  const Time start = clock_.now();
  auto body = build_anthropic_request(request, model, max_tokens_, /*stream=*/false);
  if (!body) return wrap("marshal request", body.error());

  auto answer = run_with_fixed_retry(ctx, clock_, log_, [&] { return do_request(ctx, *body); });
  if (!answer) return answer;

  answer->latency = clock_.now() - start;
  if (answer->model.empty()) answer->model = model;
  if (cacheable && answer->tool_calls.empty()) cache_->set(request, *answer);
  log_.debug("llm request completed", {{"model", model},
                                        {"prompt_tokens", answer->usage.prompt_tokens},
                                        {"completion_tokens", answer->usage.completion_tokens},
                                        {"latency", answer->latency},
                                        {"tool_calls", answer->tool_calls.size()}});
  return answer;
}

Result<CompletionResponse> AnthropicCompatProvider::complete_stream(const Context& ctx,
                                                                    const CompletionRequest& request,
                                                                    const StreamCallback& on_delta) {
  const std::string model = anthropic_model(request, model_);
  const Time start = clock_.now();
  auto body = build_anthropic_request(request, model, max_tokens_, /*stream=*/true);
  if (!body) return wrap("marshal stream request", body.error());

  AnthropicStreamDecoder decoder(log_, &on_delta);
  int status = 0;          // status of the answer, once body bytes arrived
  std::string error_body;  // the body of a non-200 answer
  std::optional<Error> read_error;

  net::HttpRequest req{.method = "POST", .url = base_url_ + "/v1/messages", .headers = request_headers(),
                       .body = std::move(*body)};
  req.headers.set("Accept", "text/event-stream");
  req.on_head = [&](const net::HttpResponse& head) { status = head.status; };
  req.on_body = [&](const net::HttpResponse& head, std::string_view chunk) {
    status = head.status;
    if (head.status != 200) {
      error_body.append(chunk);
      return true;
    }
    if (auto fed = decoder.feed(chunk); !fed) {
      read_error = fed.error();
      return false;
    }
    return true;
  };

  auto resp = http_.send(ctx, req);
  if (!resp) {
    if (status == 200) return wrap("stream read error", resp.error());
    if (status == 0) return wrap("stream http request", resp.error());
  }
  const int final_status = resp ? resp->status : status;
  if (final_status != 200) return failf("stream api error (status {}): {}", final_status, error_body);
  if (read_error) return wrap("stream read error", *read_error);
  if (auto finished = decoder.finish(); !finished) return wrap("stream read error", finished.error());

  const std::string finish_reason = decoder.finish_reason();
  if (on_delta) on_delta(StreamDelta{.finish_reason = finish_reason});

  CompletionResponse out;
  out.content = decoder.content();
  out.model = model;
  out.finish_reason = finish_reason;
  out.tool_calls = decoder.take_tool_calls();
  out.usage = decoder.usage();
  out.latency = clock_.now() - start;
  log_.debug("anthropic stream completed", {{"model", model},
                                            {"content_len", out.content.size()},
                                            {"tool_calls", out.tool_calls.size()},
                                            {"latency", out.latency}});
  return out;
}

Status AnthropicCompatProvider::health_check(const Context& ctx) {
  Json probe = Json::object();
  probe["model"] = model_;
  probe["max_tokens"] = 1;
  probe["messages"] = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  probe["stream"] = false;
  net::HttpRequest req{.method = "POST", .url = base_url_ + "/v1/messages", .headers = request_headers(),
                       .body = json_dump(probe)};
  req.on_body = [](const net::HttpResponse&, std::string_view) { return false; };  // the body is not read
  auto resp = http_.send(ctx, req);
  if (!resp) return wrap("health check", resp.error());
  if (resp->status == 401 || resp->status == 403) return fail("health check: invalid API key");
  if (resp->status >= 500) return failf("health check: server error (status {})", resp->status);
  return ok();
}

}  // namespace zuvo::llm
