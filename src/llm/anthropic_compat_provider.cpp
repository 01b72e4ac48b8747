/*
 * Connects the Anthropic messages protocol to the shared ModelClientCore. The constructor packs
 * the protocol's parts (path, headers, request builder, response parser, stream decoder) into a
 * ModelWire and hands it to the core; complete, complete_stream and health_check then only choose
 * the model and forward to it. After construction the provider's own members are constant.
 */
#include "llm/anthropic_compat_provider.h"

#include <chrono>

#include "llm/anthropic_wire.h"
#include "llm/client_common.h"
#include "net/url_join.h"

namespace zuvo::llm {

namespace {

// The messages protocol requires max_tokens in each request, so there has to be a value when
// neither the request nor the configuration gives one.
constexpr int64_t kAnthropicDefaultMaxTokens = 8192;
constexpr Duration kAnthropicDefaultTimeout = std::chrono::seconds(120);
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// A model named in the request wins over the configured one; health_check has no request and uses
// the configured one.
std::string anthropic_model(const CompletionRequest& request, const std::string& configured) {
  return request.model.empty() ? configured : request.model;
}

net::Headers anthropic_headers(const std::string& api_key) {
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  headers.set("anthropic-version", kAnthropicVersion);
  if (!api_key.empty()) headers.set("x-api-key", api_key);
  return headers;
}

// The messages path below `base_url`, which may be given with its "/v1" or without it.
std::string messages_path(std::string_view base_url) {
  // The query and fragment are cut off first, then trailing slashes, so that the test for "/v1"
  // sees the end of the path: "/v1/?a=b" becomes "/v1" and gives "/messages", while "/api" gives
  // "/v1/messages". Without a "?" or "#" the search yields npos and substr keeps the whole text.
  std::string_view path = base_url.substr(0, base_url.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with("/v1") ? "/messages" : "/v1/messages";
}

ModelWire anthropic_wire(const std::string& api_key, int64_t max_tokens, std::string_view base_url) {
  return ModelWire{
      .path = messages_path(base_url),
      .headers = [api_key] { return anthropic_headers(api_key); },
      .build = [max_tokens](const CompletionRequest& request, const std::string& model,
                            bool stream) { return build_anthropic_request(request, model, max_tokens, stream); },
      .parse = [](std::string_view body, const SecretMasker* masker) { return parse_anthropic_response(body, masker); },
      .decoder = [](Logger& l, const StreamCallback* on_delta,
                    const SecretMasker* masker) -> std::unique_ptr<StreamDecoder> {
        return std::make_unique<AnthropicStreamDecoder>(l, on_delta, masker);
      },
      .answer_names_model = true,
      .stream_done_log = "anthropic stream completed",
  };
}

}  // namespace

// Members are initialized in the order the class declares them. core_ is built from api_key_ and
// max_tokens_, so it must stay declared after them. A time-out of zero or below gets the default.
AnthropicCompatProvider::AnthropicCompatProvider(std::string base_url, std::string api_key, std::string model,
                                                 int64_t max_tokens, Duration timeout,
                                                 std::shared_ptr<PromptCache> cache, double /*temperature*/,
                                                 Logger& log, Clock& clock, SecretsSource secrets,
                                                 std::shared_ptr<ModelFindings> findings)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      max_tokens_(max_tokens != 0 ? max_tokens : kAnthropicDefaultMaxTokens),
      core_(anthropic_wire(api_key_, max_tokens_, base_url), net::join_url(base_url, ""),
            timeout > Duration::zero() ? timeout : kAnthropicDefaultTimeout, std::move(cache), log, clock,
            std::move(secrets), std::move(findings)) {
  // Reads the member api_key_, because the parameter was moved from in the initializer list.
  warn_if_key_in_clear(log, name(), core_.base_url(), api_key_);
}

Result<CompletionResponse> AnthropicCompatProvider::complete(const Context& ctx, const CompletionRequest& request) {
  return core_.complete(ctx, request, anthropic_model(request, model_));
}

Result<CompletionResponse> AnthropicCompatProvider::complete_stream(const Context& ctx,
                                                                    const CompletionRequest& request,
                                                                    const StreamCallback& on_delta) {
  return core_.complete_stream(ctx, request, anthropic_model(request, model_), on_delta);
}

Status AnthropicCompatProvider::health_check(const Context& ctx) { return core_.probe(ctx, model_); }

}  // namespace zuvo::llm
