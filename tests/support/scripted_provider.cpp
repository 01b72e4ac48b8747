#include "support/scripted_provider.h"

#include <algorithm>
#include <utility>

namespace zuvo::testing {

ScriptedProvider::ScriptedProvider(std::vector<Result<llm::CompletionResponse>> script)
    : script_(std::move(script)) {}

std::vector<Result<llm::CompletionResponse>> ScriptedProvider::texts(const std::vector<std::string>& answers) {
  std::vector<Result<llm::CompletionResponse>> script;
  for (const std::string& answer : answers) script.emplace_back(llm::CompletionResponse{.content = answer});
  return script;
}

Result<llm::CompletionResponse> ScriptedProvider::complete(const Context& ctx, const llm::CompletionRequest& request) {
  std::lock_guard lock(mu_);
  const std::size_t index = requests_.size();
  requests_.push_back(request);
  if (Status live = ctx.check(); !live) return fail(live.error());
  if (script_.empty()) return fail("scripted provider has no answers");
  return script_[std::min(index, script_.size() - 1)];
}

Status ScriptedProvider::health_check(const Context& /*ctx*/) { return ok(); }

std::vector<std::string> ScriptedProvider::models() { return {"scripted-model"}; }

std::string ScriptedProvider::name() { return "scripted"; }

std::vector<llm::CompletionRequest> ScriptedProvider::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedProvider::calls() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace zuvo::testing
