// Bounds for tests that wait for background threads. Neither is a timing check: kWait only bounds
// a wait that must succeed, kSettle is waited out only to show that something does NOT happen (long
// enough for a fake-clock sleeper, which looks every 50 ms, to notice a clock change).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zuvo::testing {

inline constexpr std::chrono::milliseconds kWait{5000};
inline constexpr std::chrono::milliseconds kSettle{300};

// Polls `done` until it holds (true) or `limit` passes (false).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace zuvo::testing
