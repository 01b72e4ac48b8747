// The console's line of chat messages waiting for room in the inbound queue.
#include "gateway/webui/internal/offer_line.h"

#include <algorithm>

namespace zuvo::gateway::webui {

namespace {

// The line is bounded: pages that send faster than the queue drains are refused at once beyond
// this many messages, or this many bytes of text, waiting.
constexpr std::size_t kLineMessages = 4096;
constexpr std::size_t kLineBytes = 64u << 20;

}  // namespace

void OfferLine::offer(agent::InboundQueue& queue, agent::InboundQueue::Held held, Time deadline, Done done) {
  enum class Step { kTaken, kInLine, kStartLine, kLineFull } step;
  {
    std::lock_guard lock(mu_);
    const std::size_t bytes = held.message.text.size();
    if (line_.size() >= kLineMessages || line_bytes_ + bytes > kLineBytes) {
      step = Step::kLineFull;
    } else if (!running_ && queue.try_enter(held)) {
      // Only when nothing waits: a message that came later never takes the room of one in line.
      step = Step::kTaken;
    } else {
      line_bytes_ += bytes;
      line_.push_back(Waiting{&queue, std::move(held), deadline, std::move(done)});
      step = running_ ? Step::kInLine : Step::kStartLine;
      running_ = true;
    }
  }
  Context ended = Context::background().with_cancel();
  ended.cancel();
  switch (step) {
    case Step::kTaken:
      return done(agent::Offered::kTaken);
    case Step::kLineFull:
      return done(queue.refuse(std::move(held)));
    case Step::kInLine:
      return;
    case Step::kStartLine:
      if (spawn_("webui offer line", [this](const Context& ctx) { run(ctx); })) return;
      return run(ended);  // shutting down: what waits is kept for the next start
  }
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
      line_bytes_ -= w.held.message.text.size();
    }
    // Each waits out what is left of its own time: those behind the first came later, so their
    // deadlines are later too, and a refusal comes at each one's deadline.
    const Duration left = std::max(Duration::zero(), w.deadline - clock_.now());
    const agent::Offered outcome = w.queue->enter(ctx, std::move(w.held), clock_, left);
    w.done(outcome);
  }
}

}  // namespace zuvo::gateway::webui
