// ScriptedStreamProvider: a streaming model Provider that plays a script of turns, for components
// that run a model loop without any service behind it.
//
// Each call (complete or complete_stream) takes the next turn; the last turn repeats once the
// script is used up. A streamed turn hands its pieces to the callback one delta each, then fails
// with the turn's error or ends with one delta carrying the finish reason. A turn may instead hold
// the call until the caller's context ends (a model that never answers in time). Every request is
// recorded. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.h"

namespace zuvo::testing {

struct ScriptedTurn {
  std::vector<std::string> pieces{};    // streamed text; joined, the response's content
  std::vector<llm::ToolCall> tool_calls{};
  std::optional<std::string> error{};   // the call fails (after streaming its pieces)
  std::string finish_reason = "stop";
  bool hold_until_cancelled = false;    // waits for the context to end, then fails with its error
  std::string model = "scripted-model";

  static ScriptedTurn text(std::string answer) { return ScriptedTurn{.pieces = {std::move(answer)}}; }
  static ScriptedTurn calls(std::vector<llm::ToolCall> calls, std::string text = "") {
    ScriptedTurn t;
    if (!text.empty()) t.pieces.push_back(std::move(text));
    t.tool_calls = std::move(calls);
    t.finish_reason = "tool_calls";
    return t;
  }
  static ScriptedTurn failure(std::string message) { return ScriptedTurn{.error = std::move(message)}; }
};

class ScriptedStreamProvider final : public llm::StreamingProvider {
 public:
  explicit ScriptedStreamProvider(std::vector<ScriptedTurn> script);

  Result<llm::CompletionResponse> complete(const Context& ctx, const llm::CompletionRequest& request) override;
  Result<llm::CompletionResponse> complete_stream(const Context& ctx, const llm::CompletionRequest& request,
                                                  const llm::StreamCallback& on_delta) override;
  Status health_check(const Context& ctx) override;
  std::vector<std::string> models() override;
  std::string name() override;

  std::vector<llm::CompletionRequest> requests() const;
  std::size_t calls() const;

 private:
  ScriptedTurn next(const llm::CompletionRequest& request);

  mutable std::mutex mu_;  // guards every field below
  std::vector<ScriptedTurn> script_;
  std::vector<llm::CompletionRequest> requests_;
};

// A non-streaming twin: the same script through complete() only.
class ScriptedPlainProvider final : public llm::Provider {
 public:
  explicit ScriptedPlainProvider(std::vector<ScriptedTurn> script) : inner_(std::move(script)) {}
  Result<llm::CompletionResponse> complete(const Context& ctx, const llm::CompletionRequest& request) override {
    return inner_.complete(ctx, request);
  }
  Status health_check(const Context& ctx) override { return inner_.health_check(ctx); }
  std::vector<std::string> models() override { return inner_.models(); }
  std::string name() override { return inner_.name(); }
  std::vector<llm::CompletionRequest> requests() const { return inner_.requests(); }

 private:
  ScriptedStreamProvider inner_;
};

}  // namespace zuvo::testing
