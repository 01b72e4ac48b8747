// Agent, part 3 of 5: the message worker (one inbound message through the handler, the answer back).
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "agent/agent.h"
#include "agent/pipeline/question_memory.h"
#include "agent/request_context.h"
#include "agent/store_failure_notice.h"
#include "base/ids.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

// The answer a person gets when handling failed, naming the retries that were made (the second
// form when none was).
constexpr std::string_view kErrorAnswerFormat = "⚠️ 处理消息时出错 (已重试{}次): {}\n请稍后再试，或尝试换一种方式提问。";
constexpr std::string_view kErrorAnswerNoRetryFormat = "⚠️ 处理消息时出错: {}\n请稍后再试，或尝试换一种方式提问。";
// What the chat hears when a stop interrupts its message: kept for the next start, or (without a
// pending record) not answered at all.
constexpr std::string_view kKeptForNextStart = "⏹ 程序正在停止：这条消息已保留，下次启动后会继续回答。";
constexpr std::string_view kInterruptedByStopReply = "⏹ 程序正在停止，这条消息的处理被中断了，请在重新启动后再发一次。";

}  // namespace

void Agent::process_message(const Context& root, const Message& message) {
  // 1. The run loop holds a concurrency slot for it. If the run ended meanwhile, the message is left
  // for the next start (or set aside), never dropped in silence.
  if (root.done()) return leave_for_next_start(message);
  // Deleted by the owner while it waited: not stored, not answered.
  if (components_.pending && components_.pending->withdrawn(message)) {
    log_.info("message deleted before it was answered", {{"id", message.id}, {"chat_id", message.chat_id}});
    return settle_pending(message);
  }

  // 2. The source gateway: the first registered one whose name is the message's source.
  std::shared_ptr<Gateway> source;
  for (const auto& gateway : gateways()) {
    if (gateway->name() == message.source) {
      source = gateway;
      break;
    }
  }
  const std::shared_ptr<StreamingGateway> streaming = source ? as_streaming(source) : nullptr;

  // 3. The stream relay. Called from several tasks at once; the flag (a live answer is open) is
  // atomic. What goes to the channel carries the message's ids in its context, so that it can tell
  // overlapping answers of one chat apart. Nothing goes once the owner deleted the message.
  const Context reply_ctx = with_request_ids(sends_, message);
  auto stream_open = std::make_shared<std::atomic<bool>>(false);
  const auto send_event = [this, streaming, reply_ctx, chat_id = message.chat_id](const std::string& event_type,
                                                                                  const std::string& content) {
    if (auto st = streaming->send_stream(reply_ctx, chat_id, event_type, content); !st) {
      log_.warn("stream send error", {{"type", event_type}, {"error", st.error()}});
    }
  };
  StreamCallback relay;
  if (streaming) {
    relay = [journal = components_.pending, message, send_event, stream_open](const std::string& event_type,
                                                                              const std::string& content) {
      // The flag follows what the pages were shown.
      (void)deliver_unless_withdrawn(journal.get(), message, [&] {
        if (event_type == kEventChatStreamStart) stream_open->store(true);
        if (event_type == kEventChatStreamEnd || event_type == kEventChatStreamDiscard) stream_open->store(false);
        send_event(event_type, content);
      });
    };
  }

  // 4. The pipeline.
  if (components_.pending) components_.pending->begin(message.pending_key);
  const llm::RetryCounter retries = std::make_shared<std::atomic<int>>(0);
  Result<Response> handled = handle_message(llm::with_retry_counter(root, retries), message, relay);

  // Deleted by the owner while it was answered: nothing of it was stored after the delete (the
  // handling's stores are refused), and nothing is shown, sent or kept now.
  if (components_.pending && components_.pending->withdrawn(message)) {
    // Its open pages close the live answer they were drawing (it carries no text of it).
    if (relay && stream_open->load()) send_event(std::string(kEventChatStreamDiscard), "");
    return drop_withdrawn(message);
  }
  // A stop ended it: no error answer (it is no failure of the message), the part shown is withdrawn.
  if (!handled && root.done()) {
    if (relay && stream_open->load()) relay(std::string(kEventChatStreamDiscard), "");
    return interrupted_by_stop(message, source, reply_ctx);
  }

  // 5. A failure becomes an answer of its own, recorded, broadcast and sent to the chat. A live
  // answer still open is the failed attempt's part: it is withdrawn, and the error is shown once,
  // as that answer.
  Response response;
  if (handled) {
    response = std::move(*handled);
  } else {
    log_.error("handle message error", {{"source", message.source}, {"error", handled.error()}});
    // Masked before it is sent, stored or given to the model with the next question.
    const std::string why = secrets_hidden_text(services_, handled.error().text());
    const int retried = retries->load();
    const std::string answer = retried > 0 ? fmt::format(kErrorAnswerFormat, retried, why)
                                           : fmt::format(kErrorAnswerNoRetryFormat, why);
    if (relay && stream_open->load()) relay(std::string(kEventChatStreamDiscard), "");
    response = Response{.text = answer, .metadata = {}};
    if (const auto memory = question_memory(components_.memory, components_.pending, message)) {
      const std::string record_id = new_uuid();
      if (components_.pending) components_.pending->answering(message, answer, record_id);
      if (auto st = memory->record_message(Context::background(), {.role = "assistant",
                                                                   .content = answer,
                                                                   .source = message.source,
                                                                   .chat_id = message.chat_id,
                                                                   .id = record_id});
          !st) {
        if (components_.pending && components_.pending->withdrawn(message)) return drop_withdrawn(message);
        log_.error("CRITICAL: failed to record error response", {{"error", st.error()}, {"chat_id", message.chat_id}});
        note_unstored_answer(message, answer, record_id, st.error());
      } else {
        response.metadata[std::string(kRecordIdKey)] = record_id;
      }
    }
    if (!deliver_unless_withdrawn(components_.pending.get(), message, [&] {
          broadcast_to_all(Context::background(), std::string(kEventChatResponse), answer);
        })) {
      return drop_withdrawn(message);
    }
  }

  // Answered, and stored (or noted as not stored): a crash from here on does not ask again, and
  // sends again what it may have cut.
  const bool streamed = is_streamed(response);
  if (components_.pending) components_.pending->answered(message, streamed || !source ? std::string() : response.text);

  // 6.–8. Close a stream the answer did not finish, and send a plain answer to the chat.
  if (relay && stream_open->load() && !streamed) relay(std::string(kEventChatStreamEnd), "");
  if (source && !streamed && !response.text.empty()) {
    const auto record = response.metadata.find(std::string(kRecordIdKey));
    const std::string answer_id = record == response.metadata.end() ? std::string() : record->second;
    return send_answer(root, message, source, reply_ctx, answer_id, response.text);
  }

  // Answered: its pending record goes, unless its question is still to be stored.
  finish_pending(message, source, reply_ctx);
}

void Agent::send_answer(const Context& root, const Message& message, const std::shared_ptr<Gateway>& source,
                        const Context& reply_ctx, const std::string& answer_id, const std::string& text) {
  // Its chat's kept answers go first: it joins their line, its record marked as answered.
  if (wait_behind_kept_answers(message, answer_id, text)) return;
  const Context answer_ctx = answer_id.empty() ? reply_ctx : with_answer_record_id(reply_ctx, answer_id);
  bool given_up = false;
  std::optional<Error> failed;
  const bool delivered = deliver_answer_unless_withdrawn(components_.pending.get(), message, answer_id, [&] {
    if (auto st = source->send(answer_ctx, message.chat_id, text); !st) {
      // Once the stop began, a send that did not go through is kept whatever ended it: the
      // stop's bound, the platform's own time limit or a connection closed under it.
      given_up = answer_ctx.done() || root.done();
      failed = st.error();
      if (given_up) {
        log_.warn("answer given up at the stop: sent again after the next start",
                  {{"gateway", source->name()}, {"chat_id", message.chat_id}, {"error", st.error()}});
      } else if (!st.error().is(Errc::kRefused)) {
        log_.error("send response error: the answer is kept and sent again",
                   {{"gateway", source->name()}, {"chat_id", message.chat_id}, {"error", st.error()}});
      }
    }
  });
  if (!delivered) return drop_withdrawn(message);
  // Its record stays as marked: answered, with the text to send again; a send that surely left
  // nothing (a rate limit's wait the stop cut, no connection) is not said to have perhaps arrived.
  if (given_up && components_.pending) {
    if (send_surely_not_taken(*failed)) {
      const PendingMessages::SendNote not_taken{
          .failed = failed->text(), .waiting = false, .not_taken = true, .unconfirmed = 0};
      components_.pending->note_send(message, not_taken);
    }
    return;
  }
  if (failed && !given_up) return keep_failed_send(message, answer_id, text, *failed);
  finish_pending(message, source, reply_ctx);
}

void Agent::drop_withdrawn(const Message& message) {
  log_.info("message deleted while it was answered: its answer is not kept", {{"id", message.id}, {"chat_id", message.chat_id}});
  settle_pending(message);
  // A task its handling began after the delete removed the others.
  if (const auto& tasks = components_.tasks; tasks && tasks->forget_messages(std::span(&message.record_id, 1)) > 0) {
    (void)tasks->flush();
  }
}

void Agent::finish_pending(const Message& message, const std::shared_ptr<Gateway>& source, const Context& reply_ctx) {
  if (!components_.pending) return;
  const std::optional<PendingMessages::NotStored> unstored = components_.pending->finish(message);
  if (!unstored) return;
  if (unstored->record_error) {
    log_.error("message not stored and its answer not kept: asked again at the next start",
               {{"id", message.id}, {"chat_id", message.chat_id}, {"error", unstored->why},
                {"journal_error", *unstored->record_error}});
  } else {
    log_.error("message not stored: kept for the next start",
               {{"id", message.id}, {"chat_id", message.chat_id}, {"error", unstored->why}});
  }
  if (!source) return;
  if (auto st = source->send(reply_ctx, message.chat_id, store_failure_notice(unstored->why, unstored->record_error)); !st) {
    log_.error("send response error", {{"gateway", source->name()}, {"error", st.error()}});
  }
}

void Agent::interrupted_by_stop(const Message& message, const std::shared_ptr<Gateway>& source,
                                const Context& reply_ctx) {
  // Deleted by the owner meanwhile: nothing is kept, stored or said.
  if (components_.pending && components_.pending->withdrawn(message)) return;
  const bool kept = components_.pending && !message.pending_key.empty();
  if (kept) {
    // A stop is no crash: this handling does not count towards the replay cap.
    components_.pending->interrupted(message.pending_key);
    log_.info("message interrupted by the stop: kept for the next start", {{"id", message.id}, {"chat_id", message.chat_id}});
  } else {
    set_aside_unhandled(message, "message interrupted by the stop");
  }
  if (!source) return;
  // A platform that holds the send does not hold the stop beyond its bound.
  const Context notice_ctx = with_stop_notice(stop_notice_context(reply_ctx));
  if (auto st = source->send(notice_ctx, message.chat_id,
                             std::string(kept ? kKeptForNextStart : kInterruptedByStopReply));
      !st) {
    log_stop_notice_failure(source->name(), message.chat_id, st.error(), notice_ctx);
  }
}

void Agent::note_unstored_question(const Message& message, std::string question, Error why) {
  if (components_.pending) components_.pending->note_unstored_question(message.pending_key, std::move(question), std::move(why));
}

void Agent::note_unstored_answer(const Message& message, std::string answer, std::string answer_id, Error why) {
  if (components_.pending) {
    components_.pending->note_unstored_answer(message.pending_key, std::move(answer), std::move(answer_id), std::move(why));
  }
}

}  // namespace zuvo::agent
