#include "app/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace zuvo::app {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// How often the watcher looks whether it should stop without a signal.
constexpr long kPollNanos = 100'000'000;

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(Context root, Logger& log)
    : thread_([root = std::move(root), &log](std::stop_token stop) {
        const sigset_t set = stop_signals();
        const timespec wait{0, kPollNanos};
        while (!stop.stop_requested() && !root.done()) {
          const int sig = sigtimedwait(&set, nullptr, &wait);
          if (sig < 0) continue;  // EAGAIN (time-out) or EINTR
          // The name as the system words it, in lower case: "interrupt", "terminated", "hangup".
          log.info("received signal", {{"signal", to_lower(::strsignal(sig))}});
          root.cancel();
          return;
        }
      }) {}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zuvo::app
