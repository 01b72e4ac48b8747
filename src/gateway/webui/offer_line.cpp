// The console's line of chat messages waiting for room in the inbound queue.
#include "gateway/webui/internal/offer_line.h"

#include <algorithm>

namespace zuvo::gateway::webui {

void OfferLine::offer(agent::InboundQueue& queue, agent::InboundQueue::Held held, Time deadline, Done done) {
  {
    std::lock_guard lock(mu_);
    // Only when nothing waits: a message that came later never takes the room of one in line.
    if (running_ || !queue.try_enter(held)) {
      line_.push_back(Waiting{&queue, std::move(held), deadline, std::move(done)});
      if (running_) return;
      running_ = true;
      done = nullptr;
    }
  }
  if (done) return done(agent::Offered::kTaken);
  if (spawn_("webui offer line", [this](const Context& ctx) { run(ctx); })) return;
  // Shutting down: nothing waits any more.
  Context ended = Context::background().with_cancel();
  ended.cancel();
  run(ended);
}

void OfferLine::run(const Context& ctx) {
  for (;;) {
    Waiting w;
    {
      std::lock_guard lock(mu_);
      if (line_.empty()) {
        running_ = false;
        return;
      }
      w = std::move(line_.front());
      line_.pop_front();
    }
    // Each waits out what is left of its own time: those behind the first came later, so their
    // deadlines are later too, and a refusal comes at each one's deadline.
    const Duration left = std::max(Duration::zero(), w.deadline - clock_.now());
    const agent::Offered outcome = w.queue->enter(ctx, std::move(w.held), clock_, left);
    w.done(outcome);
  }
}

}  // namespace zuvo::gateway::webui
