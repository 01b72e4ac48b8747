// The bound on the tear-down of `zuvolant start`: every step of an orderly stop waits a bounded
// time, but destroying the components joins their threads, and a thread stuck in a system call
// (a device that never answers) would keep the process alive for ever. The watchdog ends the
// process when the tear-down has not finished in time. Used on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zuvo::app {

class ShutdownWatchdog {
 public:
  // Starts the clock: unless destroyed within `limit`, it writes a line to standard error and
  // ends the process with exit status 1.
  explicit ShutdownWatchdog(std::chrono::milliseconds limit);
  // The tear-down finished: the watchdog stands down.
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zuvo::app
