// ScriptedProvider: a model Provider that answers from a script, for components that call a model
// through the Provider contract without any service behind it.
//
// Answers are handed out in order, one per complete() call; the last one repeats once the script
// is used up (an empty script answers every call with an error). A call with an ended context
// fails with the context's error, as a real client's would. Every request is recorded.
// Thread-safe: calls may come from any number of threads at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "llm/provider.h"

namespace zuvo::testing {

class ScriptedProvider final : public llm::Provider {
 public:
  explicit ScriptedProvider(std::vector<Result<llm::CompletionResponse>> script);

  // A script of answer texts.
  static std::vector<Result<llm::CompletionResponse>> texts(const std::vector<std::string>& answers);

  Result<llm::CompletionResponse> complete(const Context& ctx, const llm::CompletionRequest& request) override;
  Status health_check(const Context& ctx) override;
  std::vector<std::string> models() override;
  std::string name() override;

  // Copies of the requests received so far, in call order.
  std::vector<llm::CompletionRequest> requests() const;
  std::size_t calls() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::vector<Result<llm::CompletionResponse>> script_;
  std::vector<llm::CompletionRequest> requests_;
};

}  // namespace zuvo::testing
