// Durations, time stamps and the local calendar with the exact behaviour of Go's time package
// (see time_text.h).
//
// Sources of truth, per group:
// - durations: Go's time.Duration.String and time.ParseDuration, including the error texts and
//   their quoting. The time package quotes with its own small quote(), not strconv.Quote: bytes
//   below ' ' and every non-ASCII byte are written as \xNN ("5µ" → "5\xc2\xb5"). time_quote()
//   reproduces that, so the errors read exactly as Go prints them.
// - time stamps: Go's Time.Format layout elements (all of them, not only those listed in text.h)
//   and, for parse_rfc3339, Go's time.Parse(time.RFC3339, s) including its leniencies (a 1-digit
//   hour, ',' before the fraction, more than 9 fraction digits truncated to nanoseconds, offsets
//   up to ±24:60) and its error texts. Deliberate extensions over Go: a lower-case 't' and 'z' are
//   accepted, as RFC 3339 section 5.6 allows. Instants outside what Time holds (int64 nanoseconds
//   around 1970: 1677-09-21 to 2262-04-11) are an error, except Go's zero time, which is Time{}.
//   Consequence of that mapping: 1970-01-01T00:00:00Z also parses to Time{} and is shown as
//   0001-01-01T00:00:00Z.
// - the local calendar helpers use localtime_r/mktime (tm_isdst = -1), so they follow TZ; after
//   changing TZ in the environment call tzset(). They treat Time{} as the plain epoch instant;
//   callers check is_zero() first.
#include "base/time_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iterator>

#include "base/unicode_text.h"

namespace zuvo {
// The helpers have a namespace of their own: in a unity build this file shares a translation unit
// with others, whose anonymous namespaces would otherwise be the same as this one.
namespace time_text_impl {
namespace {

constexpr char kTimeLowerHex[] = "0123456789abcdef";

// ---- Go's time-package quote ------------------------------------------------------------------

std::string time_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80) {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Every byte of the character (one for invalid bytes and controls) as \xNN.
    const std::size_t width = decode_rune(s, i).size;
    for (std::size_t j = 0; j < width; ++j) {
      const auto c = static_cast<unsigned char>(s[i + j]);
      out += "\\x";
      out.push_back(kTimeLowerHex[c >> 4]);
      out.push_back(kTimeLowerHex[c & 0xF]);
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// ---- durations --------------------------------------------------------------------------------

// Writes the fraction of v/10^prec (".25", trailing zeros and a lone '.' omitted) just before
// buf[w]; returns the new start and v/10^prec.
std::size_t fmt_frac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmt_int(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// ---- calendar ---------------------------------------------------------------------------------

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z (Go's zero time) to the Unix epoch.
constexpr std::int64_t kGoZeroUnix = -62'135'596'800;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int days_in(int month, int year) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Seconds and nanoseconds (0..999999999) since the epoch, floored.
void split_time(Time t, std::int64_t& secs, std::int64_t& nsec) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = floor_div(ns, kNanosPerSecond);
  // From the remainder, not ns - secs * 10^9: for the earliest times that product is below the
  // smallest 64-bit integer.
  nsec = ns % kNanosPerSecond;
  if (nsec < 0) nsec += kNanosPerSecond;
}

// A time broken down in the zone it is shown in.
struct Parts {
  int year = 1, month = 1, day = 1, yday = 1, weekday = 1;  // Go's zero time is a Monday
  int hour = 0, minute = 0, second = 0;
  int nsec = 0;
  long offset = 0;  // seconds east of UTC
  std::string zone = "UTC";
};

Parts break_down(Time t, bool utc) {
  Parts p;
  if (is_zero(t)) return p;  // Go's zero time, 0001-01-01T00:00:00Z, in any zone
  std::int64_t secs = 0, nsec = 0;
  split_time(t, secs, nsec);
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  bool local = false;
  if (!utc && localtime_r(&tt, &tm) != nullptr) {
    local = true;
  } else {
    gmtime_r(&tt, &tm);
  }
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.yday = tm.tm_yday + 1;
  p.weekday = tm.tm_wday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  p.nsec = static_cast<int>(nsec);
  if (local) {
    p.offset = tm.tm_gmtoff;
    p.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  }
  return p;
}

// Go's appendInt: x zero-padded to `width` digits, '-' first when negative.
void append_int(std::string& out, long long x, int width) {
  unsigned long long u = static_cast<unsigned long long>(x);
  if (x < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int pad = width - n; pad > 0; --pad) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// ---- Go layout elements -----------------------------------------------------------------------

enum class Std {
  kNone,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  kISO8601TZ,              // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ... (also after ',')
  kFracSecond9,            // ".9", ".99", ...
};

struct Chunk {
  std::size_t prefix = 0;  // literal text before the element
  Std std = Std::kNone;
  std::size_t end = 0;     // index just past the element
  int digits = 0;          // fraction digits
  char separator = '.';    // fraction separator
};

bool starts_lower(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool digit_at(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's nextStdChunk: the first layout element of `layout`, with the literal text before it.
Chunk next_chunk(std::string_view layout) {
  const auto at = [&](std::size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  const auto found = [](std::size_t i, Std std, std::size_t len) { return Chunk{i, std, i + len}; };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return found(i, Std::kLongMonth, 7);
          if (!starts_lower(layout, i + 3)) return found(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return found(i, Std::kLongWeekDay, 6);
          if (!starts_lower(layout, i + 3)) return found(i, Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return found(i, Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          constexpr std::array<Std, 6> k0x = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                              Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return found(i, k0x[static_cast<std::size_t>(layout[i + 1] - '1')], 2);
        }
        if (at(i, "002")) return found(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return found(i, Std::kHour, 2);
        return found(i, Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return found(i, Std::kLongYear, 4);
        return found(i, Std::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal '_' followed by the year.
          if (at(i + 1, "2006")) return found(i + 1, Std::kLongYear, 4);
          return found(i, Std::kUnderDay, 2);
        }
        if (at(i, "__2")) return found(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return found(i, Std::kHour12, 1);
      case '4':
        return found(i, Std::kMinute, 1);
      case '5':
        return found(i, Std::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return found(i, Std::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, Std::kpm, 2);
        break;
      case '-':
        if (at(i, "-070000")) return found(i, Std::kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return found(i, Std::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return found(i, Std::kNumTZ, 5);
        if (at(i, "-07:00")) return found(i, Std::kNumColonTZ, 6);
        if (at(i, "-07")) return found(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(i, Std::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return found(i, Std::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return found(i, Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return found(i, Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return found(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fraction when the run of digits ends here.
          if (!digit_at(layout, j)) {
            Chunk c = found(i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout.size(), Std::kNone, layout.size()};
}

// Go's appendNano.
void append_fraction(std::string& out, int nsec, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  if (trim && (c.digits == 0 || nsec == 0)) return;
  const std::size_t start = out.size();
  out.push_back(c.separator);
  append_int(out, nsec, 9);
  if (c.digits < 9) out.resize(out.size() - 9 + static_cast<std::size_t>(c.digits));
  if (trim) {
    while (out.size() > start && out.back() == '0') out.pop_back();
    if (out.size() > start && out.back() == c.separator) out.pop_back();
  }
}

void append_zone(std::string& out, Std std, long offset) {
  const bool iso = std == Std::kISO8601TZ || std == Std::kISO8601ColonTZ || std == Std::kISO8601SecondsTZ ||
                   std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonSecondsTZ;
  if (offset == 0 && iso) {
    out.push_back('Z');
    return;
  }
  long zone = offset / 60;  // minutes
  long abs_offset = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out.push_back('+');
  }
  append_int(out, zone / 60, 2);
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ || std == Std::kISO8601ColonSecondsTZ ||
      std == Std::kNumColonSecondsTZ) {
    out.push_back(':');
  }
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) append_int(out, zone % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz || std == Std::kNumColonSecondsTZ ||
      std == Std::kISO8601ColonSecondsTZ) {
    if (std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) out.push_back(':');
    append_int(out, abs_offset % 60, 2);
  }
}

// ---- RFC 3339 parsing -------------------------------------------------------------------------

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// Go's getnum: one or two digits (exactly two when `fixed`).
bool get_num(std::string_view& s, bool fixed, int& out) {
  if (!digit_at(s, 0)) return false;
  if (!digit_at(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace
}  // namespace time_text_impl

// ---- durations --------------------------------------------------------------------------------

std::string format_duration(Duration d) {
  using namespace time_text_impl;
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t count = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(count);
  const bool neg = count < 0;
  if (neg) u = 0 - u;

  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    // Below a second: smaller units, like "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmt_frac(buf, w, u, prec);
    w = fmt_int(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmt_frac(buf, w, u, 9);
    // u is now whole seconds.
    w = fmt_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmt_int(buf, w, u % 60);
      u /= 60;
      // Stop at hours: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = fmt_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> parse_duration(std::string_view s) {
  using namespace time_text_impl;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const std::string_view orig = s;
  const auto invalid = [&] { return fail("time: invalid duration " + time_quote(orig), Errc::kInvalidArgument); };
  std::uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0" needs no unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;  // value = v + f/scale
    double scale = 1;
    // The next character must be [0-9.].
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // [0-9]*
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // (\.[0-9]*)?  Fraction digits past 63 bits are ignored, not an error.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s" or "-.s"

    // The unit: everything up to the next [0-9.].
    i = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '.' || (s[i] >= '0' && s[i] <= '9')) break;
    }
    if (i == 0) return fail("time: missing unit in duration " + time_quote(orig), Errc::kInvalidArgument);
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00B5s" || u == "\u03BCs") {
      unit = 1'000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = 1'000'000'000;
    } else if (u == "m") {
      unit = 60'000'000'000;
    } else if (u == "h") {
      unit = 3'600'000'000'000;
    } else {
      return fail("time: unknown unit " + time_quote(u) + " in duration " + time_quote(orig), Errc::kInvalidArgument);
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours nanosecond-accurate (exactly Go's arithmetic).
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration{static_cast<std::int64_t>(0 - d)};
  if (d > kLimit - 1) return invalid();
  return Duration{static_cast<std::int64_t>(d)};
}

// ---- time stamps ------------------------------------------------------------------------------

std::string format_time(Time t, std::string_view layout, bool utc) {
  using namespace time_text_impl;
  const Parts p = break_down(t, utc);
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk c = next_chunk(layout);
    out.append(layout.substr(0, c.prefix));
    if (c.std == Std::kNone) break;
    switch (c.std) {
      case Std::kYear:
        append_int(out, (p.year < 0 ? -p.year : p.year) % 100, 2);
        break;
      case Std::kLongYear:
        append_int(out, p.year, 4);
        break;
      case Std::kMonth:
        out.append(kLongMonths[static_cast<std::size_t>(p.month - 1)].substr(0, 3));
        break;
      case Std::kLongMonth:
        out.append(kLongMonths[static_cast<std::size_t>(p.month - 1)]);
        break;
      case Std::kNumMonth:
        append_int(out, p.month, 0);
        break;
      case Std::kZeroMonth:
        append_int(out, p.month, 2);
        break;
      case Std::kWeekDay:
        out.append(kLongDays[static_cast<std::size_t>(p.weekday)].substr(0, 3));
        break;
      case Std::kLongWeekDay:
        out.append(kLongDays[static_cast<std::size_t>(p.weekday)]);
        break;
      case Std::kDay:
        append_int(out, p.day, 0);
        break;
      case Std::kUnderDay:
        if (p.day < 10) out.push_back(' ');
        append_int(out, p.day, 0);
        break;
      case Std::kZeroDay:
        append_int(out, p.day, 2);
        break;
      case Std::kUnderYearDay:
        if (p.yday < 100) out.append(p.yday < 10 ? "  " : " ");
        append_int(out, p.yday, 0);
        break;
      case Std::kZeroYearDay:
        append_int(out, p.yday, 3);
        break;
      case Std::kHour:
        append_int(out, p.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Noon is 12PM, midnight is 12AM.
        const int hr = p.hour % 12 == 0 ? 12 : p.hour % 12;
        append_int(out, hr, c.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute:
        append_int(out, p.minute, 0);
        break;
      case Std::kZeroMinute:
        append_int(out, p.minute, 2);
        break;
      case Std::kSecond:
        append_int(out, p.second, 0);
        break;
      case Std::kZeroSecond:
        append_int(out, p.second, 2);
        break;
      case Std::kPM:
        out.append(p.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        out.append(p.hour >= 12 ? "pm" : "am");
        break;
      case Std::kTZ:
        if (!p.zone.empty()) {
          out.append(p.zone);
        } else {
          // No zone name known: -0700 form.
          long zone = p.offset / 60;
          out.push_back(zone < 0 ? '-' : '+');
          if (zone < 0) zone = -zone;
          append_int(out, zone / 60, 2);
          append_int(out, zone % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        append_fraction(out, p.nsec, c);
        break;
      default:  // the numeric zones
        append_zone(out, c.std, p.offset);
        break;
    }
    layout.remove_prefix(c.end);
  }
  return out;
}

std::string format_rfc3339_nano(Time t) { return format_time(t, "2006-01-02T15:04:05.999999999Z07:00"); }

std::string format_rfc3339(Time t) { return format_time(t, time_text_impl::kRFC3339); }

Result<Time> parse_rfc3339(std::string_view s) {
  using namespace time_text_impl;
  std::string_view value = s;
  // "parsing time "v" as "2006-01-02T15:04:05Z07:00": cannot parse "rest" as "element"".
  const auto bad = [&](std::string_view element, std::string_view rest) {
    return fail("parsing time " + time_quote(s) + " as " + time_quote(kRFC3339) + ": cannot parse " +
                    time_quote(rest) + " as " + time_quote(element),
                Errc::kInvalidArgument);
  };
  const auto out_of_range = [&](std::string_view what) {
    return fail("parsing time " + time_quote(s) + ": " + std::string(what) + " out of range", Errc::kInvalidArgument);
  };
  // A literal separator; `alt` is an accepted lower-case variant (0 for none).
  const auto skip = [&](char want, char alt) {
    if (value.empty() || (value[0] != want && (alt == 0 || value[0] != alt))) return false;
    value.remove_prefix(1);
    return true;
  };

  // 2006: four characters, the first a digit, all digits.
  if (value.size() < 4 || !digit_at(value, 0)) return bad("2006", value);
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!digit_at(value, i)) return bad("2006", value);
    year = year * 10 + (value[i] - '0');
  }
  value.remove_prefix(4);
  if (!skip('-', 0)) return bad("-", value);
  int month = 0;
  if (std::string_view hold = value; !get_num(value, true, month)) return bad("01", hold);
  if (month < 1 || month > 12) return out_of_range("month");
  if (!skip('-', 0)) return bad("-", value);
  int day = 0;
  if (std::string_view hold = value; !get_num(value, true, day)) return bad("02", hold);
  if (!skip('T', 't')) return bad("T", value);
  int hour = 0;
  if (std::string_view hold = value; !get_num(value, false, hour)) return bad("15", hold);
  if (hour >= 24) return out_of_range("hour");
  if (!skip(':', 0)) return bad(":", value);
  int minute = 0;
  if (std::string_view hold = value; !get_num(value, true, minute)) return bad("04", hold);
  if (minute >= 60) return out_of_range("minute");
  if (!skip(':', 0)) return bad(":", value);
  int second = 0;
  if (std::string_view hold = value; !get_num(value, true, second)) return bad("05", hold);
  if (second >= 60) return out_of_range("second");
  // The fraction: '.' or ',' and a run of digits; beyond nine digits truncated.
  std::int64_t nsec = 0;
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && digit_at(value, 1)) {
    std::size_t n = 1;
    while (digit_at(value, n)) ++n;
    for (std::size_t i = 1; i < 10; ++i) nsec = nsec * 10 + (i < n ? value[i] - '0' : 0);
    value.remove_prefix(n);
  }
  // Z07:00
  long offset = 0;
  if (!value.empty() && (value[0] == 'Z' || value[0] == 'z')) {
    value.remove_prefix(1);
  } else {
    const std::string_view hold = value;
    if (value.size() < 6 || value[3] != ':') return bad("Z07:00", hold);
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    const char sign = value[0];
    value.remove_prefix(6);
    int oh = 0, om = 0;
    bool ok = get_num(hh, true, oh) && get_num(mm, true, om);
    // Go checks the ranges before the syntax, with '>' as some write 24:00 or 60 minutes.
    if (oh > 24) return out_of_range("time zone offset hour");
    if (om > 60) return out_of_range("time zone offset minute");
    if (sign != '+' && sign != '-') ok = false;
    if (!ok) return bad("Z07:00", hold);
    offset = (oh * 60L + om) * 60L;
    if (sign == '-') offset = -offset;
  }
  if (!value.empty()) {
    return fail("parsing time " + time_quote(s) + ": extra text: " + time_quote(value), Errc::kInvalidArgument);
  }
  if (day < 1 || day > days_in(month, year)) return out_of_range("day");

  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86'400 +
                            hour * 3'600 + minute * 60 + second - offset;
  if (secs == kGoZeroUnix && nsec == 0) return Time{};
  // secs * 10^9 + nsec without overflowing on the way (the earliest instant has secs * 10^9 out
  // of range and a positive nsec that brings it back).
  const bool negative = secs < 0;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(negative ? secs + 1 : secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, negative ? nsec - kNanosPerSecond : nsec, &ns)) {
    return fail("parsing time " + time_quote(s) + ": out of the supported range 1677-09-21..2262-04-11",
                Errc::kInvalidArgument);
  }
  return Time{std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds{ns})};
}

LocalDate local_date(Time t) {
  using namespace time_text_impl;
  std::int64_t secs = 0, nsec = 0;
  split_time(t, secs, nsec);
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

Time local_midnight(Time t) {
  using namespace time_text_impl;
  std::int64_t secs = 0, nsec = 0;
  split_time(t, secs, nsec);
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

LocalClock local_clock(Time t) {
  using namespace time_text_impl;
  std::int64_t secs = 0, nsec = 0;
  split_time(t, secs, nsec);
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

Time make_local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace zuvo
