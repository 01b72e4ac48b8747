/*
 * Ties a notice to the questions it quotes, both when it is stored and when it is sent. Sending
 * wraps two steps, recording the notice and broadcasting it, into one callback, which runs while
 * the pending journal holds the quoted questions. Recording comes first because it yields the
 * context naming the stored id, and the broadcast needs that context. An empty id stands for a
 * notice that was not stored and leaves the caller's context unchanged.
 */
#include "agent/jobs/quoting_notice.h"

#include <span>

#include "agent/request_context.h"
#include "agent/stream_events.h"
#include "base/ids.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

// Runs `store` unless one of `quoted` was withdrawn (false then, nothing run), holding each of them
// in the journal while it runs.
bool store_unless_quoted_withdrawn(PendingMessages& journal, std::span<const memory::CarriedMessage> quoted,
                                   const std::function<Status()>& store) {
  // End of the recursion: the questions before this point are all held, or there were none to
  // begin with. True means that the store ran, not that it succeeded, as its status is dropped.
  if (quoted.empty()) {
    (void)store();
    return true;
  }
  Message question;
  question.record_id = quoted.front().id;
  question.chat_id = quoted.front().chat_id;
  // Stays false when the journal does not run the callback, which is how a withdrawn question is
  // reported.
  bool stored = false;
  (void)journal.store_unless_withdrawn(question, [&]() -> Status {
    // Takes the next question inside the hold on this one. With quotes A and B the order is hold
    // A, hold B, store; if B was withdrawn, the inner call gives false and that result passes out
    // through A.
    stored = store_unless_quoted_withdrawn(journal, quoted.subspan(1), store);
    return ok();
  });
  return stored;
}

}  // namespace

std::vector<memory::CarriedMessage> task_question(Agent& agent, std::string_view task_id) {
  const auto& tasks = agent.components().tasks;
  if (!tasks) return {};
  const std::optional<core::Task> task = tasks->get_task(task_id);
  if (!task || task->message_ids.empty()) return {};
  return {{.id = task->message_ids.front(), .chat_id = task->chat_id}};
}

namespace {

// Stores the notice; its record id, empty when it could not be stored.
std::string store_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                         std::vector<memory::CarriedMessage> quotes) {
  const auto& memory = agent.components().memory;
  if (!memory) return {};
  // Made here and not left to the store, so that the same id can be handed back for the frame.
  const std::string record_id = new_uuid();
  const memory::MessageToRecord record{.role = "assistant",
                                       .content = notice,
                                       .source = std::string(kSourceSystem),
                                       .chat_id = chat_id,
                                       .user_id = "system",
                                       .id = record_id,
                                       .carries_on = std::move(quotes)};
  if (auto stored = memory->record_message(ctx, record); !stored) {
    agent.logger().warn("notice not stored", {{"chat_id", chat_id}, {"error", stored.error()}});
    return {};
  }
  return record_id;
}

}  // namespace

Context record_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                      std::vector<memory::CarriedMessage> quotes) {
  const std::string record_id = store_notice(agent, ctx, chat_id, notice, std::move(quotes));
  return record_id.empty() ? ctx : with_answer_record_id(ctx, record_id);
}

void send_quoting_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                         std::vector<memory::CarriedMessage> quotes) {
  // A notice that could not be stored still reaches the pages; only the history lacks it.
  const auto store_and_send = [&]() -> Status {
    agent.broadcast_to_all(record_notice(agent, ctx, chat_id, notice, quotes), std::string(kEventChatResponse), notice);
    return ok();
  };
  const auto& journal = agent.components().pending;
  // Without a journal there is nothing to check the quotes against, so the notice is stored and
  // sent directly.
  if (!journal) {
    (void)store_and_send();
    return;
  }
  if (!store_unless_quoted_withdrawn(*journal, quotes, store_and_send)) {
    agent.logger().info("notice not sent: the owner deleted the question it quotes", {{"chat_id", chat_id}});
  }
}

}  // namespace zuvo::agent
