#include "llm/openai_compat_provider.h"

#include <chrono>
#include <optional>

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
  auto resp = http_.send(ctx, req);
  if (!resp) return wrap("http request", resp.error());
  if (resp->status != 200) return failf("api error (status {}): {}", resp->status, resp->body);
  return parse_openai_response(resp->body, log_);
}

Result<CompletionResponse> OpenAICompatProvider::complete(const Context& ctx, const CompletionRequest& request) {
  const bool cacheable = cache_ != nullptr && request.tools.empty();
  if (cacheable) {
    if (auto hit = cache_->get(request)) {
      log_.debug("cache hit", {{"model", request.model}});
      return *hit;
    }
  }

  const std::string model = resolve_model(request, model_);
  const Time start = clock_.now();
  auto body = build_openai_request(request, model, /*stream=*/false);
  if (!body) return wrap("marshal request", body.error());

  auto answer = run_with_fixed_retry(ctx, clock_, log_, [&] { return do_request(ctx, *body); });
  if (!answer) return answer;

  answer->latency = clock_.now() - start;
  answer->model = model;
  if (cacheable && answer->tool_calls.empty()) cache_->set(request, *answer);
  log_.debug("llm request completed", {{"model", model},
                                        {"prompt_tokens", answer->usage.prompt_tokens},
                                        {"completion_tokens", answer->usage.completion_tokens},
                                        {"latency", answer->latency},
                                        {"tool_calls", answer->tool_calls.size()}});
  return answer;
}

Result<CompletionResponse> OpenAICompatProvider::complete_stream(const Context& ctx, const CompletionRequest& request,
                                                                 const StreamCallback& on_delta) {
  const std::string model = resolve_model(request, model_);
  const Time start = clock_.now();
  auto body = build_openai_request(request, model, /*stream=*/true);
  if (!body) return wrap("marshal stream request", body.error());

  OpenAIStreamDecoder decoder(log_, &on_delta);
  int status = 0;             // status of the answer, once body bytes arrived
  std::string error_body;     // the body of a non-200 answer
  std::optional<Error> read_error;

  net::HttpRequest req{.method = "POST", .url = base_url_ + "/chat/completions", .headers = request_headers(),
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
    return !decoder.done();  // nothing after "[DONE]" is read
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
