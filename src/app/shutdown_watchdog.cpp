/*
 * Runs a timer thread that the destructor stands down through a flag and that otherwise ends the
 * process.
 */
#include "app/shutdown_watchdog.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zuvo::app {

ShutdownWatchdog::ShutdownWatchdog(std::chrono::milliseconds limit) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    const std::string line = "[shutdown] tear-down still running after " + std::to_string(limit.count()) +
                             " ms; exiting now\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    // _Exit runs no destructors or exit handlers, which could wait on the stuck thread again.
    std::_Exit(1);
  });
}

ShutdownWatchdog::~ShutdownWatchdog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace zuvo::app
