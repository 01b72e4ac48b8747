// The contracts of the channels through which the owner reaches the agent.
//
// Every chat platform and the web console implement Gateway; a channel that can show an answer as
// it is produced implements StreamingGateway as well. Whether a registered gateway streams is
// decided at each use (as_streaming). Gateways are held as std::shared_ptr and shared between the
// agent's tasks, so every operation must be safe to call from several threads at once; send_stream
// in particular is called concurrently for one message.
//
// Who may talk to the agent: a gateway hands over only messages from the owner. Chat platforms
// check the sender against their allow list before a message reaches the inbound queue; the web
// console and the agent's own internal producers count as the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/message.h"
#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::agent {

class StoredIds;
class PendingMessages;

// What became of a message handed to the inbound queue with enter().
enum class Offered {
  kTaken,    // kept (with a journal) and queued
  kRefused,  // no room within the time: not queued, and not kept
  kKept,     // the run is stopping (the context ended or the queue closed): not queued, its journal
             // record stays for the next start
};

// What withdrawing deleted messages did: how many were kept in the journal (waiting, being answered
// or left for the next start) and are withdrawn now, and from which sources; how many of those
// records could not be removed from disk; how many of the ids named were deleted before; the ids
// named that nothing here held (withdrawn for this run until confirmed); whether the delete is
// recorded on disk (else it holds for this run only); the ids whose answers' sends were under way
// when it returned (wait_for_sends), and how many of those a platform still held once the delete
// stopped waiting for them (those may still arrive).
struct Withdrawal {
  std::size_t withdrawn = 0;
  std::set<std::string> sources;
  std::size_t left_on_disk = 0;
  std::size_t deleted_before = 0;
  std::vector<std::string> unconfirmed;
  Status recorded = ok();
  std::vector<std::string> sending;
  std::size_t still_sending = 0;
};

// The queue every gateway writes inbound messages to; only the agent's run loop reads it. With a
// journal (the agent's, while it runs) each message is written to it before it joins the queue, so
// one that waits for a free slot survives a crash; a message the queue refuses for want of room is
// dropped from the journal again (its sender hears that it was not taken). One refused because the
// run is stopping (the waiting context ended, the queue closed) keeps its record, as a crash would:
// the next start hands it over. A channel that tells its sender the
// message was received holds it first (hold): a message the journal cannot keep is not queued then,
// and the channel says so. For the others (push, try_push) a journal that cannot be written costs
// the message nothing but its protection (logged). Thread-safe.
//
// A chat platform's message enters through push_new(): it is stored under an id derived from its
// platform, chat and the platform's own message id, so a message the platform delivers again (after
// a stop or a crash, or a retry of its own) is recognised and not handed over a second time while
// the journal holds it or the memory has stored it (`stored`, when given, tells the latter).
class InboundQueue {
 public:
  // Whether the memory holds a message stored under `message.record_id` in `message.chat_id`; asked
  // only when the journal does not hold it, and gives up (false) once `ctx` ends.
  using StoredCheck = std::function<bool(const Context& ctx, const Message& message)>;
  // `log` reports a journal that could not be written. `notices` keeps the platform messages a
  // channel answered by itself (answer_once).
  InboundQueue(std::size_t capacity, Logger& log, std::shared_ptr<PendingMessages> journal = nullptr,
               StoredCheck stored = nullptr, std::shared_ptr<StoredIds> notices = nullptr);

  // False when it was not queued (full, or closed).
  bool try_push(Message message);
  // Waits for room until `ctx` ends; false when it gave up or the queue closed (the run is stopping:
  // its journal record stays for the next start).
  bool push(const Context& ctx, Message message);
  // push() for a chat platform's message (see above): true as well when it was taken before and is
  // not handed over again.
  bool push_new(const Context& ctx, Message message);
  // A message kept in the journal on its way into the queue, with the key of the record written for
  // it ("" when none was written) and, when writing it failed, why (only memory holds it then).
  struct Held {
    Message message;
    std::string key;
    Status written = ok();
  };
  // push_new() in two steps, for a channel whose reader must go on reading while the queue is full:
  // keep_new() makes the checks and writes the journal record (nullopt: a copy taken before, or one
  // the owner deleted, is not handed over); enter_kept() then queues it, waiting for room until
  // `ctx` ends or the queue closes (false: its record stays for the next start).
  std::optional<Held> keep_new(const Context& ctx, Message message);
  bool enter_kept(const Context& ctx, Held held);
  // A chat platform's message that its channel answers by itself with a notice instead of handing
  // it over (one without text): true when the notice is to be sent, false when this message was
  // taken before (answered so, held or stored) and a copy the platform delivers again is not
  // answered a second time. Recorded before it returns true, when it has `notices`.
  bool answer_once(const Context& ctx, Message message);
  // A channel that tells its sender the message was received offers it in steps: hold() keeps it
  // in the journal (an error when the journal cannot write it: it is not queued then, and the
  // sender hears so instead of "received"); try_enter() queues it when there is room now, leaving
  // it held otherwise; enter() waits for room at most `timeout` of `clock`'s time: when the time
  // passes it drops the record hold() wrote (kRefused), when `ctx` ends or the queue closes it
  // leaves it for the next start (kKept). refuse() drops the record of one that is not offered.
  Result<Held> hold(Message message);
  bool try_enter(Held& held) { return queue_.try_push_from(held.message); }
  Offered enter(const Context& ctx, Held held, Clock& clock, Duration timeout);
  Offered refuse(Held held);
  std::optional<Message> pop(const Context& ctx) { return queue_.pop(ctx); }
  std::optional<Message> try_pop() { return queue_.try_pop(); }
  void close() {
    closed_.store(true);
    queue_.close();
  }
  std::size_t size() const { return queue_.size(); }
  std::size_t capacity() const { return queue_.capacity(); }
  // The owner deleted the messages stored (or to be stored) under `record_ids` and, with a
  // `chat_id`, every message of that chat this run received, a channel's fetched batch included
  // (ReceivedBatch): their journal records go, and none of them is stored, answered or handed over
  // again (also when it waits in the queue or is being answered), nor taken again when its platform
  // delivers it once more, after a crash too. Ids named that nothing here holds are withdrawn for this
  // run only until confirm_withdrawal() (they exist) or cancel_withdrawal() (they name nothing);
  // see PendingMessages::withdraw. Without a journal nothing is withdrawn.
  Withdrawal withdraw(std::span<const std::string> record_ids, const std::string& chat_id = {});
  Status confirm_withdrawal(std::span<const std::string> record_ids);
  void cancel_withdrawal(std::span<const std::string> record_ids);
  // Whether the message stored (or to be stored) under `record_id` was withdrawn.
  bool withdrawn(const std::string& record_id) const;
  // Waits until no send of the withdrawn messages `ids` is under way any more, or until `until`;
  // gives how many still are (PendingMessages::wait_for_sends).
  std::size_t wait_for_sends(std::span<const std::string> ids, std::chrono::steady_clock::time_point until);

  // The run's end. The agent tracks its answers (track_answers, before any channel starts). When
  // its stop's bounded waits begin it says by when its answers end at the latest (answers_end_by),
  // and it calls answers_ended() once no message or internal run is being answered any more, each
  // one the stop cut having told its chat. A channel that closes its connections when its context
  // ends waits for that first (wait_answers_ended), so that those notices reach them: until
  // answers_ended(), or until the time the agent gave has passed (false then). Without a tracking
  // agent it does not wait.
  void track_answers() { tracked_.store(true); }
  // The context a channel's own sends run under (a notice to a stranger, to a message without
  // text): the agent's, which ends at its stop's bound, so that no platform holds a stop longer.
  // Set before any channel starts; without an agent it never ends.
  void use_sends_context(Context sends) { sends_ = std::move(sends); }
  const Context& sends_context() const { return sends_; }
  void answers_end_by(std::chrono::steady_clock::time_point latest);
  void answers_ended();
  bool wait_answers_ended();

  // A channel tells that it is up (connected again, built at last, polling again): answers kept for
  // the channels need not wait out their pause. channels_up() counts these calls;
  // wait_for_channel_up() waits until a call after the count `seen`, until `pause` of `clock`'s time
  // has passed or until `ctx` ends (false then).
  void channel_up();
  uint64_t channels_up() const;
  bool wait_for_channel_up(const Context& ctx, uint64_t seen, Duration pause, Clock& clock);

 private:
  // Writes the message's journal record unless it has one (a message handed over again); gives
  // the key of the record it wrote, empty when it wrote none; an error when writing failed.
  Result<std::string> keep(Message& message);
  // After a refused push: the record this push wrote goes, the message was never taken, unless
  // the run is stopping (`waiting` ended or the queue closed): then it stays for the next start.
  // Gives which of the two it was.
  Offered give_up(const Context& waiting, const std::string& key);
  // Queues a message whose record (if any) keep() wrote under `key`, waiting for room until `ctx` ends.
  bool push_kept(const Context& ctx, Message message, const std::string& key);
  // Whether the message stored under its record id is held by the journal or stored already.
  bool taken_before(const Context& ctx, const Message& message) const;

  // One platform message at a time, by record id, from its check to its journal record: a copy
  // delivered meanwhile finds the record. Other messages pass alongside.
  class IntakeLock {
   public:
    IntakeLock(InboundQueue& queue, std::string id);
    ~IntakeLock();
    IntakeLock(const IntakeLock&) = delete;
    IntakeLock& operator=(const IntakeLock&) = delete;

   private:
    InboundQueue& queue_;
    std::string id_;
  };

  friend class ReceivedBatch;
  // A channel's fetched batches, by number.
  struct ReceivedMessage {
    std::string source;
    std::string chat_id;
    std::string record_id;
  };
  uint64_t receive(std::vector<ReceivedMessage> messages);
  void received_handed_over(uint64_t batch);

  BoundedQueue<Message> queue_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> tracked_{false};
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by ended_mu_
  std::optional<std::chrono::steady_clock::time_point> end_by_;  // guarded by ended_mu_
  mutable std::mutex up_mu_;
  uint64_t ups_ = 0;               // guarded by up_mu_
  std::list<Context> up_waiters_;  // guarded by up_mu_: the waits a channel coming up ends
  Context sends_ = Context::background();
  std::shared_ptr<PendingMessages> journal_;
  StoredCheck stored_;
  std::shared_ptr<StoredIds> notices_;
  std::mutex intake_mu_;
  std::condition_variable intake_cv_;
  std::set<std::string> intake_ids_;  // guarded by intake_mu_: record ids between check and record
  std::mutex received_mu_;
  uint64_t batches_ = 0;                                         // guarded by received_mu_
  std::map<uint64_t, std::vector<ReceivedMessage>> received_;  // guarded by received_mu_
  Logger& log_;
};

// The messages a channel fetched from its platform at once (a Telegram poll's updates) and hands
// over one at a time (push_new): while the batch lasts, a clear of one of their chats covers those
// not handed over yet too: each is refused when its turn comes, and after a crash when its platform
// delivers it again. Each message needs its source, chat id and platform id.
class ReceivedBatch {
 public:
  ReceivedBatch(InboundQueue& inbound, std::span<const Message> messages);
  ~ReceivedBatch();
  ReceivedBatch(const ReceivedBatch&) = delete;
  ReceivedBatch& operator=(const ReceivedBatch&) = delete;

 private:
  InboundQueue& inbound_;
  uint64_t batch_;
};
inline constexpr std::size_t kInboundQueueCapacity = 32;

class Gateway {
 public:
  virtual ~Gateway() = default;

  virtual Status health_check(const Context& ctx) = 0;
  // The gateway's fixed name ("webui", "telegram", ...); messages it produces carry it as source.
  virtual std::string name() const = 0;
  // Delivers one finished text to the chat.
  virtual Status send(const Context& ctx, const std::string& chat_id, const std::string& text) = 0;
  // Connects, turns each platform event into a Message and pushes it to `inbound`; returns only when
  // `ctx` ends or the gateway fails. `inbound` outlives the call.
  virtual Status start(const Context& ctx, InboundQueue& inbound) = 0;
};

class StreamingGateway : public Gateway {
 public:
  // Delivers one stream event to the chat; the chat id kAllChats means every open chat.
  virtual Status send_stream(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                             const std::string& content) = 0;
};

// The gateway as a streaming one, or null when it does not stream.
inline std::shared_ptr<StreamingGateway> as_streaming(const std::shared_ptr<Gateway>& gateway) {
  return std::dynamic_pointer_cast<StreamingGateway>(gateway);
}

}  // namespace zuvo::agent
