// The inbound queue with its journal of pending messages (declared in gateway.h).
#include "agent/stored_ids.h"
#include "agent/gateway.h"
#include "agent/pending_messages.h"
#include "base/clock_timeout.h"

namespace zuvo::agent {

InboundQueue::InboundQueue(std::size_t capacity, Logger& log, std::shared_ptr<PendingMessages> journal,
                           StoredCheck stored, std::shared_ptr<StoredIds> notices)
    : queue_(capacity), journal_(std::move(journal)), stored_(std::move(stored)), notices_(std::move(notices)), log_(log) {}

// Holds one record id, not the whole intake: a second caller with the same id waits here until the
// first is done, while other ids pass. The mutex guards only the set of ids and is not kept while
// the owner works.
InboundQueue::IntakeLock::IntakeLock(InboundQueue& queue, std::string id) : queue_(queue), id_(std::move(id)) {
  std::unique_lock lock(queue_.intake_mu_);
  queue_.intake_cv_.wait(lock, [&] { return !queue_.intake_ids_.contains(id_); });
  queue_.intake_ids_.insert(id_);
}

InboundQueue::IntakeLock::~IntakeLock() {
  std::lock_guard lock(queue_.intake_mu_);
  queue_.intake_ids_.erase(id_);
  // All waiters share one condition variable but wait for different ids. Waking just one could
  // pick a waiter for another id and leave the right one asleep.
  queue_.intake_cv_.notify_all();
}

// An empty key is a success without a new journal entry: there is no journal, or the message
// already carries a key from an earlier entry. Callers must copy the key before they move the
// message into the queue.
Result<std::string> InboundQueue::keep(Message& message) {
  if (!journal_ || !message.pending_key.empty()) return std::string();
  if (auto st = journal_->add(message); !st) {
    // A message deleted on its way in is no failure: it is not taken.
    if (!st.error().is(Errc::kCanceled)) {
      log_.error("inbound message not kept on disk", {{"source", message.source}, {"error", st.error()}});
    }
    return fail(st.error());
  }
  return message.pending_key;
}

// Decides what happens to the journal entry of a message that did not get into the queue. When the
// run is stopping, the entry stays and the result is kKept; otherwise the entry is settled and the
// result is kRefused, so the message does not come back at the next start.
Offered InboundQueue::give_up(const Context& waiting, const std::string& key) {
  if (waiting.done() || closed_.load()) {
    if (!key.empty()) log_.info("inbound message kept for the next start: the run is stopping", {{"key", key}});
    return Offered::kKept;
  }
  if (journal_) journal_->settle(key);
  return Offered::kRefused;
}

// Does not wait for room. The background context given to give_up is not done, so only a closed
// queue keeps the entry; a queue that is merely full settles it.
bool InboundQueue::try_push(Message message) {
  const std::string key = keep(message).value_or(std::string());
  if (queue_.try_push(std::move(message))) return true;
  (void)give_up(Context::background(), key);
  return false;
}

bool InboundQueue::push(const Context& ctx, Message message) {
  // A journal failure gives an empty key and the message is still offered to the queue.
  const std::string key = keep(message).value_or(std::string());
  return push_kept(ctx, std::move(message), key);
}

bool InboundQueue::push_kept(const Context& ctx, Message message, const std::string& key) {
  if (queue_.push(ctx, std::move(message))) return true;
  (void)give_up(ctx, key);
  return false;
}

// Asks three records in turn: the journal of pending messages, the notices already answered, and
// the stored check. One hit is enough, and a record that is not configured is passed over. A
// message without a record id cannot be recognised, so it counts as new.
bool InboundQueue::taken_before(const Context& ctx, const Message& message) const {
  if (message.record_id.empty()) return false;
  const auto taken_as = [&](const Message& m) {
    return (journal_ && journal_->holds(m.record_id)) || (notices_ && notices_->contains(m.record_id)) ||
           (stored_ && stored_(ctx, m));
  };
  if (taken_as(message)) return true;
  // Taken by an earlier version, under the id without its text.
  Message earlier = message;
  earlier.record_id = platform_record_id_without_text(message);
  // When both ids are equal, the first look-up has already given the answer.
  return earlier.record_id != message.record_id && taken_as(earlier);
}

// True tells the caller to send its notice. Without an id or a notice record there is no way to
// spot a copy, so the answer is true as well.
bool InboundQueue::answer_once(const Context& ctx, Message message) {
  message.record_id = platform_record_id(message);
  if (message.record_id.empty() || !notices_) return true;
  // Covers the check and the take together. Of two copies arriving at once, the second waits here
  // and then finds the first one's record.
  const IntakeLock lock(*this, message.record_id);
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
  // A message with a key is already in the journal. The check for copies could find that very
  // entry and drop the message as taken before.
  if (!message.pending_key.empty()) return push(ctx, std::move(message));
  auto held = keep_new(ctx, std::move(message));
  // A message dropped as deleted or already taken returns true: it is dealt with, and the caller
  // has nothing to offer again.
  return !held || enter_kept(ctx, std::move(*held));
}

// No value means the message is dropped. Otherwise the result holds the message with its journal
// key, ready for enter_kept or enter. The lock on the id lasts until the return, so the journal
// entry exists before a waiting copy makes its own check.
std::optional<InboundQueue::Held> InboundQueue::keep_new(const Context& ctx, Message message) {
  if (!message.pending_key.empty()) return Held{std::move(message), std::string()};
  message.record_id = platform_record_id(message);
  // The check and the record together: a copy delivered meanwhile finds the record.
  std::optional<IntakeLock> lock;
  if (!message.record_id.empty()) lock.emplace(*this, message.record_id);
  if (journal_ && journal_->withdrawn(message)) {
    log_.info("platform message deleted by the owner: not handed over",
              {{"source", message.source}, {"id", message.id}, {"chat_id", message.chat_id}});
    return std::nullopt;
  }
  if (taken_before(ctx, message)) {
    log_.info("platform message already taken: not handed over again",
              {{"source", message.source}, {"id", message.id}, {"chat_id", message.chat_id}});
    return std::nullopt;
  }
  auto kept = keep(message);
  // The deletion can arrive after the check above and before the journal entry is made; the
  // journal then reports it as cancelled.
  if (!kept && kept.error().is(Errc::kCanceled)) {
    log_.info("platform message deleted by the owner: not handed over",
              {{"source", message.source}, {"id", message.id}, {"chat_id", message.chat_id}});
    return std::nullopt;
  }
  // The message is handed back together with the error, so the caller can choose. push_new ignores
  // the error and queues the message without a journal entry.
  if (!kept) return Held{std::move(message), std::string(), fail(kept.error())};
  return Held{std::move(message), std::move(*kept)};
}

bool InboundQueue::enter_kept(const Context& ctx, Held held) { return push_kept(ctx, std::move(held.message), held.key); }

// Stricter than keep_new: a journal failure is returned as an error, without the message, and no
// check for copies is made.
Result<InboundQueue::Held> InboundQueue::hold(Message message) {
  auto key = keep(message);
  if (!key) return fail(key.error());
  return Held{std::move(message), std::move(*key)};
}

// Tries at once, then waits up to the timeout if there is one. A timeout of zero means a single
// attempt.
Offered InboundQueue::enter(const Context& ctx, Held held, Clock& clock, Duration timeout) {
  if (try_enter(held)) return Offered::kTaken;
  if (timeout > Duration::zero() && !ctx.done()) {
    const ClockTimeout limit(ctx, clock, timeout);
    if (queue_.push(limit.context(), std::move(held.message))) return Offered::kTaken;
  }
  // Judged by the caller's context and not by the limited one. A timeout that merely ran out is
  // therefore a refusal that settles the entry, while a stopping run keeps it.
  return give_up(ctx, held.key);
}

Withdrawal InboundQueue::withdraw(std::span<const std::string> record_ids, const std::string& chat_id) {
  if (!journal_) return Withdrawal{};
  std::vector<std::string> received;
  std::set<std::string> sources;
  // Deleting a chat must also reach messages that were received but not yet handed over, so their
  // ids are collected here and passed to the journal along with the given ones.
  if (!chat_id.empty()) {
    std::lock_guard lock(received_mu_);
    for (const auto& [batch, messages] : received_) {
      for (const ReceivedMessage& m : messages) {
        if (m.chat_id != chat_id) continue;
        received.push_back(m.record_id);
        sources.insert(m.source);
      }
    }
  }
  Withdrawal out = journal_->withdraw(record_ids, chat_id, received);
  out.sources.merge(sources);
  return out;
}

Status InboundQueue::confirm_withdrawal(std::span<const std::string> record_ids) {
  return journal_ ? journal_->confirm_withdrawal(record_ids) : ok();
}

std::size_t InboundQueue::wait_for_sends(std::span<const std::string> ids, std::chrono::steady_clock::time_point until) {
  return journal_ ? journal_->wait_for_sends(ids, until) : 0;
}

// The journal's check takes a message, so a blank one carrying just the id stands in for it.
bool InboundQueue::withdrawn(const std::string& record_id) const {
  if (!journal_ || record_id.empty()) return false;
  Message message;
  message.record_id = record_id;
  return journal_->withdrawn(message);
}

void InboundQueue::cancel_withdrawal(std::span<const std::string> record_ids) {
  if (journal_) journal_->cancel_withdrawal(record_ids);
}

uint64_t InboundQueue::receive(std::vector<ReceivedMessage> messages) {
  std::lock_guard lock(received_mu_);
  const uint64_t batch = ++batches_;
  received_.emplace(batch, std::move(messages));
  return batch;
}

void InboundQueue::received_handed_over(uint64_t batch) {
  std::lock_guard lock(received_mu_);
  received_.erase(batch);
}

// Registers the messages for as long as this object lives, so that withdraw can find them by chat;
// the destructor removes the batch. Messages without a record id are left out. An empty batch is
// registered too and gets its own number.
ReceivedBatch::ReceivedBatch(InboundQueue& inbound, std::span<const Message> messages) : inbound_(inbound) {
  std::vector<InboundQueue::ReceivedMessage> received;
  for (const Message& m : messages) {
    std::string id = platform_record_id(m);
    if (!id.empty()) received.push_back({.source = m.source, .chat_id = m.chat_id, .record_id = std::move(id)});
  }
  batch_ = inbound_.receive(std::move(received));
}

ReceivedBatch::~ReceivedBatch() { inbound_.received_handed_over(batch_); }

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

// True means the answers have ended, or were not tracked at all; false means the time given by
// answers_end_by ran out first.
bool InboundQueue::wait_answers_ended() {
  if (!tracked_.load()) return true;
  std::unique_lock lock(ended_mu_);
  // Before the agent gives its time, its stop is in steps that are bounded on their own.
  ended_cv_.wait(lock, [this] { return ended_ || end_by_.has_value(); });
  // The end and the deadline are read again after each wake-up, so a later call to answers_end_by
  // moves the limit even while this waits.
  while (!ended_) {
    if (std::chrono::steady_clock::now() >= *end_by_) return false;
    ended_cv_.wait_until(lock, *end_by_);
  }
  return true;
}

void InboundQueue::channel_up() {
  std::lock_guard lock(up_mu_);
  ++ups_;
  // Cancelling the waiting contexts cuts their pauses short. Each waiter removes its own entry
  // afterwards.
  for (const Context& waiting : up_waiters_) waiting.cancel();
}

uint64_t InboundQueue::channels_up() const {
  std::lock_guard lock(up_mu_);
  return ups_;
}

// The caller reads channels_up before its attempt and passes it as "seen". If it read 4 and a
// channel has come up since, the count is 5 and the pause is skipped.
bool InboundQueue::wait_for_channel_up(const Context& ctx, uint64_t seen, Duration pause, Clock& clock) {
  const Context waiting = ctx.with_cancel();
  std::list<Context>::iterator entry;
  {
    // Comparing and registering under one lock leaves no gap in which a channel could come up
    // unnoticed.
    std::lock_guard lock(up_mu_);
    if (ups_ != seen) return !ctx.done();
    entry = up_waiters_.insert(up_waiters_.end(), waiting);
  }
  (void)clock.sleep_for(waiting, pause);
  {
    std::lock_guard lock(up_mu_);
    up_waiters_.erase(entry);
  }
  // Looks at the caller's context: a pause cut short by a channel still returns true, and only a
  // stop returns false.
  return !ctx.done();
}

// Gives up a held message without offering it to the queue, and settles its journal entry.
Offered InboundQueue::refuse(Held held) {
  if (journal_) journal_->settle(held.key);
  return Offered::kRefused;
}

}  // namespace zuvo::agent
