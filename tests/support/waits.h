// Bounds for tests that wait for background threads. Neither is a timing check: kWait only bounds
// a wait that must succeed, kSettle is waited out only to show that something does NOT happen (long
// enough for a fake-clock sleeper, which looks every 50 ms, to notice a clock change).
#pragma once

#include <chrono>

namespace zuvo::testing {

inline constexpr std::chrono::milliseconds kWait{5000};
inline constexpr std::chrono::milliseconds kSettle{300};

}  // namespace zuvo::testing
