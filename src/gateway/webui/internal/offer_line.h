// OfferLine: the console's chat messages that found the inbound queue full, waiting for room in
// the order they came, each until its own deadline. One task waits for all of them, so a page's
// connection goes on being read (its later frames acknowledged) and the server's workers go on
// serving pages and the API while messages wait; the task runs only while messages wait.
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/context.h"

namespace zuvo::gateway::webui {

class OfferLine {
 public:
  // Starts the waiting task; false when none can be started any more (shutting down).
  using Spawn = std::function<bool(std::string name, std::function<void(const Context&)> task)>;
  // What became of a message: on the caller's thread when it found room at once, else on the task.
  using Done = std::function<void(agent::Offered)>;

  OfferLine(Clock& clock, Spawn spawn) : clock_(clock), spawn_(std::move(spawn)) {}

  // Queues a held message now when the queue has room and nothing waits; else it waits in line until
  // `deadline` of the clock (refused then, at once when the line holds 4096/64 MB). When the
  // console stops, what waits is kept for the next start (agent::Offered::kKept), not refused.
  void offer(agent::InboundQueue& queue, agent::InboundQueue::Held held, Time deadline, Done done);

 private:
  struct Waiting {
    agent::InboundQueue* queue = nullptr;
    agent::InboundQueue::Held held;
    Time deadline;
    Done done;
  };
  void run(const Context& ctx);

  Clock& clock_;
  Spawn spawn_;
  std::mutex mu_;
  std::deque<Waiting> line_;  // guarded by mu_
  std::size_t line_bytes_ = 0;  // guarded by mu_: the text bytes of the messages in line_
  bool running_ = false;      // guarded by mu_: a task serves the line (newcomers join it)
};

}  // namespace zuvo::gateway::webui
