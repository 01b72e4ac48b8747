#include "agent/jobs/quoting_notice.h"

#include <span>

#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

// Runs `store` unless one of `quoted` was withdrawn (false then, nothing run), holding each of them
// in the journal while it runs.
bool store_unless_quoted_withdrawn(PendingMessages& journal, std::span<const memory::CarriedMessage> quoted,
                                   const std::function<Status()>& store) {
  if (quoted.empty()) {
    (void)store();  // a notice that could not be stored is only missing from the history
    return true;
  }
  Message question;
  question.record_id = quoted.front().id;
  question.chat_id = quoted.front().chat_id;
  bool stored = false;
  (void)journal.store_unless_withdrawn(question, [&]() -> Status {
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

void record_quoting_notice(Agent& agent, const Context& ctx, const std::string& chat_id, const std::string& notice,
                           std::vector<memory::CarriedMessage> quotes) {
  const auto& memory = agent.components().memory;
  if (!memory) return;
  const memory::MessageToRecord record{.role = "assistant",
                                       .content = notice,
                                       .source = std::string(kSourceSystem),
                                       .chat_id = chat_id,
                                       .user_id = "system",
                                       .carries_on = quotes};
  const auto store = [&] { return memory->record_message(ctx, record); };
  const auto& journal = agent.components().pending;
  if (!journal) {
    (void)store();
    return;
  }
  if (!store_unless_quoted_withdrawn(*journal, quotes, store)) {
    agent.logger().info("notice not stored: the owner deleted the question it quotes", {{"chat_id", chat_id}});
  }
}

}  // namespace zuvo::agent
