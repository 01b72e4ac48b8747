/*
 * Gives HTTP messages their behaviour: a header list searched without regard to letter case, query
 * lookup on a request, ready-made responses, and the decoding and date routines these need. Query
 * lookup cuts the raw query at its separators first and decodes each piece afterwards, so an
 * escaped separator stays data. The response builders fill a fresh object and leave it either with
 * a complete body or with a producer. Dates go both ways through calendar arithmetic on whole
 * seconds. Apart from the header list's own edits, the functions keep no state between calls.
 */
#include "net/http_message.h"

#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::net {

namespace {

// Accepts both letter cases; -1 marks a character that is no hex digit, which the decoder uses to
// leave a malformed escape as it stands.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes one pass and never looks at its own output again, so "%2541" becomes "%41" and not "A".
// There is no failure result: a malformed escape is copied through literally, as in "100%" or
// "%zz".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the view: for "%41" at i = 0, index 2 is below the size 3, while
    // "%4" fails the test and its '%' is kept as text.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]);
      int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment then steps past the '%'.
        i += 2;
        continue;
      }
    }
    // Only a literal '+' turns into a space. An escaped one was already handled above, so in form
    // mode "a%2Bb+c" gives "a+b c".
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

// ---- Headers ---------------------------------------------------------------------------------

std::optional<std::string> Headers::get(std::string_view name) const {
  // With repeated names the earliest entry wins; the result is a copy, so it outlives later
  // changes to the list.
  for (const auto& [k, v] : entries_) {
    if (equal_fold(k, name)) return v;
  }
  return std::nullopt;
}

// Folds a missing header and one with an empty value into the same ""; use has() or get() where
// the difference matters.
std::string Headers::value(std::string_view name) const { return get(name).value_or(""); }

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

// Drops every entry of that name, whatever its case, before appending, so exactly one remains. The
// header moves to the end of the list if it was there before.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  entries_.emplace_back(std::string(name), std::string(value));
}

// Keeps entries of the same name, which allows repeated headers; get() still reports the oldest of
// them.
void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equal_fold(e.first, name); });
}

// ---- Request ---------------------------------------------------------------------------------

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Advances before the pair is examined, so each `continue` below makes progress and the loop
    // ends.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // The key is decoded before comparing, so "a%62=1" is found as "ab"; `name` must therefore be
    // passed in decoded form.
    std::string key = form_decode(pair.substr(0, eq));
    if (key != name) continue;
    // Splits at the first '=' only: "t=a=b" yields "a=b" for "t".
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string Request::query_value(std::string_view name) const { return query_param(name).value_or(""); }

// ---- Response --------------------------------------------------------------------------------

Response Response::text(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::json(const nlohmann::ordered_json& value, int status) {
  return json_text(json_dump(value), status);
}

// Takes text that is already serialized and does not check it; a newline is appended to the body,
// so its length is one more than the input's.
Response Response::json_text(std::string json, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Response Response::error(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = fmt::format("{}\n", message);
  return r;
}

// The body stays empty here; the content comes from the producer, which is moved into the
// response.
Response Response::stream(std::string content_type, Producer producer, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", content_type);
  r.producer = std::move(producer);
  return r;
}

Response Response::event_stream(Producer producer) {
  Response r = stream("text/event-stream", std::move(producer));
  r.headers.set("Cache-Control", "no-cache");
  return r;
}

Response Response::redirect(int status, std::string_view location) {
  Response r;
  r.status = status;
  r.headers.set("Location", location);
  return r;
}

// The IANA HTTP Status Code Registry (RFC 9110 names); the unused (306, 418) and unassigned codes
// have none.
std::string_view status_text(int status) {
  // The returned views refer to string literals, so they stay valid for the life of the program.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string percent_decode_path(std::string_view s) { return percent_decode(s, false); }

std::string form_decode(std::string_view s) { return percent_decode(s, true); }

// Cuts at the first '?' only, so "/a?b?c" gives "/a" and "b?c"; "/a" and "/a?" both give an empty
// query. Nothing is decoded, and both views point into `target`, whose storage must outlive them.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// ---- dates -----------------------------------------------------------------------------------

namespace {

// The civil date in `tm` as seconds since the epoch, with every field checked, so a date of any
// year (9999 included) is read without overflow; years outside 0..9999 are refused.
std::optional<std::chrono::sys_seconds> http_date_from_tm(const std::tm& tm) {
  namespace ch = std::chrono;
  // Widened before the addition, so an extreme tm_year cannot overflow int.
  const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  const ch::year_month_day ymd{ch::year(static_cast<int>(year)), ch::month(static_cast<unsigned>(tm.tm_mon + 1)),
                               ch::day(static_cast<unsigned>(tm.tm_mday))};
  // The sign of tm_mon and tm_mday is tested on the original ints because the casts above would
  // hide it; ok() then refuses days the month lacks, such as 30 February.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || !ymd.ok()) return std::nullopt;
  if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
    return std::nullopt;
  // Second 60 is let through for leap seconds and simply carries over: 23:59:60 becomes 00:00:00
  // of the next day.
  return ch::sys_seconds(ch::sys_days(ymd)) + ch::hours(tm.tm_hour) + ch::minutes(tm.tm_min) + ch::seconds(tm.tm_sec);
}

}  // namespace

std::string format_http_date(std::chrono::system_clock::time_point t) {
  // Rounds toward the past, also before 1970: half a second before the epoch becomes 23:59:59,
  // where a plain cast would give 00:00:00.
  return format_http_date(std::chrono::floor<std::chrono::seconds>(t));
}

std::string format_http_date(std::chrono::sys_seconds t) {
  // Civil calendar arithmetic on seconds: no conversion to the nanosecond clock, which would
  // overflow outside the years 1678 to 2262.
  namespace ch = std::chrono;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring, not truncating, keeps the time of day between 0 and 24 hours for times before 1970
  // as well.
  const auto day = ch::floor<ch::days>(t);
  const ch::year_month_day ymd{day};
  const ch::hh_mm_ss hms{t - day};
  // c_encoding() counts from Sunday = 0, matching kDays, while months count from 1, hence the -1.
  // For 784111777 seconds the result is "Sun, 06 Nov 1994 08:49:37 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[ch::weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: isalnum is undefined for negative values, which bytes above 127 have where
    // char is signed.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s) {
  std::string text(trim_space(s));
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each layout, since a failed strptime may leave fields of a partial match
    // behind.
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    // The layout must consume the whole text, so trailing characters rule it out. Once one
    // matches, its field check is final: an impossible date gives nullopt without trying the
    // remaining layouts.
    if (end != nullptr && *end == '\0') return http_date_from_tm(tm);
  }
  return std::nullopt;
}

}  // namespace zuvo::net
