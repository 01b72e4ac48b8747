/*
 * Keeps a simulated time that only set() and advance() change, and parks sleeping threads until it
 * reaches their wake time or their context ends. One mutex guards the time, the sleeper count and
 * the wake times, so the wait_for_* helpers see them in step.
 */
#include "support/fake_clock.h"

namespace zuvo {

FakeClock::FakeClock(Time start) : now_(start) {}

FakeClock::FakeClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours{10}) {}

Time FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Status FakeClock::sleep_for(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  // The wake time is computed under the lock that sleep_locked keeps, so no advance() can slip in
  // between.
  return sleep_locked(lock, ctx, now_ + std::chrono::duration_cast<Time::duration>(d));
}

Status FakeClock::sleep_until(const Context& ctx, Time t) {
  std::unique_lock lock(mu_);
  return sleep_locked(lock, ctx, t);
}

Status FakeClock::sleep_locked(std::unique_lock<std::mutex>& lock, const Context& ctx, Time wake) {
  ++sleepers_;
  const auto wake_entry = wakes_.insert(wake);
  cv_.notify_all();
  std::stop_token token = ctx.stop_token();
  while (now_ < wake && !ctx.done()) {
    // Poll the context's deadline now and then: it runs on real time.
    cv_.wait_for(lock, token, std::chrono::milliseconds(50), [] { return false; });
  }
  --sleepers_;
  // Erasing by iterator removes one entry, leaving other sleepers with an equal wake time listed.
  wakes_.erase(wake_entry);
  cv_.notify_all();
  if (now_ >= wake) return {};
  return ctx.check();
}

void FakeClock::set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
  cv_.notify_all();
}

bool FakeClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

bool FakeClock::wait_for_settled(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // A sleeper whose time has come stays in wakes_ until it really runs, which keeps this false
  // meanwhile.
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n && (wakes_.empty() || *wakes_.begin() > now_); });
}

}  // namespace zuvo
