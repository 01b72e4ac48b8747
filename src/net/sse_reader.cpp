/*
 * Turns a byte stream, cut into chunks at any point, into lines and then into server-sent events.
 * LineReader gathers bytes in partial_ and queues finished lines; SseReader drains that queue
 * after each feed, collects fields until an empty line, and queues events for next(). Chunks are
 * fed in order, then finish() flushes the last line. After a line over max_line, later calls to
 * feed() and finish() return the same error.
 */
#include "net/sse_reader.h"

#include <utility>

#include <fmt/format.h>

namespace zuvo::net {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Status LineReader::fail_too_long() {
  failed_ = Error(fmt::format("read stream: line longer than {} bytes", options_.max_line));
  partial_.clear();
  return fail(*failed_);
}

Status LineReader::feed(std::string_view chunk) {
  if (failed_) return fail(*failed_);
  auto append = [&](std::string_view bytes) -> bool {
    // The limit counts a line's bytes across chunks, without its line end: exactly max_line bytes
    // pass, one more fails.
    if (partial_.size() + bytes.size() > options_.max_line) return false;
    partial_.append(bytes);
    return true;
  };
  auto emit = [&] {
    lines_.push_back(std::move(partial_));
    partial_.clear();
  };

  std::size_t i = 0;
  const std::size_t n = chunk.size();
  while (i < n) {
    if (after_cr_) {
      after_cr_ = false;
      if (chunk[i] == '\n') {  // the second half of a "\r\n" that was split between chunks
        ++i;
        continue;
      }
    }
    if (pending_cr_) {
      pending_cr_ = false;
      if (chunk[i] == '\n') {
        ++i;
        emit();
        continue;
      }
      // The held "\r" was not half of a line end, so it is content: "a\r" followed by "b" gives
      // "a\rb".
      if (!append("\r")) return fail_too_long();
    }
    std::size_t j = chunk.find_first_of("\r\n", i);
    std::size_t end = j == std::string_view::npos ? n : j;
    if (!append(chunk.substr(i, end - i))) return fail_too_long();
    if (j == std::string_view::npos) break;
    i = j + 1;
    if (chunk[j] == '\n') {
      emit();
    } else if (options_.lone_cr_ends_line) {
      emit();
      // The line is already queued, so a "\n" coming next, in this chunk or a later one, must be
      // swallowed; otherwise it would add an empty line, which ends an event.
      after_cr_ = true;
    } else if (i == n) {
      pending_cr_ = true;  // decided by the next chunk
    } else if (chunk[i] == '\n') {
      ++i;
      emit();
    } else if (!append("\r")) {
      return fail_too_long();
    }
  }
  return ok();
}

Status LineReader::finish() {
  if (failed_) return fail(*failed_);
  // A "\r" at the very end counts as a line end, as after a final "\r\n" cut short.
  if (!partial_.empty() || pending_cr_) lines_.push_back(std::move(partial_));
  partial_.clear();
  pending_cr_ = false;
  after_cr_ = false;
  return ok();
}

std::optional<std::string> LineReader::next() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

SseReader::SseReader(std::size_t max_line, WholeData whole_data)
    : lines_(LineReader::Options{.max_line = max_line, .lone_cr_ends_line = true}), whole_data_(std::move(whole_data)) {}

Status SseReader::feed(std::string_view chunk) {
  Status st = lines_.feed(chunk);
  // Lines finished before a failure are still handled, so their events reach next() even when st
  // is an error.
  take_lines();
  return st;
}

Status SseReader::finish() {
  // An event without its closing empty line is incomplete and dropped; a last line without a
  // line end cannot complete one either, unless it is whole data.
  Status st = lines_.finish();
  take_lines();
  // Read after the last lines are handled, as one of them may complete the event, and before the
  // reset below.
  ended_inside_event_ = in_event_;
  in_event_ = false;
  event_.clear();
  data_.clear();
  has_data_ = false;
  return st;
}

std::optional<SseEvent> SseReader::next() {
  if (events_.empty()) return std::nullopt;
  SseEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool SseReader::inside_event() const { return in_event_ || lines_.holds_partial_line(); }

void SseReader::take_lines() {
  while (auto line = lines_.next()) handle_line(*line);
}

void SseReader::handle_line(std::string_view line) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // comment (often a keep-alive)
  in_event_ = true;

  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    const bool first = !has_data_;
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    // Tested on an event's first data line only. A hit dispatches at once, and the empty line that
    // may follow finds no data and queues nothing.
    if (first && whole_data_ && whole_data_(data_)) dispatch();
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  }
}

void SseReader::dispatch() {
  // Without data no event is queued, yet the event name is still dropped. last_id_ is copied, not
  // moved, because it carries over to later events.
  if (has_data_) events_.push_back(SseEvent{std::move(event_), std::move(data_), last_id_});
  event_.clear();
  data_.clear();
  has_data_ = false;
  in_event_ = false;
}

}  // namespace zuvo::net
