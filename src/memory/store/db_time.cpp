#include "memory/store/db_time.h"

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

// "+0700" / "-0700" to "+07:00"
bool offset_to_rfc3339(std::string_view off, std::string& out) {
  if (off.size() != 5 || (off[0] != '+' && off[0] != '-') || !all_digits(off.substr(1))) return false;
  out.append(off.substr(0, 3));
  out.push_back(':');
  out.append(off.substr(3, 2));
  return true;
}

Error unreadable(std::string_view text) {
  return Error(fmt::format("parsing time {}: not a database time", go_quote(text)), Errc::kCorrupt);
}

// Zero-time texts map to Time{} without going through the calendar (year 1 is outside the clock's
// range).
bool is_zero_text(std::string_view date, std::string_view clock) {
  return date == kZeroDate && (clock.empty() || clock == "00:00:00" || clock == "00:00");
}

// The stored form: date, time, numeric offset, zone abbreviation.
Result<Time> parse_stored(const std::vector<std::string>& parts, std::string_view text) {
  if (parts.size() != 4 || !is_date(parts[0])) return fail(unreadable(text));
  if (is_zero_text(parts[0], parts[1])) return Time{};
  std::string rfc = parts[0] + "T" + parts[1];
  if (!offset_to_rfc3339(parts[2], rfc)) return fail(unreadable(text));
  auto t = parse_rfc3339(rfc);
  if (!t) return fail(unreadable(text));
  return *t;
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
  std::vector<std::string> parts = fields(s);
  if (parts.size() == 4) return parse_stored(parts, text);
  return parse_iso(s);
}

Time parse_db_time_lenient(std::string_view text) {
  if (text.empty() || text == kZeroDate) return Time{};
  // The stored form.
  std::string_view s = text;
  if (auto m = s.find(" m="); m != std::string_view::npos) s = s.substr(0, m);
  if (std::vector<std::string> parts = fields(s); parts.size() == 4) {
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
