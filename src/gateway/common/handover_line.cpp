#include "gateway/common/handover_line.h"

namespace zuvo::gateway {

HandoverLine::HandoverLine(Context ctx, agent::InboundQueue& inbound, Logger& log)
    : ctx_(std::move(ctx)), inbound_(inbound), log_(log), worker_([this] { run(); }), keeper_([this] { keep_soon(); }) {}

HandoverLine::~HandoverLine() {
  // Every message taken is on disk before the line to the queue closes.
  unkept_.close();
  keeper_.join();
  line_.close();
  worker_.join();
}

void HandoverLine::hand_over_soon(agent::Message message) {
  ++taken_;
  (void)unkept_.try_push(std::move(message));
}

void HandoverLine::keep_soon() {
  // Ends once closed and empty: what was taken is kept, after the run's end too.
  while (auto message = unkept_.pop(Context::background())) {
    auto held = inbound_.keep_new(ctx_, std::move(*message));
    if (held) (void)line_.try_push(std::move(*held));
  }
}

void HandoverLine::hand_over(agent::Message message) {
  ++taken_;
  // The run's end does not stop the record: a new message is kept for the next start. (Only the
  // memory's part of the check gives up then: a slow store holds no stop.)
  auto held = inbound_.keep_new(ctx_, std::move(message));
  if (held) (void)line_.try_push(std::move(*held));
}

bool HandoverLine::hand_over_kept(agent::Message message) {
  ++taken_;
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

void read_what_was_sent(HandoverLine& line, Logger& log, std::string_view what,
                        const std::function<bool(const Context&)>& read_one) {
  // What the platform wrote before the stop comes without a pause on a local connection; a silence
  // this long means it has all been read.
  constexpr std::chrono::milliseconds kSilence{200};
  constexpr std::chrono::seconds kMostReading{5};
  const std::size_t before = line.taken();
  const Context reading = Context::background().with_timeout(kMostReading);
  while (!reading.done() && read_one(reading.with_timeout(kSilence))) {
  }
  const std::size_t read = line.taken() - before;
  if (read > 0) {
    log.info("messages sent before the stop read and kept for the next start",
             {{"channel", what}, {"count", static_cast<int64_t>(read)}});
  }
}

}  // namespace zuvo::gateway
