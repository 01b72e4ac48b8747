/*
 * Gives background jobs their message ids, a relay for the stream of a run, and model requests
 * tied to an answered question. Events from the callback and from send() both pass through
 * relay(), which notes them in the shared Text and then forwards them, so the closing calls know
 * what is still open. A live part that should vanish must be withdrawn before the turn is ended,
 * because the end event marks it as closed.
 */
#include "agent/jobs/background_work.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent/request_context.h"

namespace zuvo::agent {

std::string internal_message_id(std::string_view kind, Time now) {
  return fmt::format("{}-{}", kind, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

StreamRelay::StreamRelay(const Agent& agent, const Message& run)
    : chat_id_(run.chat_id), ids_(with_request_ids(agent.sends_context(), run)) {
  // The first gateway that can stream wins; when none can, gateway_ is left null and the relay
  // sends nothing.
  for (const auto& gateway : agent.gateways()) {
    if ((gateway_ = as_streaming(gateway))) break;
  }
}

void StreamRelay::relay(StreamingGateway& gateway, Text& text, const std::string& chat_id, const Context& ids,
                        std::string_view type, const std::string& content) {
  {
    std::lock_guard lock(text.mu);
    if (type == kEventChatStream) text.text += content;
    if (type == kEventChatStreamStart) {
      // Remembers where this part begins, so a discard cuts back to it: with "ab" collected, a
      // start notes 2, "cd" makes "abcd", and a discard leaves "ab".
      text.stream_from = text.text.size();
      text.streaming = true;
    }
    if (type == kEventChatStreamDiscard) {
      text.text.resize(text.stream_from);
      text.streaming = false;
    }
    if (type == kEventChatStreamEnd) text.streaming = false;
    // A withdrawn part leaves the turn open: a retry or the end follows.
    text.turn_open = type != kEventChatStreamEnd && type != kEventChatResponse;
  }
  (void)gateway.send_stream(ids, chat_id, std::string(type), content);
}

StreamCallback StreamRelay::callback() const {
  if (!gateway_) return {};
  // Holds the gateway and the text by shared pointer and the rest by copy, so the callback stays
  // valid after the relay is gone.
  return [gateway = gateway_, text = text_, chat_id = chat_id_, ids = ids_](const std::string& type,
                                                                            const std::string& content) {
    relay(*gateway, *text, chat_id, ids, type, content);
  };
}

void StreamRelay::send(std::string_view type, const std::string& content) const {
  if (gateway_) relay(*gateway_, *text_, chat_id_, ids_, type, content);
}

void StreamRelay::withdraw_open_part() const {
  bool streaming = false;
  {
    std::lock_guard lock(text_->mu);
    // The flag is copied and the lock released before sending: send() leads to relay(), which
    // takes the same mutex and would deadlock.
    streaming = text_->streaming;
  }
  if (streaming) send(kEventChatStreamDiscard, "");
}

void StreamRelay::end_open_turn() const {
  bool open = false;
  {
    std::lock_guard lock(text_->mu);
    open = text_->turn_open;
  }
  // The end event clears turn_open, so calling this again sends nothing.
  if (open) send(kEventChatStreamEnd, "");
}

std::string StreamRelay::collected() const {
  std::lock_guard lock(text_->mu);
  return text_->text;
}

llm::CompletionRequest one_question_request(std::string system_prompt, std::string question, int64_t max_tokens,
                                            double temperature) {
  llm::CompletionRequest request;
  request.system_prompt = std::move(system_prompt);
  request.messages.push_back(llm::ChatMessage{.role = "user", .content = std::move(question)});
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  return request;
}

std::optional<Result<llm::CompletionResponse>> ask_after_question(Agent& agent, const Message& question,
                                                                  std::string_view what,
                                                                  const llm::CompletionRequest& request,
                                                                  Duration limit) {
  const auto provider = agent.model_for(question);
  if (!provider) return std::nullopt;
  // Must live until complete() returns, since the call runs under its context.
  const QuestionGate::Work work = agent.question_gate().enter(agent.detached_context().with_timeout(limit), question);
  auto reply = provider->complete(work.context(), request);
  // Only a failed call is checked for a deletion. A reply that did arrive is returned as it is, so
  // a caller that stores something from it must check the question again.
  if (!reply && agent.question_gate().deleted(question)) {
    agent.logger().info("not asked: the owner deleted the question", {{"what", what}, {"chat_id", question.chat_id}});
    return std::nullopt;
  }
  return reply;
}

}  // namespace zuvo::agent
