#include "memory/store/db_time.h"

#include <array>
#include <cctype>
#include <vector>

#include "base/text.h"

namespace zuvo::memory {
namespace {

constexpr std::string_view kDbTimeLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
constexpr std::string_view kZeroDate = "0001-01-01";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// "2006-01-02"
bool is_date(std::string_view s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(s.substr(0, 4)) &&
         all_digits(s.substr(5, 2)) && all_digits(s.substr(8, 2));
}

Error unreadable(std::string_view text) {
  return Error(fmt::format("parsing time {}: not a database time", go_quote(text)), Errc::kCorrupt);
}

// Zero-time texts map to Time{} without going through the calendar (year 1 is outside the clock's
// range).
bool is_zero_text(std::string_view date, std::string_view clock) {
  return date == kZeroDate && (clock.empty() || clock == "00:00:00" || clock == "00:00");
}

constexpr int kNotAscii = -1;

// The blank-separated fields of `s` as fields() splits them, the first four kept in `out`: how
// many there are, or kNotAscii for a text that is not plain ASCII (every stored time is). No
// allocation: rows are read by the thousand.
int ascii_fields(std::string_view s, std::array<std::string_view, 4>& out) {
  int n = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    const bool end = i == s.size();
    if (!end && static_cast<unsigned char>(s[i]) >= 0x80) return kNotAscii;
    const bool blank = end || s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r');
    if (blank && start != std::string_view::npos) {
      if (n < static_cast<int>(out.size())) out[static_cast<std::size_t>(n)] = s.substr(start, i - start);
      ++n;
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
  }
  return n;
}

// The stored form: date, time, numeric offset, zone abbreviation.
Result<Time> parse_stored(const std::array<std::string_view, 4>& parts, std::string_view text) {
  if (!is_date(parts[0])) return fail(unreadable(text));
  if (is_zero_text(parts[0], parts[1])) return Time{};
  const std::string_view off = parts[2];
  if (off.size() != 5 || (off[0] != '+' && off[0] != '-') || !all_digits(off.substr(1))) return fail(unreadable(text));
  // "dateTclock±hh:mm", built on the stack when it fits (every time this program writes does).
  const std::string_view pieces[] = {parts[0], "T", parts[1], off.substr(0, 3), ":", off.substr(3, 2)};
  std::array<char, 64> buffer{};
  std::string long_text;
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  char* out = buffer.data();
  if (size > buffer.size()) {
    long_text.resize(size);
    out = long_text.data();
  }
  std::size_t at = 0;
  for (std::string_view piece : pieces) at += piece.copy(out + at, piece.size());
  auto t = parse_rfc3339(std::string_view(out, size));
  if (!t) return fail(unreadable(text));
  return *t;
}

// How many blank-separated fields `s` has, the first four in `ascii` when `s` is plain ASCII;
// other texts are split by fields() into `other`.
std::size_t split_fields(std::string_view s, std::array<std::string_view, 4>& ascii, std::vector<std::string>& other) {
  if (const int n = ascii_fields(s, ascii); n != kNotAscii) return static_cast<std::size_t>(n);
  other = fields(s);
  for (std::size_t i = 0; i < ascii.size() && i < other.size(); ++i) ascii[i] = other[i];
  return other.size();
}

// ISO 8601: date alone; date, blank or "T", "hh:mm"; date, blank or "T", "hh:mm:ss[.frac]" with
// an optional "±hh:mm". A final "Z" is dropped and means UTC, as does a missing offset.
Result<Time> parse_iso(std::string_view text) {
  std::string_view s = text;
  const bool utc_suffix = !s.empty() && s.back() == 'Z';
  if (utc_suffix) s.remove_suffix(1);
  if (s.size() < 10 || !is_date(s.substr(0, 10))) return fail(unreadable(text));
  std::string_view date = s.substr(0, 10);
  std::string_view rest = s.substr(10);
  if (rest.empty()) {
    if (date == kZeroDate) return Time{};
    auto t = parse_rfc3339(std::string(date) + "T00:00:00Z");
    if (!t) return fail(unreadable(text));
    return *t;
  }
  if (rest[0] != ' ' && rest[0] != 'T') return fail(unreadable(text));
  rest.remove_prefix(1);
  // Split the clock from the offset.
  std::string_view zone;
  if (auto sign = rest.find_first_of("+-"); sign != std::string_view::npos) {
    zone = rest.substr(sign);
    rest = rest.substr(0, sign);
  }
  if (utc_suffix && !zone.empty()) return fail(unreadable(text));
  std::string clock(rest);
  if (clock.size() == 5) {  // hours and minutes only, never with an offset
    if (!zone.empty()) return fail(unreadable(text));
    clock += ":00";
  }
  if (is_zero_text(date, clock) && (zone.empty() || zone == "+00:00")) return Time{};
  std::string rfc = std::string(date) + "T" + clock + (zone.empty() ? std::string("Z") : std::string(zone));
  auto t = parse_rfc3339(rfc);
  if (!t) return fail(unreadable(text));
  return *t;
}

}  // namespace

std::string format_db_time(Time t) {
  if (is_zero(t)) return "0001-01-01 00:00:00 +0000 UTC";
  return format_time(t, kDbTimeLayout);
}

Result<Time> parse_db_time(std::string_view text) {
  std::string_view s = text;
  if (auto m = s.find(" m="); m != std::string_view::npos) s = s.substr(0, m);
  std::array<std::string_view, 4> parts;
  std::vector<std::string> owned;
  if (split_fields(s, parts, owned) == 4) return parse_stored(parts, text);
  return parse_iso(s);
}

Time parse_db_time_lenient(std::string_view text) {
  if (text.empty() || text == kZeroDate) return Time{};
  // The stored form.
  std::string_view s = text;
  if (auto m = s.find(" m="); m != std::string_view::npos) s = s.substr(0, m);
  std::array<std::string_view, 4> parts;
  std::vector<std::string> owned;
  if (split_fields(s, parts, owned) == 4) {
    auto t = parse_stored(parts, text);
    return t ? *t : Time{};
  }
  // RFC 3339.
  if (auto t = parse_rfc3339(text)) return *t;
  // Date, blank, hours:minutes:seconds, read as UTC.
  if (text.size() >= 19 && is_date(text.substr(0, 10)) && text[10] == ' ' &&
      text.find_first_of("+-Z", 11) == std::string_view::npos) {
    if (auto t = parse_rfc3339(std::string(text.substr(0, 10)) + "T" + std::string(text.substr(11)) + "Z")) return *t;
  }
  return Time{};
}

}  // namespace zuvo::memory
