// Text helpers with the exact behaviour of the forms the system shows and stores: Go-style
// durations ("1h2m3s"), RFC 3339 time stamps, byte and character cuts, Unicode-aware trimming,
// splitting and case mapping, and %q quoting. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// ---- UTF-8 -----------------------------------------------------------------------------------

bool valid_utf8(std::string_view s);
// Replaces each invalid byte with one U+FFFD (as Go's encoding/json does).
std::string to_valid_utf8(std::string_view s);
// Decodes one code point at s[i]; invalid input gives {0xFFFD, 1}; i at or past the end gives
// {0xFFFD, 0}.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decode_rune(std::string_view s, std::size_t i);
void append_rune(std::string& out, char32_t r);
// Number of code points (each invalid byte counts as one).
std::size_t rune_count(std::string_view s);

// ---- cuts ------------------------------------------------------------------------------------

// The first n bytes (may split a character; the JSON writer repairs that).
std::string cut_bytes(std::string_view s, std::size_t n);
// s when it has at most n bytes, else its first n bytes followed by "...".
std::string truncate_bytes(std::string_view s, std::size_t n);
// The first n characters.
std::string cut_runes(std::string_view s, std::size_t n);
// s when it has at most n characters, else its first n characters followed by "...".
std::string truncate_runes(std::string_view s, std::size_t n);

// ---- Unicode-aware helpers (Go's strings package) --------------------------------------------

bool is_space(char32_t r);
std::string_view trim_space(std::string_view s);
// Splits around runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
// Go's strings.Split: n+1 parts for n separators; an empty separator splits into characters.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Go's strings.EqualFold: equal under simple Unicode case folding ("ſ" = "S", "ß" ≠ "SS").
bool equal_fold(std::string_view a, std::string_view b);
bool contains(std::string_view s, std::string_view sub);
// True when some substring of s is equal_fold to sub.
bool contains_fold(std::string_view s, std::string_view sub);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// True for CJK ideographs and the kana and hangul blocks; not for CJK punctuation (U+3000..U+303F)
// or fullwidth ASCII forms. The exact ranges are listed in text.cpp.
bool is_cjk(char32_t r);
bool has_cjk(std::string_view s);

// ---- quoting ---------------------------------------------------------------------------------

// Go's strconv.Quote (the %q verb): double-quoted, with \a \b \f \n \r \t \v \\ \" escapes,
// printable characters kept, other characters as \xNN, \uNNNN or \UNNNNNNNN.
std::string go_quote(std::string_view s);

}  // namespace zuvo
