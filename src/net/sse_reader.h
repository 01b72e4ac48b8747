// Incremental parsers for streamed HTTP bodies: LineReader splits a byte stream into lines,
// SseReader turns a server-sent-events stream into events.
//
// Both are fed chunks exactly as they arrive from the network, split anywhere (inside a "\r\n",
// inside a multi-byte character); results are the same for every split. They do no I/O.
// Usage: feed(chunk), then take results with next() until it returns nullopt; call finish() at
// the end of the body. A line longer than the limit fails the reader (feed returns the error, and
// every later call does too). Not thread-safe: one reader per stream.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::net {

class LineReader {
 public:
  struct Options {
    // A line (without its end) may hold at most this many bytes.
    std::size_t max_line = 1u << 20;
    // Line ends: "\n" always (a "\r" before it is dropped). With this set, a lone "\r" ends a
    // line too, as the event-stream format wants; without it a lone "\r" is kept as content,
    // which suits newline-delimited JSON.
    bool lone_cr_ends_line = false;
  };

  LineReader() : LineReader(Options{}) {}
  explicit LineReader(Options options) : options_(options) {}

  Status feed(std::string_view chunk);
  // Marks the end of input: a last line without a line end becomes available.
  Status finish();
  // The next complete line, without its line end.
  std::optional<std::string> next();
  // Bytes of a line whose end has not come are held.
  bool holds_partial_line() const { return !partial_.empty() || pending_cr_; }

 private:
  Status fail_too_long();

  Options options_;
  std::string partial_;            // bytes of the line being read
  bool after_cr_ = false;          // the last byte seen was a "\r" that ended a line (lone-CR mode)
  bool pending_cr_ = false;        // the last byte seen was a "\r" kept back (plain mode)
  std::deque<std::string> lines_;  // complete lines not yet taken
  std::optional<Error> failed_;
};

// One dispatched event.
struct SseEvent {
  std::string event;  // the "event:" field; empty when the event had none (the default type)
  std::string data;   // the "data:" lines joined by "\n"
  std::string id;     // the last event id seen on the stream (it carries over to later events)

  bool operator==(const SseEvent&) const = default;
};

// The event-stream format: "field: value" lines, an empty line dispatches; ":" lines are
// comments; "data:value" and "data: value" are the same (one space after the colon is dropped);
// a field line without a colon has an empty value; other fields ("retry" among them) are ignored; an event with no
// data lines is not dispatched; a byte-order mark at the very start is skipped; an event not
// closed by an empty line at the end of the stream is discarded.
//
// With `whole_data` given, an event whose first data line is already whole by that judgment is
// dispatched at that line's end, without waiting for its empty line (also when the line is the
// stream's last, without its line end): some services end each event, one data line, with a
// single line feed. A later data line then starts an event of its own.
class SseReader {
 public:
  using WholeData = std::function<bool(std::string_view data)>;

  explicit SseReader(std::size_t max_line = 1u << 20, WholeData whole_data = {});

  Status feed(std::string_view chunk);
  Status finish();
  std::optional<SseEvent> next();
  // After finish: the stream ended inside an event (a field line after the last dispatch or empty
  // line), which was discarded.
  bool ended_inside_event() const { return ended_inside_event_; }
  // Bytes of an event that is not yet complete are held: a field line came since the last
  // dispatch, or part of a line that is no comment.
  bool inside_event() const;

 private:
  void take_lines();
  void handle_line(std::string_view line);
  void dispatch();

  LineReader lines_;
  WholeData whole_data_;
  bool in_event_ = false;  // a field line came since the last dispatch or empty line
  bool ended_inside_event_ = false;
  bool first_line_ = true;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::deque<SseEvent> events_;
};

}  // namespace zuvo::net
