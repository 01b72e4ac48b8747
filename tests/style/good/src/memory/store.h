#pragma once
#include <fmt/core.h>
// A store takes its clock and logger from its owner (no `Clock& clock = real_clock()` default).
class Clock;
class Logger;
class Store {
 public:
  Store(Clock& clock, Logger& log);
};
constexpr const char* kSaved = "saved {} records";
inline int count(int n) { return n; }  // fmt::format(kSaved, n) is checked at compile time
