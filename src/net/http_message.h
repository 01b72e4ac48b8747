// HTTP requests and responses as the server hands them to handlers and takes them back.
//
// Headers keep their order and compare names without regard to ASCII case. A Response is either
// whole (status, headers, body) or streamed: its producer runs on a worker after the header has
// been sent and writes the body through a ResponseWriter, chunk by chunk.
// Values are plain data: not synchronised; a Request is read by one handler at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::net {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, nullopt when absent.
  std::optional<std::string> get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string_view value);
  // Adds a value, keeping earlier ones (Set-Cookie).
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the raw request target: "/a%20b/c?x=1"
  std::string path;    // the target's path, percent-decoded: "/a b/c"
  std::string query;   // the raw query without "?": "x=1"
  Headers headers;
  std::string body;
  // The file holding the body for routes that spool bodies to disk ("" otherwise).
  std::string body_file;
  std::string remote_address;  // "127.0.0.1:53422"
  // The part of the path below the matched subtree route ("123" for "/api/tasks/123" on
  // "/api/tasks/"); the whole path for exact routes.
  std::string route_rest;
  // Cancelled when the server stops, when the client goes away, and after the answer is done.
  Context ctx = Context::background();

  // The first value of a query parameter (form-decoded), nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  // The first value of a query parameter, or "" when absent.
  std::string query_value(std::string_view name) const;
  std::string header(std::string_view name) const { return headers.value(name); }
};

// Writes a streamed body. Each write is sent and flushed before it returns; a write fails when the
// client has gone away or the server stops. Used by one producer thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Status write(std::string_view data) = 0;
  // Ends the connection at once without finishing the body (the client sees a cut transfer).
  virtual void abort() = 0;
  // Cancelled when the client goes away or the server stops.
  virtual const Context& context() const = 0;
};

struct Response {
  using Producer = std::function<void(ResponseWriter&)>;

  int status = 200;
  Headers headers;
  std::string body;
  // Set for a streamed body. Without content_length the body goes out chunked.
  Producer producer;
  std::optional<std::uint64_t> content_length;
  // Closes the connection after this answer (keep-alive otherwise, when the client allows it).
  bool close = false;

  // "text/plain; charset=utf-8" with `text` as it is.
  static Response text(int status, std::string text);
  // JSON with "application/json; charset=utf-8", the value's text followed by a line feed.
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  // JSON text already written by the caller.
  static Response json_text(std::string json, int status = 200);
  // The plain-text error answer: `message` and a line feed, "text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff".
  static Response error(int status, std::string_view message);
  // A streamed answer with the given content type.
  static Response stream(std::string content_type, Producer producer, int status = 200);
  // Server-sent events: "text/event-stream", no caching.
  static Response event_stream(Producer producer);
  // A redirect with a Location header.
  static Response redirect(int status, std::string_view location);
};

// The standard reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view status_text(int status);

// Percent-decoding of a path ('+' stays '+'). Malformed escapes are left as they are.
std::string percent_decode_path(std::string_view s);
// Form decoding of a query component ('+' is a space).
std::string form_decode(std::string_view s);
// Splits a target into (path, query).
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// HTTP dates (RFC 7231 IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::system_clock::time_point t);
// The same for whole seconds, which reach every date parse_http_date reads (years 0 to 9999,
// beyond the nanosecond clock's range).
std::string format_http_date(std::chrono::sys_seconds t);
// True for a non-empty HTTP token (header names, methods): letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view s);
// Reads IMF-fixdate, RFC 850 and asctime forms; nullopt when none matches or the date is not a
// real one of the years 0 to 9999. Whole seconds, so far dates cannot overflow.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s);

}  // namespace zuvo::net
