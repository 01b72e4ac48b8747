// Clock: the source of wall-clock time for everything that schedules, expires or stamps.
//
// Components take a Clock& so tests drive time with FakeClock instead of waiting. Time is
// std::chrono::system_clock::time_point (nanosecond resolution); Time{} (the epoch) stands for
// "never set" and is written as Go's zero time "0001-01-01T00:00:00Z" by the time formatters.
// Both implementations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/context.h"

namespace zuvo {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline bool is_zero(Time t) { return t == Time{}; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Sleeps until `d` of this clock's time has passed or `ctx` ends; ok() after a full sleep.
  virtual Status sleep_for(const Context& ctx, Duration d) = 0;
  // Sleeps until this clock reads `t` or `ctx` ends; ok() once `t` is reached.
  virtual Status sleep_until(const Context& ctx, Time t) { return sleep_for(ctx, t - now()); }
};

// The process's real clock.
class RealClock final : public Clock {
 public:
  Time now() const override { return std::chrono::system_clock::now(); }
  Status sleep_for(const Context& ctx, Duration d) override { return ctx.sleep_for(d); }
};

// The shared real clock instance.
Clock& real_clock();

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
