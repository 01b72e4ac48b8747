#include "gateway/common/handover_line.h"

namespace zuvo::gateway {

HandoverLine::HandoverLine(Context ctx, agent::InboundQueue& inbound, Logger& log)
    : ctx_(std::move(ctx)), inbound_(inbound), log_(log), worker_([this] { run(); }) {}

HandoverLine::~HandoverLine() {
  line_.close();
  worker_.join();
}

void HandoverLine::hand_over(agent::Message message) {
  // The run's end does not stop the record: a new message is kept for the next start. (Only the
  // memory's part of the check gives up then: a slow store holds no stop.)
  auto held = inbound_.keep_new(ctx_, std::move(message));
  if (held) (void)line_.try_push(std::move(*held));
}

bool HandoverLine::hand_over_kept(agent::Message message) {
  auto held = inbound_.keep_new(ctx_, std::move(message));
  if (!held) return true;
  if (!held->written) return false;
  (void)line_.try_push(std::move(*held));
  return true;
}

void HandoverLine::run() {
  std::size_t left = 0;
  // Ends once the line is closed and empty.
  while (auto held = line_.pop(Context::background())) {
    if (ctx_.done() || !inbound_.enter_kept(ctx_, std::move(*held))) ++left;
  }
  if (left > 0) log_.info("inbound messages kept for the next start: the run is stopping", {{"count", static_cast<int64_t>(left)}});
}

void read_while_answers_end(agent::InboundQueue& inbound, Logger& log, std::string_view late,
                            const std::function<bool(const Context&)>& read_one) {
  const Context reading = Context::background().with_cancel();
  std::jthread ended([&] {
    if (!inbound.wait_answers_ended()) log.warn(late);
    reading.cancel();
  });
  while (!reading.done() && read_one(reading)) {
  }
  // A reader that ended first (its connection closed) still waits for the answers' end.
  ended.join();
}

}  // namespace zuvo::gateway
