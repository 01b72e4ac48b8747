// The signal watcher: the one thread that takes SIGINT, SIGTERM and SIGHUP. The first of them is
// logged ("received signal") and cancels the root context; the watcher then ends, so a second
// signal does nothing. The signals must be blocked in every thread before any thread starts
// (block_stop_signals on the main thread, first thing).
#pragma once

#include <thread>

#include "base/context.h"
#include "base/logger.h"

namespace zuvo::app {

// Blocks the stop signals in the calling thread; threads started afterwards inherit the mask.
void block_stop_signals();

class SignalWatcher {
 public:
  // Starts watching; `root` is cancelled on the first signal. `log` must outlive the watcher.
  SignalWatcher(Context root, Logger& log);
  // Stops watching (when no signal came) and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zuvo::app
