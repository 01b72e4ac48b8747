// Agent: the kept answers (answers whose send a stop or a crash may have cut, or that a platform did
// not take), sent again in each chat's order by a sender per chat, marked as possibly repeated.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/jobs/alive_loop.h"
#include "agent/jobs/quoting_notice.h"
#include "agent/pipeline/question_memory.h"
#include "agent/request_context.h"
#include "agent/resend_pauses.h"
#include "base/named_cut.h"

namespace zuvo::agent {

namespace {

// An answer whose send a crash or a stop may have cut is sent again after the next start, marked
// so: the chat may have had it already.
constexpr std::string_view kResentAnswerFormat = "🔁 程序中断后重发的回答（之前可能已经收到过）：\n\n{}";
// An answer whose send failed (a dropped connection, a platform's trouble) is sent again, marked so;
// after a start too, when the last run's send of it had failed.
constexpr std::string_view kResentFailedAnswerFormat = "🔁 发送失败后重发的回答（之前可能已经收到过）：\n\n{}";
// One whose every send failed before reaching the chat (the platform said "not now", or was not
// reached) cannot have been received: its mark says only that its first send failed.
constexpr std::string_view kResentNotTakenAnswerFormat = "🔁 发送失败后重发的回答：\n\n{}";
// A channel that is not up (QQ and WeChat connect after the start, a platform may be down, a
// gateway may not have started) is tried again for as long as the program runs, with growing
// pauses (ResendPauses), and at every later start: the answer stays kept until it is sent.
// After this many tries the log says the answer is still waiting.
constexpr int kResendTriesBeforeWarning = 5;
// A platform that takes a send and does not answer within its limit has most likely carried it
// out (a slow server): such a send is repeated only after a long pause (the settings'
// unconfirmed_send_pause), and this many of them end the retries, so that a slow server is not
// sent the same answer round after round.
constexpr int kMostUnconfirmedTries = 3;
// How much of an answer the owner is shown when it cannot be sent.
constexpr std::size_t kAnswerPreviewBytes = 120;
constexpr std::string_view kRefusedNotice =
    "⚠️ 有一条回答发不出去，已停止重试：{} 的会话 {} 拒绝了它（{}）。\n回答的开头：{}";
constexpr std::string_view kUnconfirmedNotice =
    "⚠️ 有一条回答发送了 {} 次，{} 都没有确认收到，已不再重发（它可能已经送达）：会话 {}（{}）。\n回答的开头：{}";

std::string_view log_reason(KeptBecause because) {
  switch (because) {
    case KeptBecause::kCutByStop: return "its send may have been cut by the last run";
    case KeptBecause::kSendFailed: return "its send failed";
    case KeptBecause::kNotTaken: return "its sends failed before reaching the chat";
    case KeptBecause::kInLine: return "it waits behind the chat's kept answers";
  }
  return "";
}

// A send that surely did not reach the chat: the platform said "not now", or was not reached.
bool surely_not_taken(const Error& why) { return send_surely_not_taken(why); }

// What a failed send makes of why the answer is kept: one that may have reached the chat says so
// from then on; one surely not taken changes only an answer never tried.
KeptBecause after_failed_send(KeptBecause was, const Error& why) {
  if (!surely_not_taken(why)) return was == KeptBecause::kCutByStop ? was : KeptBecause::kSendFailed;
  return was == KeptBecause::kInLine ? KeptBecause::kNotTaken : was;
}

std::string marked_text(const KeptAnswer& answer) {
  switch (answer.because) {
    case KeptBecause::kCutByStop: return fmt::format(kResentAnswerFormat, answer.text);
    case KeptBecause::kSendFailed: return fmt::format(kResentFailedAnswerFormat, answer.text);
    case KeptBecause::kNotTaken: return fmt::format(kResentNotTakenAnswerFormat, answer.text);
    case KeptBecause::kInLine: break;
  }
  return answer.text;
}

// What the answer's record keeps of its sends for the next start.
PendingMessages::SendNote send_note(const KeptAnswer& answer) {
  return PendingMessages::SendNote{.failed = answer.failure,
                                   .waiting = answer.because == KeptBecause::kInLine,
                                   .not_taken = answer.because == KeptBecause::kNotTaken,
                                   .unconfirmed = answer.unconfirmed_tries};
}

}  // namespace

void Agent::keep_answer(KeptAnswer answer) {
  const std::string line = KeptAnswerLines::line_of(answer.message);
  if (!kept_answers_.add(std::move(answer))) return;  // its chat's sender takes it in turn
  const bool spawned = gateway_tasks_ && gateway_tasks_->spawn("kept answers", [this, line](const Context& ctx) {
    send_kept_answers(ctx, line);
  });
  // The run is ending: the records stay for the next start.
  if (!spawned) leave_kept_answers(line);
}

void Agent::leave_kept_answers(const std::string& line) {
  for (const KeptAnswer& answer : kept_answers_.close(line)) {
    log_.info("answer to send again kept for the next start", {{"id", answer.message.id}, {"chat_id", answer.message.chat_id}});
  }
}

void Agent::keep_failed_send(const Message& message, const std::string& answer_id, const std::string& text,
                             const Error& why) {
  KeptAnswer answer{.message = message,
                    .answer_id = answer_id,
                    .text = text,
                    .because = after_failed_send(KeptBecause::kInLine, why),
                    .failure = why.text(),
                    .from_last_run = false,
                    .unconfirmed_tries = why.is(Errc::kTimeout) ? 1 : 0};
  if (why.is(Errc::kRefused)) {
    give_up_kept_answer(answer, gateway_named(message.source));
    return;
  }
  if (components_.pending) components_.pending->note_send(message, send_note(answer));
  keep_answer(std::move(answer));
}

bool Agent::wait_behind_kept_answers(const Message& message, const std::string& answer_id, const std::string& text) {
  KeptAnswer answer{.message = message,
                    .answer_id = answer_id,
                    .text = text,
                    .because = KeptBecause::kInLine,
                    .failure = {},
                    .from_last_run = false,
                    .unconfirmed_tries = 0};
  const PendingMessages::SendNote waiting = send_note(answer);
  if (!kept_answers_.add_behind(std::move(answer))) return false;
  // Never tried: a start after a stop or a crash sends it unmarked. (Until the mark is written it
  // is taken for one a crash may have cut, and marked so.)
  if (components_.pending) components_.pending->note_send(message, waiting);
  return true;
}

void Agent::send_kept_answers(const Context& ctx, const std::string& line) {
  ResendPauses pauses(*inbound_, clock_);
  int tries = 0;
  // Ends when its line is empty (front() closes it) or, first, with the run.
  while (std::optional<KeptAnswer> answer = kept_answers_.front(line)) {
    if (ctx.done()) return leave_kept_answers(line);
    // One whose first send the platform never confirmed is not sent again at once.
    if (tries == 0 && answer->unconfirmed_tries > 0 && !clock_.sleep_for(ctx, settings_.unconfirmed_send_pause)) {
      return leave_kept_answers(line);
    }
    pauses.before_try();
    if (try_kept_answer(ctx, *answer, ++tries)) {
      kept_answers_.update_front(line, std::nullopt);
      pauses.reset();
      tries = 0;
      continue;
    }
    kept_answers_.update_front(line, *answer);
    // A channel that comes up meanwhile ends the pause (its answers go at once), unless the
    // platform took the send without answering in time: that one is not sent again soon. The run
    // ends first: the records stay, the start after this one sends them.
    const bool unconfirmed = answer->unconfirmed_tries > 0;
    if (!pauses.wait(ctx, unconfirmed ? settings_.unconfirmed_send_pause : Duration::zero(), unconfirmed)) {
      return leave_kept_answers(line);
    }
  }
}

bool Agent::try_kept_answer(const Context& ctx, KeptAnswer& answer, int tries) {
  const Message& message = answer.message;
  // Neither the question nor the answer was deleted: a deleted answer is never sent again.
  if ((components_.pending && components_.pending->withdrawn(message)) ||
      answer_withdrawn(components_.pending.get(), answer.answer_id)) {
    settle_pending(message);
    return true;
  }
  // Looked up each time: a channel started later from the console is found.
  const std::shared_ptr<Gateway> gateway = gateway_named(message.source);
  // A streaming channel (the console) shows the chat's stored history: the stored answer is there.
  if (gateway && as_streaming(gateway)) return done_with_kept_answer(answer, gateway);
  // No channel to send it through: surely not taken.
  Status sent = fail("no such channel", Errc::kUnavailable);
  if (gateway) {
    const Context send_ctx = with_answer_record_id(with_request_ids(sends_, message), answer.answer_id);
    const std::string text = marked_text(answer);
    // From the moment it goes it may reach the chat: a stop or a crash during this send leaves a
    // record that says so.
    if (components_.pending && (answer.because == KeptBecause::kInLine || answer.because == KeptBecause::kNotTaken)) {
      KeptAnswer going = answer;
      going.because = KeptBecause::kSendFailed;
      components_.pending->note_send(message, send_note(going));
    }
    const bool delivered = deliver_answer_unless_withdrawn(components_.pending.get(), message, answer.answer_id,
                                                           [&] { sent = gateway->send(send_ctx, message.chat_id, text); });
    if (!delivered) {
      settle_pending(message);
      return true;
    }
    if (sent) {
      log_.info(answer.because == KeptBecause::kInLine ? "answer sent after its chat's kept answers"
                : answer.from_last_run                 ? "answer sent again after the start"
                                                       : "answer sent again after its send failed",
                {{"id", message.id}, {"source", message.source}, {"chat_id", message.chat_id}});
      return done_with_kept_answer(answer, gateway);
    }
    // The stop cut it: kept as it is for the next start, unless the send surely left nothing (its
    // record then says so, below).
    if ((ctx.done() || send_ctx.done()) && !surely_not_taken(sent.error())) return false;
    if (sent.error().is(Errc::kRefused)) {
      answer.failure = sent.error().text();
      give_up_kept_answer(answer, gateway);
      return true;
    }
    if (sent.error().is(Errc::kTimeout) && ++answer.unconfirmed_tries >= kMostUnconfirmedTries) {
      answer.failure = sent.error().text();
      give_up_kept_answer(answer, gateway);
      return true;
    }
  }
  // One that waited in line is sent again from now on marked as failed (as surely not received
  // while every try failed before reaching the chat); one a stop or a crash cut keeps saying so
  // (the chat may have had it before the cut).
  answer.because = after_failed_send(answer.because, sent.error());
  answer.failure = sent.error().text();
  if (components_.pending) {
    PendingMessages::SendNote note = send_note(answer);
    if (answer.because == KeptBecause::kCutByStop) note.failed.clear();
    components_.pending->note_send(message, note);
  }
  if (tries == kResendTriesBeforeWarning) {
    log_.warn("kept answer not sent yet: tried again until it is sent",
              {{"id", message.id}, {"source", message.source}, {"chat_id", message.chat_id},
               {"kept_because", log_reason(answer.because)}, {"error", sent.error()}});
  }
  return false;
}

bool Agent::done_with_kept_answer(const KeptAnswer& answer, const std::shared_ptr<Gateway>& gateway) {
  // The record goes, but that of a question this run could not store stays for the next start (and
  // its chat hears why), as when its first send went through.
  if (answer.from_last_run) {
    settle_pending(answer.message);
  } else {
    finish_pending(answer.message, gateway, with_request_ids(sends_, answer.message));
  }
  return true;
}

void Agent::give_up_kept_answer(const KeptAnswer& answer, const std::shared_ptr<Gateway>& gateway) {
  const Message& message = answer.message;
  const bool unconfirmed = answer.unconfirmed_tries >= kMostUnconfirmedTries;
  log_.error(unconfirmed ? "answer not sent again: the platform never confirmed it in time"
                         : "answer not sent: the platform refused it for good",
             {{"id", message.id}, {"source", message.source}, {"chat_id", message.chat_id}, {"error", answer.failure}});
  const std::string preview = truncate_named(services_.secrets, answer.text, kAnswerPreviewBytes);
  const std::string failure = secrets_hidden_text(services_, answer.failure);
  const std::string notice =
      unconfirmed ? fmt::format(kUnconfirmedNotice, answer.unconfirmed_tries, message.source, message.chat_id, failure, preview)
                  : fmt::format(kRefusedNotice, message.source, message.chat_id, failure, preview);
  // Kept in the owner's default chat, so a page opened later shows it too. It quotes the answer: it
  // goes with the delete of the question or of the answer.
  std::vector<memory::CarriedMessage> quotes;
  if (!message.record_id.empty()) quotes.push_back({.id = message.record_id, .chat_id = message.chat_id});
  if (!answer.answer_id.empty()) quotes.push_back({.id = answer.answer_id, .chat_id = message.chat_id});
  send_quoting_notice(*this, Context::background(), std::string(kDefaultChat), notice, std::move(quotes));
  // Nothing more will come of it: its record goes as if it were sent (its answer is stored).
  done_with_kept_answer(answer, gateway);
}

}  // namespace zuvo::agent
