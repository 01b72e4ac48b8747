// Clock: the source of wall-clock time for everything that schedules, expires or stamps.
//
// Components take a Clock& so tests drive time with a fake clock (tests/support/fake_clock.h)
// instead of waiting. Time is
// std::chrono::system_clock::time_point (nanosecond resolution); Time{} (the epoch) stands for
// "never set" and is written as Go's zero time "0001-01-01T00:00:00Z" by the time formatters.
// Both implementations are thread-safe.
#pragma once

#include <chrono>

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

}  // namespace zuvo
