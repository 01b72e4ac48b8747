// LogLimiter: lets a warning that outside input can repeat quickly (a page sending broken frames,
// a refused upgrade) through at most once per interval. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace zuvo::gateway::webui {

class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::nanoseconds every) : every_(every.count()) {}

  // True when a record may be written now.
  bool allow() {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = last_.load();
    return now - last >= every_ && last_.compare_exchange_strong(last, now);
  }

 private:
  const int64_t every_;
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::min() / 2};
};

}  // namespace zuvo::gateway::webui
