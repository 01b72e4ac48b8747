/*
 * Fits the shared request machinery to one chat protocol: a table of functions supplies the path,
 * headers, body, parser and stream decoder, and core_ drives them for whole and streamed calls.
 * Each call settles its model name first and then goes straight to core_. The health check takes
 * another way, sending its own GET over the core's HTTP client and judging the reply by its status
 * alone.
 */
#include "llm/openai_compat_provider.h"

#include <chrono>

#include "llm/client_common.h"
#include "llm/openai_wire.h"
#include "net/url_join.h"

namespace zuvo::llm {

namespace {

constexpr Duration kOpenAIDefaultTimeout = std::chrono::seconds(60);

std::string resolve_model(const CompletionRequest& request, const std::string& configured) {
  return request.model.empty() ? configured : request.model;
}

ModelWire openai_wire(const std::string& api_key, Logger& log) {
  return ModelWire{
      .path = "/chat/completions",
      .headers =
          [api_key] {
            // The key is captured by value, so the headers do not depend on the argument's
            // lifetime; the parser below holds the logger by reference, which must outlive the
            // wire.
            net::Headers headers;
            headers.set("Content-Type", "application/json");
            if (!api_key.empty()) headers.set("Authorization", "Bearer " + api_key);
            return headers;
          },
      .build = [](const CompletionRequest& request, const std::string& model,
                  bool stream) { return build_openai_request(request, model, stream); },
      .parse = [&log](std::string_view body, const SecretMasker* masker) { return parse_openai_response(body, log, masker); },
      .decoder = [](Logger& l, const StreamCallback* on_delta,
                    const SecretMasker* masker) -> std::unique_ptr<StreamDecoder> {
        return std::make_unique<OpenAIStreamDecoder>(l, on_delta, masker);
      },
      .answer_names_model = false,
      .stream_done_log = "stream completed",
  };
}

}  // namespace

// api_key_ is declared before core_ and so is initialised first. openai_wire has to read the
// member, because the parameter has been moved from by then. A zero or negative time-out becomes
// 60 seconds.
OpenAICompatProvider::OpenAICompatProvider(std::string base_url, std::string api_key, std::string model,
                                           Duration timeout, std::shared_ptr<PromptCache> cache, Logger& log,
                                           Clock& clock, SecretsSource secrets,
                                           std::shared_ptr<ModelFindings> findings)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      core_(openai_wire(api_key_, log), std::move(base_url), timeout > Duration::zero() ? timeout : kOpenAIDefaultTimeout,
            std::move(cache), log, clock, std::move(secrets), std::move(findings)) {
  warn_if_key_in_clear(log, name(), core_.base_url(), api_key_);
}

Result<CompletionResponse> OpenAICompatProvider::complete(const Context& ctx, const CompletionRequest& request) {
  return core_.complete(ctx, request, resolve_model(request, model_));
}

Result<CompletionResponse> OpenAICompatProvider::complete_stream(const Context& ctx, const CompletionRequest& request,
                                                                 const StreamCallback& on_delta) {
  return core_.complete_stream(ctx, request, resolve_model(request, model_), on_delta);
}

Status OpenAICompatProvider::health_check(const Context& ctx) {
  net::HttpRequest req{.method = "GET", .url = net::join_url(core_.base_url(), "/models")};
  if (!api_key_.empty()) req.headers.set("Authorization", "Bearer " + api_key_);
  req.on_body = [](const net::HttpResponse&, std::string_view) { return false; };  // the body is not read
  auto resp = core_.http().send(ctx, req);
  if (!resp) return wrap("health check", resp.error());
  // A 404 from a service with no models list still passes, as does a 429; 401 and 503 fail.
  if (resp->status == 401) return fail("health check: invalid API key");
  if (resp->status >= 500) return failf(Errc::kGeneric, "health check: server error (status {})", resp->status);
  return ok();
}

}  // namespace zuvo::llm
