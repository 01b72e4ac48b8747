// Time as text, with the exact behaviour of the forms the system shows and stores: Go-style
// durations ("1h2m3s"), Go reference layouts, RFC 3339 time stamps, and the local calendar. All
// functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo {

// ---- durations -------------------------------------------------------------------------------

// "1h2m3s", "5m0s", "300ms", "1.5s", "0s", "-2m0s" (Go's Duration.String).
std::string format_duration(Duration d);
// Go's ParseDuration: decimal numbers with units ns, us (or µs/μs), ms, s, m, h, optionally signed
// ("1h30m", "1.5h", "-2s", "0"). A bare number other than 0 is an error:
// `time: missing unit in duration "5"`; an unknown unit reads
// `time: unknown unit "x" in duration "5x"`; other errors, overflow included, read
// `time: invalid duration "x"`. Quoted as Go's time package does: non-ASCII and control bytes
// as \xNN.
Result<Duration> parse_duration(std::string_view s);

// ---- time stamps -----------------------------------------------------------------------------

// Formats with a Go reference layout ("2006-01-02T15:04:05Z07:00", "2006-01-02 15:04",
// "20060102-150405", "Jan 2", "Mon", ...). Supported elements: 2006 06 01 1 Jan January 02 2 _2
// 15 03 3 04 4 05 5 PM pm Mon Monday MST Z07:00 Z0700 -07:00 -0700 -07 and fractions .000 .999
// (any count of 0s or 9s, also after ','). Uses local time unless `utc` is true. Time{} is
// formatted as Go's zero time, 0001-01-01 00:00:00 UTC.
std::string format_time(Time t, std::string_view layout, bool utc = false);
// RFC 3339 with nanoseconds, trailing zeros dropped, local offset ("Z" at offset 0).
std::string format_rfc3339_nano(Time t);
// RFC 3339 to the second, local offset.
std::string format_rfc3339(Time t);
// Parses RFC 3339 with or without a fraction (up to 9 digits; more are truncated, as in Go),
// "Z"/"z" or "±hh:mm"; errors read as Go's time.Parse(time.RFC3339, s) does. Go's zero time
// ("0001-01-01T00:00:00Z", in any offset) gives Time{}; other instants that Time cannot hold
// (before 1677-09-21 or after 2262-04-11) are an error. The offset is not kept.
Result<Time> parse_rfc3339(std::string_view s);
// Local calendar helpers (the machine's time zone, as the schedules and day counts use).
struct LocalDate {
  int year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  bool operator==(const LocalDate&) const = default;
  auto operator<=>(const LocalDate&) const = default;
};
LocalDate local_date(Time t);
// Local midnight starting the day that contains `t`.
Time local_midnight(Time t);
// The local time of day: hour 0..23, minute 0..59, second 0..59; weekday 0 = Sunday.
struct LocalClock {
  int hour, minute, second, weekday;
};
LocalClock local_clock(Time t);
// The instant of local date y-m-d hh:mm:ss (normalised as mktime does: day 32 is next month).
Time make_local_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace zuvo
