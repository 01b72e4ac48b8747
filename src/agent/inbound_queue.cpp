// The inbound queue with its journal of pending messages (declared in gateway.h).
#include "agent/stored_ids.h"
#include "agent/gateway.h"
#include "agent/pending_messages.h"
#include "base/clock_timeout.h"

namespace zuvo::agent {

InboundQueue::InboundQueue(std::size_t capacity, Logger& log, std::shared_ptr<PendingMessages> journal,
                           StoredCheck stored, std::shared_ptr<StoredIds> notices)
    : queue_(capacity), journal_(std::move(journal)), stored_(std::move(stored)), notices_(std::move(notices)), log_(log) {}

Result<std::string> InboundQueue::keep(Message& message) {
  if (!journal_ || !message.pending_key.empty()) return std::string();
  if (auto st = journal_->add(message); !st) {
    log_.error("inbound message not kept on disk", {{"source", message.source}, {"error", st.error()}});
    return fail(st.error());
  }
  return message.pending_key;
}

Offered InboundQueue::give_up(const Context& waiting, const std::string& key) {
  if (waiting.done() || closed_.load()) {
    if (!key.empty()) log_.info("inbound message kept for the next start: the run is stopping", {{"key", key}});
    return Offered::kKept;
  }
  if (journal_) journal_->settle(key);
  return Offered::kRefused;
}

bool InboundQueue::try_push(Message message) {
  const std::string key = keep(message).value_or(std::string());
  if (queue_.try_push(std::move(message))) return true;
  (void)give_up(Context::background(), key);
  return false;
}

bool InboundQueue::push(const Context& ctx, Message message) {
  const std::string key = keep(message).value_or(std::string());
  return push_kept(ctx, std::move(message), key);
}

bool InboundQueue::push_kept(const Context& ctx, Message message, const std::string& key) {
  if (queue_.push(ctx, std::move(message))) return true;
  (void)give_up(ctx, key);
  return false;
}

bool InboundQueue::taken_before(const Context& ctx, const Message& message) const {
  if (message.record_id.empty()) return false;
  return (journal_ && journal_->holds(message.record_id)) || (notices_ && notices_->contains(message.record_id)) ||
         (stored_ && stored_(ctx, message));
}

bool InboundQueue::answer_once(const Context& ctx, Message message) {
  message.record_id = platform_record_id(message);
  if (message.record_id.empty() || !notices_) return true;
  std::lock_guard lock(intake_mu_);
  if (taken_before(ctx, message)) {
    log_.info("platform message already answered: not answered again",
              {{"source", message.source}, {"id", message.id}, {"chat_id", message.chat_id}});
    return false;
  }
  if (auto taken = notices_->take(message.record_id); !taken) {
    // Better a second notice for a copy delivered later than none now.
    log_.warn("answered platform message not recorded: a copy delivered again is answered again",
              {{"source", message.source}, {"id", message.id}, {"error", taken.error()}});
  }
  return true;
}

bool InboundQueue::push_new(const Context& ctx, Message message) {
  if (!message.pending_key.empty()) return push(ctx, std::move(message));
  message.record_id = platform_record_id(message);
  std::string key;
  {
    // The check and the record together: a copy delivered meanwhile finds the record.
    std::lock_guard lock(intake_mu_);
    if (taken_before(ctx, message)) {
      log_.info("platform message already taken: not handed over again",
                {{"source", message.source}, {"id", message.id}, {"chat_id", message.chat_id}});
      return true;
    }
    key = keep(message).value_or(std::string());
  }
  return push_kept(ctx, std::move(message), key);
}

Result<InboundQueue::Held> InboundQueue::hold(Message message) {
  auto key = keep(message);
  if (!key) return fail(key.error());
  return Held{std::move(message), std::move(*key)};
}

Offered InboundQueue::enter(const Context& ctx, Held held, Clock& clock, Duration timeout) {
  if (try_enter(held)) return Offered::kTaken;
  if (timeout > Duration::zero() && !ctx.done()) {
    const ClockTimeout limit(ctx, clock, timeout);
    if (queue_.push(limit.context(), std::move(held.message))) return Offered::kTaken;
  }
  return give_up(ctx, held.key);
}

Withdrawal InboundQueue::withdraw(std::span<const std::string> record_ids, const std::string& chat_id) {
  return journal_ ? journal_->withdraw(record_ids, chat_id) : Withdrawal{};
}

void InboundQueue::answers_ended() {
  std::lock_guard lock(ended_mu_);
  ended_ = true;
  ended_cv_.notify_all();
}

void InboundQueue::answers_end_by(std::chrono::steady_clock::time_point latest) {
  std::lock_guard lock(ended_mu_);
  end_by_ = latest;
  ended_cv_.notify_all();
}

bool InboundQueue::wait_answers_ended() {
  if (!tracked_.load()) return true;
  std::unique_lock lock(ended_mu_);
  // Before the agent gives its time, its stop is in steps that are bounded on their own.
  ended_cv_.wait(lock, [this] { return ended_ || end_by_.has_value(); });
  while (!ended_) {
    if (std::chrono::steady_clock::now() >= *end_by_) return false;
    ended_cv_.wait_until(lock, *end_by_);
  }
  return true;
}

Offered InboundQueue::refuse(Held held) {
  if (journal_) journal_->settle(held.key);
  return Offered::kRefused;
}

}  // namespace zuvo::agent
