// AnthropicCompatProvider: a client of services that speak the Anthropic messages protocol
// (Anthropic itself and vendors with an Anthropic-compatible endpoint), streamed or not.
//
// Non-streamed calls read and fill the shared prompt cache (plain requests only) and are retried
// on transient failures with waits of 1, 2 and 4 seconds; streamed calls and the health check are
// never retried. Requests never carry a temperature or stop sequences. The time-out bounds each
// whole HTTP exchange, streams included. No mutable state of its own: safe for any number of
// concurrent calls; each stream keeps its open blocks to itself; callbacks run on the calling task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "llm/client_common.h"
#include "llm/prompt_cache.h"
#include "llm/provider.h"
#include "net/http_client.h"

namespace zuvo::llm {

class AnthropicCompatProvider final : public StreamingProvider {
 public:
  // Trailing "/" characters are removed from `base_url` ("/v1/messages" is joined to it); an empty
  // `api_key` sends no x-api-key header; a `max_tokens` of 0 means 8192 and a time-out of 0 means
  // 120 s; `temperature` is accepted and not used. `cache` may be null. `clock` times the retry
  // waits and the latency. `secrets`: what every request hides; `findings` (may be null): where each
  // attempt's outcome is recorded (ModelClientCore).
  AnthropicCompatProvider(std::string base_url, std::string api_key, std::string model, int64_t max_tokens,
                          Duration timeout, std::shared_ptr<PromptCache> cache, double temperature, Logger& log,
                          Clock& clock, SecretsSource secrets = {}, std::shared_ptr<ModelFindings> findings = {});

  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest& request) override;
  Result<CompletionResponse> complete_stream(const Context& ctx, const CompletionRequest& request,
                                             const StreamCallback& on_delta) override;
  // The check question to the messages address (ModelClientCore::probe): 401 and 403 are an
  // invalid key, 404 a missing address, 500 and above a server error, anything else healthy.
  Status health_check(const Context& ctx) override;
  // The same question asked and read as a console question is (ModelClientCore::test_connection):
  // OK only when an answer came.
  Status test_connection(const Context& ctx) override { return core_.test_connection(ctx, model_); }
  std::vector<std::string> models() override { return {model_}; }
  std::string name() override { return "anthropic"; }

 private:
  const std::string api_key_;
  const std::string model_;
  const int64_t max_tokens_;
  ModelClientCore core_;
};

}  // namespace zuvo::llm
