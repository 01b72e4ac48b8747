// DelayTimer: runs a task once, a fixed delay after the latest reset(), on the Clock's time.
//
// A burst of reset() calls postpones the one pending run: the task runs once, `delay` after the last
// call of the burst (a debounced save writes once per burst). With a ceiling, a burst that never
// pauses still runs the task at most `ceiling` after the burst's first reset(), and the next reset()
// starts a new burst (a save of a record that keeps changing is not put off for ever). The task runs
// on the timer's own
// thread, started at the first reset(). Thread-safe; the task runs without the timer's lock held,
// so it may call reset() itself. stop() (also run by the destructor) waits for a running task: never
// call it from the task, nor while holding a lock the task takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "base/task_group.h"

namespace zuvo {

class DelayTimer {
 public:
  // `ceiling` zero: no ceiling, a burst runs the task only once it pauses for `delay`.
  DelayTimer(Clock& clock, Duration delay, std::function<void()> task, std::string name, Logger& log,
             Duration ceiling = Duration::zero());
  ~DelayTimer();
  DelayTimer(const DelayTimer&) = delete;
  DelayTimer& operator=(const DelayTimer&) = delete;

  // Arms the timer, or moves its pending run to `delay` from now (never past the burst's ceiling).
  // Nothing after stop().
  void reset();
  // Drops the pending run, if any; a task already running finishes.
  void cancel();
  // Drops the pending run and ends the timer's thread, waiting for a running task. Idempotent.
  void stop();
  // True while a run is pending.
  bool is_armed() const;

 private:
  void run(const Context& ctx);

  Clock& clock_;
  const Duration delay_;
  const Duration ceiling_;
  const std::function<void()> task_;
  const std::string name_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool armed_ = false;    // guarded by mu_: a run is pending
  Time due_{};            // guarded by mu_: when the pending run is due
  Time latest_{};         // guarded by mu_: with a ceiling, the latest due time of the pending burst
  bool started_ = false;  // guarded by mu_: the thread was spawned
  bool stopped_ = false;  // guarded by mu_

  TaskGroup thread_;
};

}  // namespace zuvo
