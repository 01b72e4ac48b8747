#include "llm/anthropic_compat_provider.h"

#include <chrono>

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
  auto answer = send_for_body(ctx, http_, req);
  if (!answer) return fail(std::move(answer.error()));
  return parse_anthropic_response(*answer);
}

Result<CompletionResponse> AnthropicCompatProvider::complete(const Context& ctx, const CompletionRequest& request) {
  const std::string model = anthropic_model(request, model_);
  return complete_through_cache(
      ctx, clock_, log_, cache_.get(), request, model,
      [&] { return build_anthropic_request(request, model, max_tokens_, /*stream=*/false); },
      [&](const std::string& body) {
        auto answer = do_request(ctx, body);
        if (answer && answer->model.empty()) answer->model = model;
        return answer;
      });
}

Result<CompletionResponse> AnthropicCompatProvider::complete_stream(const Context& ctx,
                                                                    const CompletionRequest& request,
                                                                    const StreamCallback& on_delta) {
  const std::string model = anthropic_model(request, model_);
  const Time start = clock_.now();
  auto body = build_anthropic_request(request, model, max_tokens_, /*stream=*/true);
  if (!body) return wrap("marshal stream request", body.error());

  AnthropicStreamDecoder decoder(log_, &on_delta);
  net::HttpRequest req{.method = "POST", .url = base_url_ + "/v1/messages", .headers = request_headers(),
                       .body = std::move(*body)};
  auto feed = [&](std::string_view chunk) { return decoder.feed(chunk); };
  if (auto sent = send_stream(ctx, http_, std::move(req), feed); !sent) return fail(std::move(sent.error()));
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
