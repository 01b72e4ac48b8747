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
  {
    std::lock_guard lock(kept_mu_);
    ++soon_;
  }
  // The reader waits here only while the line is a whole bound behind: the keeper writes on until
  // the line goes, so the wait ends.
  if (!unkept_.push(Context::background(), std::move(message))) {
    std::lock_guard lock(kept_mu_);
    --soon_;
  }
}

void HandoverLine::keep_soon() {
  // Ends once closed and empty: what was taken is kept, after the run's end too.
  while (auto message = unkept_.pop(Context::background())) {
    auto held = inbound_.keep_new(ctx_, std::move(*message));
    {
      std::lock_guard lock(kept_mu_);
      if (!held) {
        ++kept_.needless;
      } else if (held->written && !held->key.empty()) {
        ++kept_.written;
      } else {
        ++kept_.unwritten;
      }
    }
    kept_cv_.notify_all();
    if (held) (void)line_.try_push(std::move(*held));
  }
}

HandoverLine::Kept HandoverLine::wait_kept() {
  std::unique_lock lock(kept_mu_);
  const std::size_t taken = soon_;
  kept_cv_.wait(lock, [&] { return kept_.written + kept_.unwritten + kept_.needless >= taken; });
  return kept_;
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
  std::size_t lost = 0;
  // Ends once the line is closed and empty.
  while (auto held = line_.pop(Context::background())) {
    const bool on_disk = held->written && !held->key.empty();
    if (ctx_.done() || !inbound_.enter_kept(ctx_, std::move(*held))) ++(on_disk ? left : lost);
  }
  if (left > 0) log_.info("inbound messages kept for the next start: the run is stopping", {{"count", static_cast<int64_t>(left)}});
  if (lost > 0) {
    log_.error("inbound messages lost at the stop: the journal could not write them", {{"count", static_cast<int64_t>(lost)}});
  }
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
  // this long means it has all been read, on a busy machine too. A burst the platform wrote whole
  // (tens of thousands of messages) is read and written within the longest reading; what a platform
  // goes on writing beyond it is left unread.
  constexpr std::chrono::milliseconds kSilence{1000};
  constexpr std::chrono::seconds kMostReading{20};
  const HandoverLine::Kept before = line.wait_kept();
  const Context reading = Context::background().with_timeout(kMostReading);
  while (!reading.done() && read_one(reading.with_timeout(kSilence))) {
  }
  // Counted once on disk: the line is at most its bound behind the reader.
  const HandoverLine::Kept after = line.wait_kept();
  if (const std::size_t written = after.written - before.written; written > 0) {
    log.info("messages sent before the stop read and kept for the next start",
             {{"channel", what}, {"count", static_cast<int64_t>(written)}});
  }
  if (const std::size_t unwritten = after.unwritten - before.unwritten; unwritten > 0) {
    log.error("messages sent before the stop read but not kept: the journal could not write them",
              {{"channel", what}, {"count", static_cast<int64_t>(unwritten)}});
  }
}

}  // namespace zuvo::gateway
