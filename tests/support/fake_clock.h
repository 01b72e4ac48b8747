// FakeClock: a Clock for tests that moves only when told, so schedules, debounced saves, time-outs
// and decay are tested without real waiting. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace zuvo {

// A clock that moves only when told. Sleepers wake when advance()/set() passes their wake time,
// or when their context ends.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);
  FakeClock();  // 2026-01-15T10:00:00Z, a weekday in the middle of a month

  Time now() const override;
  Status sleep_for(const Context& ctx, Duration d) override;
  // Wakes at the absolute time `t`, even when the clock moves between the caller's now() and the
  // start of the sleep.
  Status sleep_until(const Context& ctx, Time t) override;

  void set(Time t);
  void advance(Duration d);
  // Blocks (really) until at least `n` threads sleep on this clock or `timeout` passes.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout) const;
  // Blocks (really) until at least `n` threads sleep on this clock and every sleeper waits for a
  // time still ahead, or `timeout` passes. After advance() this tells that the sleepers it woke
  // have done their work and parked again.
  bool wait_for_settled(int n, std::chrono::milliseconds timeout) const;

 private:
  Status sleep_locked(std::unique_lock<std::mutex>& lock, const Context& ctx, Time wake);

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Time now_;        // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
  std::multiset<Time> wakes_;  // guarded by mu_: the wake times of the current sleepers
};

}  // namespace zuvo
