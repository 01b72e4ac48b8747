#include "llm/openai_compat_provider.h"

#include <chrono>

#include "llm/client_common.h"
#include "llm/openai_wire.h"

namespace zuvo::llm {

namespace {

constexpr Duration kOpenAIDefaultTimeout = std::chrono::seconds(60);

std::string resolve_model(const CompletionRequest& request, const std::string& configured) {
  return request.model.empty() ? configured : request.model;
}

}  // namespace

OpenAICompatProvider::OpenAICompatProvider(std::string base_url, std::string api_key, std::string model,
                                           Duration timeout, std::shared_ptr<PromptCache> cache, Logger& log,
                                           Clock& clock)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      cache_(std::move(cache)),
      log_(log),
      clock_(clock),
      http_(net::HttpOptions{.timeout = timeout > Duration::zero() ? timeout : kOpenAIDefaultTimeout}) {
  warn_if_key_in_clear(log_, name(), base_url_, api_key_);
}

std::shared_ptr<OpenAICompatProvider> new_openai_compat_provider(std::string base_url, std::string api_key,
                                                                 std::string model, Duration timeout,
                                                                 std::shared_ptr<PromptCache> cache, Logger& log) {
  return std::make_shared<OpenAICompatProvider>(std::move(base_url), std::move(api_key), std::move(model), timeout,
                                                std::move(cache), log);
}

net::Headers OpenAICompatProvider::request_headers() const {
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  if (!api_key_.empty()) headers.set("Authorization", "Bearer " + api_key_);
  return headers;
}

Result<CompletionResponse> OpenAICompatProvider::do_request(const Context& ctx, const std::string& body) {
  net::HttpRequest req{.method = "POST", .url = base_url_ + "/chat/completions", .headers = request_headers(),
                       .body = body};
  auto answer = send_for_body(ctx, http_, req);
  if (!answer) return fail(std::move(answer.error()));
  return parse_openai_response(*answer, log_);
}

Result<CompletionResponse> OpenAICompatProvider::complete(const Context& ctx, const CompletionRequest& request) {
  const std::string model = resolve_model(request, model_);
  return complete_through_cache(
      ctx, clock_, log_, cache_.get(), request, model,
      [&] { return build_openai_request(request, model, /*stream=*/false); },
      [&](const std::string& body) {
        auto answer = do_request(ctx, body);
        if (answer) answer->model = model;
        return answer;
      });
}

Result<CompletionResponse> OpenAICompatProvider::complete_stream(const Context& ctx, const CompletionRequest& request,
                                                                 const StreamCallback& on_delta) {
  const std::string model = resolve_model(request, model_);
  const Time start = clock_.now();
  auto body = build_openai_request(request, model, /*stream=*/true);
  if (!body) return wrap("marshal stream request", body.error());

  OpenAIStreamDecoder decoder(log_, &on_delta);
  net::HttpRequest req{.method = "POST", .url = base_url_ + "/chat/completions", .headers = request_headers(),
                       .body = std::move(*body)};
  auto feed = [&](std::string_view chunk) { return decoder.feed(chunk); };
  auto done = [&] { return decoder.done(); };  // nothing after "[DONE]" is read
  if (auto sent = send_stream(ctx, http_, std::move(req), feed, done); !sent) return fail(std::move(sent.error()));
  if (auto finished = decoder.finish(); !finished) return wrap("stream read error", finished.error());

  if (on_delta) on_delta(StreamDelta{.finish_reason = decoder.finish_reason()});

  CompletionResponse out;
  out.content = decoder.content();
  out.model = model;
  out.finish_reason = decoder.finish_reason();
  out.tool_calls = decoder.take_tool_calls();
  out.usage = decoder.usage();
  out.latency = clock_.now() - start;
  log_.debug("stream completed", {{"model", model},
                                  {"content_len", out.content.size()},
                                  {"tool_calls", out.tool_calls.size()},
                                  {"latency", out.latency}});
  return out;
}

Status OpenAICompatProvider::health_check(const Context& ctx) {
  net::HttpRequest req{.method = "GET", .url = base_url_ + "/models"};
  if (!api_key_.empty()) req.headers.set("Authorization", "Bearer " + api_key_);
  req.on_body = [](const net::HttpResponse&, std::string_view) { return false; };  // the body is not read
  auto resp = http_.send(ctx, req);
  if (!resp) return wrap("health check", resp.error());
  if (resp->status == 401) return fail("health check: invalid API key");
  if (resp->status >= 500) return failf("health check: server error (status {})", resp->status);
  return ok();
}

}  // namespace zuvo::llm
