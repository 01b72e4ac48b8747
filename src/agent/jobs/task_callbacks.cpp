/*
 * Connects the task coordinator and the task patrol to the agent's pipeline, gateways and chat
 * history. install_task_callbacks registers lambdas that forward to the functions here. A trial
 * prompt goes through handle_message with a stream relay attached and comes back as text or as an
 * error. The coordinator's notices go to the streaming gateways or to one named platform channel;
 * the patrol's go through send_quoting_notice together with the ids of the messages they quote.
 * Nothing is kept here between calls: each function reads the agent's current components and does
 * without those that are absent.
 */
#include "agent/jobs/task_callbacks.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "agent/jobs/alive_loop.h"
#include "agent/jobs/background_work.h"
#include "agent/jobs/quoting_notice.h"
#include "agent/request_context.h"
#include "base/ids.h"
#include "core/contacts/contact_manager.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/run_messages.h"
#include "core/tasks/task_patrol.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kTrialDone = "执行完成";
// Both bounds belong to the window, since on_check_unanswered skips only ages below the first or
// above the second: 2 minutes is too early, exactly 3 or 30 still counts, 31 is too late.
constexpr Duration kUnansweredMinAge = std::chrono::minutes(3);
constexpr Duration kUnansweredMaxAge = std::chrono::minutes(30);

// Scans the tracker's list up to the first running task. Without a tracker the answer is false, so
// a missing tracker does not hold back the unanswered-message reminder.
bool any_task_running(Agent& agent) {
  const auto& tasks = agent.components().tasks;
  if (!tasks) return false;
  for (const auto& t : tasks->tasks()) {
    if (t.status == core::TaskStatus::kRunning) return true;
  }
  return false;
}

}  // namespace

// Builds an internal message around the prompt and runs it through the pipeline in the calling
// thread. Three outcomes are told apart: a pipeline error is passed on, a reply that is_no_answer
// recognises becomes a failure with kNoAnswerReason, and anything else succeeds with a text that
// is never empty.
Result<std::string> execute_prompt_for_coordinator(Agent& agent, const Context& ctx, const std::string& task_id,
                                                   const std::string& prompt, const std::string& chat_id,
                                                   const std::string& contact_id) {
  const Time now = agent.clock().now();
  Message message;
  message.id = internal_message_id("trial-run-" + task_id, now);
  message.source = std::string(kSourceScheduled);
  message.chat_id = chat_id;
  message.contact_id = contact_id;
  message.text = prompt;
  message.timestamp = now;
  // Stored under an id of its own, so that the run's record is tied to what the run stored.
  message.record_id = new_uuid();

  const StreamRelay relay(agent, message);
  auto reply = agent.handle_message(ctx, message, relay.callback());
  // Noted before the reply is judged, so a failed trial is also tied to whatever messages it
  // stored. The lookup uses the fresh record_id set above, which keeps earlier trials of the same
  // task out of it.
  if (const auto& tasks = agent.components().tasks) core::note_run_messages(ctx, tasks->messages_tied_with(message.record_id));
  // The trial's turn ends with it, on every page.
  if (!reply || is_no_answer(*reply)) relay.withdraw_open_part();
  // Must stay ahead of the returns below: failed and successful trials alike have to close their
  // turn, and a failed one has its open part withdrawn first.
  relay.end_open_turn();
  if (!reply) return fail(reply.error());
  // A run without an answer failed; the coordinator tells the owner so.
  if (is_no_answer(*reply)) return fail(std::string(kNoAnswerReason));
  // The reply's own text wins; the text collected by the relay stands in when the reply is empty,
  // and the fixed phrase when nothing was streamed either.
  if (!reply->text.empty()) return reply->text;
  if (std::string streamed = relay.collected(); !streamed.empty()) return streamed;
  return std::string(kTrialDone);
}

void notify_user_for_coordinator(Agent& agent, const Context& ctx, const std::string& chat_id,
                                 const std::string& event_type, const std::string& content) {
  // A failed run's notice quotes the service's error: its secrets hidden, as in an error answer.
  // Marked as the task's own word: it answers no question of a page's, whatever that page waits for.
  // Kept in the chat's history, so that a page opened later shows it as the live one did.
  const std::string notice = secrets_hidden_text(agent.services(), content);
  // Only a chat response is recorded, and the send then uses the context record_notice gives back,
  // so recording has to come first. Other event types go out under the caller's context and are
  // not recorded here.
  const Context sent = event_type == kEventChatResponse ? record_notice(agent, ctx, chat_id, notice) : ctx;
  agent.send_to_streaming(with_task_notice(sent), chat_id, event_type, notice);
}

void notify_platform_for_task(Agent& agent, const core::TaskPlatformChat& chat, const std::string& content) {
  if (chat.empty() || content.empty()) return;
  const std::shared_ptr<Gateway> gateway = agent.gateway_named(chat.channel);
  if (!gateway || as_streaming(gateway)) return;
  // What the console is told, its secrets hidden, as in any answer.
  const std::string text = secrets_hidden_text(agent.services(), content);
  // The send does not use a context from the coordinator: the callback's own context is dropped in
  // install_task_callbacks, and the agent's context for sends takes its place.
  if (auto st = gateway->send(agent.sends_context(), chat.chat_id, text); !st) {
    agent.logger().warn("scheduled task's chat not told",
                        {{"gateway", chat.channel}, {"chat_id", chat.chat_id}, {"error", st.error()}});
  }
}

void on_stalled_tasks(Agent& agent, const std::vector<core::StalledTaskInfo>& tasks) {
  if (tasks.empty()) return;
  const std::string notice = core::stalled_tasks_notice(tasks);
  // The patrol's callback passes no context, so the notice goes out under a background one.
  const Context ctx = Context::background();
  // It names each task by its title or question: it goes with the delete of any of them.
  std::vector<memory::CarriedMessage> quotes;
  for (const core::StalledTaskInfo& t : tasks) {
    for (memory::CarriedMessage& q : task_question(agent, t.id)) quotes.push_back(std::move(q));
  }
  send_quoting_notice(agent, ctx, std::string(kDefaultChat), notice, std::move(quotes));
  agent.logger().info("stalled task notification sent", {{"count", static_cast<int64_t>(tasks.size())}});
}

// Looks at one contact chat after another and stops at the first that qualifies, so one call sends
// at most one reminder. Without a memory or a contact manager there is nothing to check and the
// result is false.
bool on_check_unanswered(Agent& agent, const Context& ctx) {
  const auto& memory = agent.components().memory;
  const auto& contacts = agent.services().contacts;
  if (!memory || !contacts) return false;
  const Time now = agent.clock().now();
  for (const core::Contact& contact : contacts->list_contacts()) {
    const std::string chat_id = "c-" + contact.id;
    // One message is enough, as only the newest decides. A failed read or an empty chat skips this
    // contact and the search goes on.
    auto messages = memory->get_messages_by_chat_id(ctx, chat_id, 1);
    if (!messages || messages->empty()) continue;
    const memory::StoredMessage& newest = messages->front();
    const Duration age = now - newest.created_at;
    // A message stamped later than the agent's clock has a negative age, which falls under the
    // minimum and is skipped too.
    if (newest.role != "user" || age < kUnansweredMinAge || age > kUnansweredMaxAge) continue;
    // Asked last, so the task list is walked only for a chat that otherwise qualifies. A running
    // task may still be producing the answer.
    if (any_task_running(agent)) continue;
    const std::string notice = core::unanswered_message_notice(contact.name, age, newest.content, agent.services().secrets);
    agent.logger().warn("patrol detected unanswered user message",
                        {{"chat_id", chat_id},
                         {"contact", contact.name},
                         {"message_age", std::chrono::duration_cast<std::chrono::seconds>(age)},
                         {"text_preview", agent.logger().preview(newest.content, 40)}});
    send_quoting_notice(agent, ctx, chat_id, notice, {{.id = newest.id, .chat_id = chat_id}});
    return true;
  }
  return false;
}

// Call it once the components exist: a coordinator or patrol that is absent at this moment gets no
// callbacks. The lambdas hold the agent by reference, so it must outlive every call made through
// them.
void install_task_callbacks(Agent& agent) {
  if (const auto& coordinator = agent.components().coordinator) {
    coordinator->set_on_execute_prompt([&agent](const Context& ctx, const std::string& task_id,
                                                const std::string& prompt, const std::string& chat_id,
                                                const std::string& contact_id) {
      return execute_prompt_for_coordinator(agent, ctx, task_id, prompt, chat_id, contact_id);
    });
    coordinator->set_on_notify_user([&agent](const Context& ctx, const std::string& chat_id,
                                             const std::string& event_type, const std::string& content) {
      notify_user_for_coordinator(agent, ctx, chat_id, event_type, content);
    });
    coordinator->set_on_notify_platform([&agent](const Context&, const core::TaskPlatformChat& chat,
                                                 const std::string& content) {
      notify_platform_for_task(agent, chat, content);
    });
  }
  if (const auto& patrol = agent.components().patrol) {
    patrol->set_on_stalled_tasks([&agent](const std::vector<core::StalledTaskInfo>& tasks) { on_stalled_tasks(agent, tasks); });
    patrol->set_on_check_unanswered([&agent](const Context& ctx) { return on_check_unanswered(agent, ctx); });
  }
}

}  // namespace zuvo::agent
