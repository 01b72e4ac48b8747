// OpenAICompatProvider: a client of any service that speaks the OpenAI chat-completions protocol
// (commercial services, the relay service, local Ollama and LM Studio servers), streamed or not.
//
// Non-streamed calls read and fill the shared prompt cache (plain requests only) and are retried
// on transient failures with waits of 1, 2 and 4 seconds; streamed calls and the health check are
// never retried. The time-out bounds each whole HTTP exchange, streams included. No mutable state
// of its own: safe for any number of concurrent calls; stream callbacks run on the calling task.
#pragma once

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

class OpenAICompatProvider final : public StreamingProvider {
 public:
  // "/chat/completions" is joined to `base_url` with one "/" (a trailing "/" of the setting makes
  // no "//"); an empty `api_key`
  // sends no Authorization header; a time-out of 0 means 60 s. `cache` may be null. `clock` times
  // the retry waits and the latency. `secrets`: what every request hides; `findings` (may be null):
  // where each attempt's outcome is recorded (ModelClientCore).
  OpenAICompatProvider(std::string base_url, std::string api_key, std::string model, Duration timeout,
                       std::shared_ptr<PromptCache> cache, Logger& log, Clock& clock, SecretsSource secrets = {},
                       std::shared_ptr<ModelFindings> findings = {});

  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest& request) override;
  Result<CompletionResponse> complete_stream(const Context& ctx, const CompletionRequest& request,
                                             const StreamCallback& on_delta) override;
  // GET <base>/models: 401 is an invalid key, 500 and above a server error, anything else healthy.
  Status health_check(const Context& ctx) override;
  // The check question to the chat-completions address, asked and read as a console question is
  // (ModelClientCore::test_connection): the models list of the health check answers on services
  // whose chat address is elsewhere or missing, or whose key cannot ask anything.
  Status test_connection(const Context& ctx) override { return core_.test_connection(ctx, model_); }
  std::vector<std::string> models() override { return {model_}; }
  std::string name() override { return "openai_compat"; }

 private:
  const std::string api_key_;
  const std::string model_;
  ModelClientCore core_;
};

}  // namespace zuvo::llm
