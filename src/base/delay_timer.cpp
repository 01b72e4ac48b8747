/*
 * Callers and the timer's thread meet only in the fields under mu_: reset() sets the due time and
 * wakes run(), which sleeps with the lock released and then checks those fields again.
 */
#include "base/delay_timer.h"

#include <algorithm>

namespace zuvo {

DelayTimer::DelayTimer(Clock& clock, Duration delay, std::function<void()> task, std::string name, Logger& log,
                       Duration ceiling)
    : clock_(clock), delay_(delay), ceiling_(ceiling), task_(std::move(task)), name_(std::move(name)), thread_(Context::background(), log) {}

DelayTimer::~DelayTimer() { stop(); }

void DelayTimer::reset() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const Time now = clock_.now();
  // Only the first reset() of a burst fixes the ceiling. With a delay of 2 s and a ceiling of 5 s,
  // a reset at 4 s asks for 6 s and gets 5 s.
  if (!armed_) latest_ = now + std::chrono::duration_cast<Time::duration>(ceiling_);
  due_ = now + std::chrono::duration_cast<Time::duration>(delay_);
  if (ceiling_ > Duration::zero()) due_ = std::min(due_, latest_);
  armed_ = true;
  if (!started_) started_ = thread_.spawn(name_, [this](const Context& ctx) { run(ctx); });
  cv_.notify_all();
}

void DelayTimer::cancel() {
  std::lock_guard lock(mu_);
  armed_ = false;
  cv_.notify_all();
}

void DelayTimer::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    armed_ = false;
  }
  thread_.close(std::chrono::seconds(5));
}

bool DelayTimer::is_armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

void DelayTimer::run(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, ctx.stop_token(), [this] { return armed_; })) return;
    const Time due = due_;
    lock.unlock();
    if (!clock_.sleep_until(ctx, due)) return;
    lock.lock();
    // Cancelled meanwhile, or postponed by a later reset(): wait again.
    if (!armed_ || due_ > clock_.now()) continue;
    // Cleared before the task runs, so a reset() made during the task arms a new run that is not
    // wiped out afterwards.
    armed_ = false;
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace zuvo
