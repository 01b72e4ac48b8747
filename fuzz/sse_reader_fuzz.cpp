// The event-stream and line readers on arbitrary bytes: whatever the input, feeding it whole and
// feeding it cut into small chunks give the same lines, the same events and the same outcome, with
// whole data lines ending their events or without.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "net/sse_reader.h"

namespace {

struct SseOutcome {
  std::vector<zuvo::net::SseEvent> events;
  bool inside = false;  // the stream ended inside an event
  bool failed = false;
  // A failed reader refuses everything after the failure, so only the failure is compared.
  bool operator==(const SseOutcome& o) const {
    return failed == o.failed && (failed || (events == o.events && inside == o.inside));
  }
};

// A judgment of whole data as the model clients make one: a braced text.
bool fuzz_whole_data(std::string_view data) { return data.starts_with('{') && data.ends_with('}'); }

struct LineOutcome {
  std::vector<std::string> lines;
  bool failed = false;
  bool operator==(const LineOutcome& o) const { return failed == o.failed && (failed || lines == o.lines); }
};

// Feeds `text` in chunks of `step` bytes (the whole text when step is 0).
template <typename Reader, typename Item>
bool fuzz_feed(Reader& reader, std::string_view text, std::size_t step, std::vector<Item>& out) {
  if (step == 0) step = text.size() + 1;
  for (std::size_t pos = 0; pos < text.size(); pos += step) {
    if (!reader.feed(text.substr(pos, step))) return true;
    while (auto item = reader.next()) out.push_back(*item);
  }
  if (!reader.finish()) return true;
  while (auto item = reader.next()) out.push_back(*item);
  return false;
}

SseOutcome fuzz_read_events(std::string_view text, std::size_t max_line, bool whole_lines, std::size_t step) {
  zuvo::net::SseReader reader(max_line, whole_lines ? zuvo::net::SseReader::WholeData(fuzz_whole_data) : nullptr);
  SseOutcome out;
  out.failed = fuzz_feed(reader, text, step, out.events);
  out.inside = reader.ended_inside_event();
  return out;
}

LineOutcome fuzz_read_lines(std::string_view text, zuvo::net::LineReader::Options options, std::size_t step) {
  zuvo::net::LineReader reader(options);
  LineOutcome out;
  out.failed = fuzz_feed(reader, text, step, out.lines);
  for (const std::string& line : out.lines) {
    FUZZ_CHECK(line.size() <= options.max_line);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuvo::fuzz::FuzzInput in(data, size);
  const std::size_t step = 1 + in.take_byte() % 7;
  const std::size_t max_line = 8 + in.take_byte();
  const std::uint8_t modes = in.take_byte();
  const bool lone_cr = (modes & 1) != 0;
  const bool whole_lines = (modes & 2) != 0;
  const std::string_view text = in.rest();

  const SseOutcome whole = fuzz_read_events(text, max_line, whole_lines, 0);
  FUZZ_CHECK(whole == fuzz_read_events(text, max_line, whole_lines, step));
  FUZZ_CHECK(whole == fuzz_read_events(text, max_line, whole_lines, 1));
  if (!whole.failed) {
    for (const auto& e : whole.events) FUZZ_CHECK(e.data.size() <= text.size());
  }

  const zuvo::net::LineReader::Options options{.max_line = max_line, .lone_cr_ends_line = lone_cr};
  const LineOutcome lines = fuzz_read_lines(text, options, 0);
  FUZZ_CHECK(lines == fuzz_read_lines(text, options, step));
  FUZZ_CHECK(lines == fuzz_read_lines(text, options, 1));
  return 0;
}
