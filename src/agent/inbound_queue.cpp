// The inbound queue with its journal of pending messages (declared in gateway.h).
#include "agent/gateway.h"
#include "agent/pending_messages.h"
#include "base/clock_timeout.h"

namespace zuvo::agent {

InboundQueue::InboundQueue(std::size_t capacity, Logger& log, std::shared_ptr<PendingMessages> journal)
    : queue_(capacity), journal_(std::move(journal)), log_(log) {}

Result<std::string> InboundQueue::keep(Message& message) {
  if (!journal_ || !message.pending_key.empty()) return std::string();
  if (auto st = journal_->add(message); !st) {
    log_.error("inbound message not kept on disk", {{"source", message.source}, {"error", st.error()}});
    return fail(st.error());
  }
  return message.pending_key;
}

void InboundQueue::forget(const std::string& key) {
  if (journal_) journal_->settle(key);
}

bool InboundQueue::try_push(Message message) {
  const std::string key = keep(message).value_or(std::string());
  if (queue_.try_push(std::move(message))) return true;
  forget(key);
  return false;
}

bool InboundQueue::push(const Context& ctx, Message message) {
  const std::string key = keep(message).value_or(std::string());
  if (queue_.push(ctx, std::move(message))) return true;
  forget(key);
  return false;
}

Offered InboundQueue::offer(const Context& ctx, Message message, Clock& clock, Duration timeout,
                            const std::function<void()>& on_kept, Semaphore* waiters) {
  auto key = keep(message);
  if (!key) return Offered::kNotKept;
  if (on_kept) on_kept();
  if (queue_.try_push_from(message)) return Offered::kTaken;
  // No room: wait for it, as one of the waiters when they are bounded; the wait for a waiter's
  // permit counts against the same limit.
  const ClockTimeout limit(ctx, clock, timeout);
  std::optional<SemaphorePermit> permit;
  if (waiters != nullptr) permit.emplace(*waiters, limit.context());
  if ((!permit || *permit) && queue_.push(limit.context(), std::move(message))) return Offered::kTaken;
  forget(*key);
  return Offered::kRefused;
}

}  // namespace zuvo::agent
