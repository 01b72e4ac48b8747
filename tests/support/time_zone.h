// Pins the process's local time zone for a scope: sets TZ and calls tzset(), and on destruction restores the
// previous TZ (or its absence). TZ is process-wide, so only one test thread should hold one at a time.
#pragma once

#include <optional>
#include <string>

namespace zuvo::testing {

class ScopedTimeZone {
 public:
  // `tz` is any TZ value: a POSIX form such as "CST-8" needs no tzdata, a name such as "Asia/Shanghai" does.
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace zuvo::testing
