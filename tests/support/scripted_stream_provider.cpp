#include "support/scripted_stream_provider.h"

#include <algorithm>
#include <condition_variable>

namespace zuvo::testing {

namespace {

llm::CompletionResponse response_of(const ScriptedTurn& turn) {
  llm::CompletionResponse r;
  for (const auto& piece : turn.pieces) r.content += piece;
  r.tool_calls = turn.tool_calls;
  r.finish_reason = turn.finish_reason;
  r.model = turn.model;
  r.usage = {.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15};
  return r;
}

Status wait_until_cancelled(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.stop_token(), [] { return false; });
  return ctx.check();
}

}  // namespace

ScriptedStreamProvider::ScriptedStreamProvider(std::vector<ScriptedTurn> script) : script_(std::move(script)) {}

ScriptedTurn ScriptedStreamProvider::next(const llm::CompletionRequest& request) {
  std::lock_guard lock(mu_);
  const std::size_t index = requests_.size();
  requests_.push_back(request);
  if (script_.empty()) return ScriptedTurn::failure("scripted provider has no turns");
  return script_[std::min(index, script_.size() - 1)];
}

Result<llm::CompletionResponse> ScriptedStreamProvider::complete(const Context& ctx,
                                                                 const llm::CompletionRequest& request) {
  const ScriptedTurn turn = next(request);
  if (turn.hold_until_cancelled) return fail(wait_until_cancelled(ctx).error());
  if (Status live = ctx.check(); !live) return fail(live.error());
  if (turn.error) return fail(*turn.error);
  return response_of(turn);
}

Result<llm::CompletionResponse> ScriptedStreamProvider::complete_stream(const Context& ctx,
                                                                        const llm::CompletionRequest& request,
                                                                        const llm::StreamCallback& on_delta) {
  const ScriptedTurn turn = next(request);
  if (turn.hold_until_cancelled) return fail(wait_until_cancelled(ctx).error());
  if (Status live = ctx.check(); !live) return fail(live.error());
  for (const auto& piece : turn.pieces) {
    if (on_delta) on_delta(llm::StreamDelta{.content = piece});
  }
  if (turn.error) return fail(*turn.error);
  if (on_delta) on_delta(llm::StreamDelta{.finish_reason = turn.finish_reason});
  return response_of(turn);
}

Status ScriptedStreamProvider::health_check(const Context& /*ctx*/) { return ok(); }
std::vector<std::string> ScriptedStreamProvider::models() { return {"scripted-model"}; }
std::string ScriptedStreamProvider::name() { return "scripted"; }

std::vector<llm::CompletionRequest> ScriptedStreamProvider::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedStreamProvider::calls() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace zuvo::testing
