// HandoverLine: the intake every chat channel shares. Each message its reader takes is kept on disk
// (the agent's journal), before the reader reads on or, for a platform that never delivers a
// message again, by a thread of the line's own while the reader reads on; it joins the agent's
// inbound queue, in the order it came, from another thread of the line's own: a full queue never
// holds the reader (a channel whose sends are answered on the same connection needs it for those
// replies), a burst of any size waits on disk, and whatever a stop or a crash cuts is handed over
// by the next start. The reader reads ahead of the disk by kMostUnkept messages at most: a stop
// writes those within its bound, so every message read is on disk before the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/gateway.h"
#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/logger.h"

namespace zuvo::gateway {

class HandoverLine {
 public:
  // Hands over while `ctx` lasts; once it ended, what still waits stays in the journal for the next
  // start, and so does every message taken from then on (one that arrives while the run stops).
  HandoverLine(Context ctx, agent::InboundQueue& inbound, Logger& log);
  // Hands over what it can before `ctx` ended, then returns.
  ~HandoverLine();
  HandoverLine(const HandoverLine&) = delete;
  HandoverLine& operator=(const HandoverLine&) = delete;

  // Keeps `message` in the journal (unless its platform delivered it before, or the owner deleted
  // it) and puts it in the line; never waits for the queue. A journal that cannot write it costs
  // the message only its protection.
  void hand_over(agent::Message message);
  // hand_over() for a channel that tells its platform a message was received: false when the
  // journal could not write it, which is then not handed over either (the platform, never told,
  // delivers it again); true once it is on disk, taken before or deleted by the owner.
  bool hand_over_kept(agent::Message message);
  // The messages taken by hand_over_soon() whose records are not written yet, at most.
  static constexpr std::size_t kMostUnkept = 256;
  // hand_over() for a channel whose platform never delivers a message again (nothing tells it a
  // message was received): the line writes the record, in order, while the reader reads on. Returns
  // at once unless kMostUnkept messages wait for their records: then once one is written. Every
  // message taken so is on disk before the line goes.
  void hand_over_soon(agent::Message message);
  // How many messages were taken (hand_over*), counting those taken before or deleted.
  std::size_t taken() const { return taken_.load(); }
  // What became of the messages taken by hand_over_soon() so far, once each was written: on disk,
  // not written (the journal refused it: memory holds it, a stop loses it), or needing no record
  // (taken before, deleted by the owner).
  struct Kept {
    std::size_t written = 0;
    std::size_t unwritten = 0;
    std::size_t needless = 0;
  };
  // Waits until every message hand_over_soon() took before the call is written (or refused), and
  // gives the counts since the line began.
  Kept wait_kept();

 private:
  void run();
  void keep_soon();

  Context ctx_;
  agent::InboundQueue& inbound_;
  Logger& log_;
  // The messages on disk that wait for the queue; their records hold them, not this memory.
  BoundedQueue<agent::InboundQueue::Held> line_{std::numeric_limits<std::size_t>::max()};
  // The messages taken by hand_over_soon() that wait for their records (in memory only).
  BoundedQueue<agent::Message> unkept_{kMostUnkept};
  std::atomic<std::size_t> taken_{0};
  std::mutex kept_mu_;
  std::condition_variable kept_cv_;
  std::size_t soon_ = 0;  // guarded by kept_mu_: how many hand_over_soon() took
  Kept kept_;             // guarded by kept_mu_
  std::thread worker_;
  std::thread keeper_;
};

// The answer that tells a platform an event was received, given once the event needs nothing
// more from the platform: a message once it is on disk (HandoverLine::hand_over_kept), anything
// else at once, before any slow work such as a notice to its sender. Given at the latest when it
// goes, unless withheld: an event whose message could not be kept is never answered, so that the
// platform delivers it again.
class Acknowledgement {
 public:
  explicit Acknowledgement(std::function<void()> give) : give_(std::move(give)) {}
  ~Acknowledgement() { give(); }
  Acknowledgement(const Acknowledgement&) = delete;
  Acknowledgement& operator=(const Acknowledgement&) = delete;

  // Gives it now (once; nothing after withhold()).
  void give() {
    if (auto give = std::exchange(give_, nullptr)) give();
  }
  void withhold() { give_ = nullptr; }

 private:
  std::function<void()> give_;
};

// While a stop lets the agent's answers end (InboundQueue::wait_answers_ended), calls `read_one`
// with a context that ends then, for as long as it gives true: a channel reads the replies to its
// sends and keeps the messages that come meanwhile. `late` is logged when the time the agent gave
// ran out first.
void read_while_answers_end(agent::InboundQueue& inbound, Logger& log, std::string_view late,
                            const std::function<bool(const Context&)>& read_one);

// At a stop, before a channel closes its connection: reads what the platform has written into it
// already (calls `read_one` with a context that ends after a short silence, for as long as it gives
// true, for twenty seconds at most), so that no message the platform sent is lost with the close;
// waits until `line` wrote what it took, and logs as `what` ("qq onebot") how many messages read
// meanwhile are on disk (and how many the journal could not write). A platform that never
// delivers a message again loses what is left unread.
void read_what_was_sent(HandoverLine& line, Logger& log, std::string_view what,
                        const std::function<bool(const Context&)>& read_one);

}  // namespace zuvo::gateway
