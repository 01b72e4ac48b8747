// Bounds for tests that wait for background threads or programs, sized for a machine busy with
// other work. None is a timing check: kWait and kProgramWait only bound a wait that must succeed,
// kSettle is waited out only to show that something does NOT happen (long enough for a fake-clock
// sleeper, which looks every 50 ms, to notice a clock change).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zuvo::testing {

inline constexpr std::chrono::milliseconds kWait{30000};
inline constexpr std::chrono::milliseconds kSettle{300};
// The time limit given to a real outside program (ffmpeg, tesseract) that must finish: on a loaded
// machine one run can take many times its usual few seconds.
inline constexpr std::chrono::milliseconds kProgramWait{120000};

// Polls `done` until it holds (true) or `limit` passes (false).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Runs `attempt` under a time limit that starts at `first` and doubles (up to 20 s) until
// `reached` holds for its result, and gives the last result. For tests of what a time limit does
// to a child process: the child must reach the point the test looks at before the limit strikes,
// and on a loaded machine it may not even have started within a short one.
template <typename Attempt, typename Reached>
auto with_growing_limit(const Attempt& attempt, const Reached& reached,
                        std::chrono::milliseconds first = std::chrono::milliseconds(300)) {
  auto result = attempt(first);
  for (auto limit = first * 2; !reached(result) && limit <= std::chrono::seconds(20); limit *= 2) {
    result = attempt(limit);
  }
  return result;
}

}  // namespace zuvo::testing
