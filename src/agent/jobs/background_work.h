// Small pieces shared by the agent's background jobs: the ids of the messages the agent writes to
// its own pipeline, and the single-question model requests of the follow-ups. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"

#include "base/clock.h"
#include "llm/provider.h"

namespace zuvo::agent {

// "<kind>-<Unix seconds of now>", e.g. "heartbeat-1768471200"; `kind` may hold a task id
// ("sched-run-zuvo-sched-ab12cd34").
std::string internal_message_id(std::string_view kind, Time now);

// The stream of an internal run relayed to the first streaming gateway (none: no callback). The
// callback forwards every event to the run's chat, naming the run's message (so that a page tells
// it from the answer to a question of its own), and collects the "chat_stream" pieces (a withdrawn
// stream's pieces are dropped again); it may be called from several threads at once. The run's
// own lines go the same way (send()), and so does its end: a turn the run left open (a progress
// line with no answer after it, a live part) is closed by the run's owner, so that no page, open
// now or opened later, shows a finished run as running.
class StreamRelay {
 public:
  StreamRelay(const Agent& agent, const Message& run);
  // The gateway the run goes to, or null.
  const std::shared_ptr<StreamingGateway>& gateway() const { return gateway_; }
  // Empty without a streaming gateway.
  StreamCallback callback() const;
  // One event of the run, sent as the callback sends it (nothing without a gateway).
  void send(std::string_view type, const std::string& content) const;
  // The live part still open is withdrawn (a failed or cut run's part is no answer).
  void withdraw_open_part() const;
  // The run ended: its turn, when still open, ends with no text of its own (a live part still open
  // ends as shown).
  void end_open_turn() const;
  // The "chat_stream" pieces so far, joined.
  std::string collected() const;

 private:
  struct Text {
    mutable std::mutex mu;
    std::string text;            // guarded by mu
    std::size_t stream_from = 0;  // guarded by mu: where the open stream's pieces begin
    bool turn_open = false;       // guarded by mu: something was shown since the turn last ended
    bool streaming = false;       // guarded by mu: a live part is open
  };
  // Notes the event, then forwards it.
  static void relay(StreamingGateway& gateway, Text& text, const std::string& chat_id, const Context& ids,
                    std::string_view type, const std::string& content);

  std::shared_ptr<StreamingGateway> gateway_;
  std::string chat_id_;
  Context ids_;  // the run's chat and message, for each event
  std::shared_ptr<Text> text_ = std::make_shared<Text>();
};

// One "user" question under `system_prompt`, with the provider's own model and no tools.
llm::CompletionRequest one_question_request(std::string system_prompt, std::string question, int64_t max_tokens,
                                            double temperature);

// A follow-up of an answered question (its task title, its review), `what`, asks the model
// `request` within `limit`: nothing once the owner deleted the question, and a call under way is
// cut when they delete it. nullopt when nothing was asked or the question was deleted meanwhile
// (logged), or when there is no model.
std::optional<Result<llm::CompletionResponse>> ask_after_question(Agent& agent, const Message& question,
                                                                  std::string_view what,
                                                                  const llm::CompletionRequest& request,
                                                                  Duration limit);

}  // namespace zuvo::agent
