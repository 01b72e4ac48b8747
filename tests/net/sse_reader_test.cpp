#include "net/sse_reader.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zuvo::net {
namespace {

// Feeds `chunks` in order and collects every event; `inside` (when given) gets whether the stream
// ended inside an event.
std::vector<SseEvent> sse_collect_events(const std::vector<std::string>& chunks, SseReader::WholeData whole = {},
                                         bool* inside = nullptr) {
  SseReader r(1u << 20, std::move(whole));
  std::vector<SseEvent> out;
  for (const std::string& c : chunks) {
    EXPECT_TRUE(r.feed(c).has_value());
    while (auto e = r.next()) out.push_back(*e);
  }
  EXPECT_TRUE(r.finish().has_value());
  while (auto e = r.next()) out.push_back(*e);
  if (inside != nullptr) *inside = r.ended_inside_event();
  return out;
}

std::vector<std::string> sse_collect_lines(const std::vector<std::string>& chunks, LineReader::Options opt = {}) {
  LineReader r(opt);
  std::vector<std::string> out;
  for (const std::string& c : chunks) {
    EXPECT_TRUE(r.feed(c).has_value());
    while (auto l = r.next()) out.push_back(*l);
  }
  EXPECT_TRUE(r.finish().has_value());
  while (auto l = r.next()) out.push_back(*l);
  return out;
}

// Every way of cutting `s`: whole, one byte at a time, each single cut point, and random cuts.
std::vector<std::vector<std::string>> sse_chunkings(const std::string& s) {
  std::vector<std::vector<std::string>> all;
  all.push_back({s});
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  all.push_back(bytes);
  for (std::size_t cut = 0; cut <= s.size(); ++cut) all.push_back({s.substr(0, cut), s.substr(cut)});
  std::mt19937 rng(42);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t len = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
      parts.push_back(s.substr(pos, len));
      pos += len;
    }
    all.push_back(parts);
  }
  return all;
}

TEST(SseReaderTest, EveryChunkingGivesTheSameEvents) {
  // Mixed line ends, a comment, both "data:" spellings, a multi-line event, Chinese text (cut
  // inside characters by the sse_chunkings), ids that carry over, and an unterminated last event.
  const std::string stream =
      "\xEF\xBB\xBF: keep-alive\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "event: content_block_delta\n"
      "data:{\"text\":\"你好，世界\"}\n"
      "\n"
      "id: 7\r"
      "data: line one\r"
      "data:  two spaces\r"
      "data\r"
      "\r"
      "event: ping\n"
      "retry: 3000\n"
      "\n"
      "data: after id\r\n"
      "\r\n"
      "data: [DONE]\n"
      "\n"
      "data: cut off";
  const std::vector<SseEvent> want = {
      {"", "{\"a\":1}", ""},
      {"content_block_delta", "{\"text\":\"你好，世界\"}", ""},
      {"", "line one\n two spaces\n", "7"},
      {"", "after id", "7"},
      {"", "[DONE]", "7"},
  };
  for (const auto& chunks : sse_chunkings(stream)) {
    ASSERT_EQ(sse_collect_events(chunks), want) << "chunks: " << chunks.size();
  }
}

TEST(SseReaderTest, FieldForms) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> want;
  };
  const Case cases[] = {
      {"empty data line dispatches", "data:\n\n", {{"", "", ""}}},
      {"event without data is dropped", "event: x\n\ndata: y\n\n", {{"", "y", ""}}},
      {"only one space is dropped", "data:   v\n\n", {{"", "  v", ""}}},
      {"colon in value", "data: a: b\n\n", {{"", "a: b", ""}}},
      {"unknown field ignored", "foo: bar\ndata: z\n\n", {{"", "z", ""}}},
      {"field names are exact", "Data: no\ndata: yes\n\n", {{"", "yes", ""}}},
      {"event name resets after dispatch", "event: e\ndata: 1\n\ndata: 2\n\n", {{"e", "1", ""}, {"", "2", ""}}},
      {"id with NUL ignored", "id: a\0b\ndata: d\n\n"s, {{"", "d", ""}}},
      {"empty id clears", "id: 5\ndata: a\n\nid\ndata: b\n\n", {{"", "a", "5"}, {"", "b", ""}}},
      {"blank lines between events", "\n\n\ndata: a\n\n\n\n", {{"", "a", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse_collect_events({c.stream}), c.want);
  }
}

// Given a judgment of whole data, an event whose first data line is whole ends at that line, also
// as the stream's last line without its end; the end of the stream inside an event is told. Every
// chunking gives the same.
TEST(SseReaderTest, WholeDataLinesEndTheirEvent) {
  const auto whole = [](std::string_view d) { return d.starts_with('{') && d.ends_with('}'); };
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> want;
    bool inside;
  };
  const Case cases[] = {
      {"one line feed between events", "data: {a}\ndata: {b}\n", {{"", "{a}", ""}, {"", "{b}", ""}}, false},
      {"the last line without its end", "data: {a}\n\ndata: {b}", {{"", "{a}", ""}, {"", "{b}", ""}}, false},
      {"named events", "event: x\ndata: {a}\nevent: y\ndata: {b}\n", {{"x", "{a}", ""}, {"y", "{b}", ""}}, false},
      {"a first line that is not whole joins the next", "data: {a\ndata: b}\n\n", {{"", "{a\nb}", ""}}, false},
      {"only a first line ends its event", "data: {a\ndata: {b}\ndata: c}\n\n", {{"", "{a\n{b}\nc}", ""}}, false},
      {"the end inside an event's fields", "data: {a}\n\nevent: y\n", {{"", "{a}", ""}}, true},
      {"the end inside data that is not whole", "data: {a}\n\nevent: y\ndata: {b", {{"", "{a}", ""}}, true},
      {"a comment after the last event", "data: {a}\n\n: ping\n", {{"", "{a}", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& chunks : sse_chunkings(c.stream)) {
      bool inside = false;
      ASSERT_EQ(sse_collect_events(chunks, whole, &inside), c.want) << "chunks: " << chunks.size();
      ASSERT_EQ(inside, c.inside) << "chunks: " << chunks.size();
    }
  }
  // Without the judgment the standard holds: the same streams' unclosed events are dropped.
  EXPECT_EQ(sse_collect_events({"data: {a}\ndata: {b}\n"}), std::vector<SseEvent>{});
}

TEST(SseReaderTest, LineTooLongFailsTheReader) {
  SseReader r(16);
  EXPECT_TRUE(r.feed("data: short\n\n").has_value());
  auto st = r.feed("data: this line is far too long\n\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "read stream: line longer than 16 bytes");
  EXPECT_FALSE(r.feed("data: x\n\n").has_value());
  auto e = r.next();
  ASSERT_TRUE(e.has_value());  // events completed before the failure are still delivered
  EXPECT_EQ(e->data, "short");
}

TEST(LineReaderTest, PlainModeChunkings) {
  // Newline-delimited JSON: "\n" and "\r\n" end lines; a lone "\r" is content.
  const std::string stream = "{\"x\":\"é\"}\r\n\r\n{\"y\":2}\na\rb\n\rc\r\nlast\r";
  const std::vector<std::string> want = {"{\"x\":\"é\"}", "", "{\"y\":2}", "a\rb", "\rc", "last"};
  for (const auto& chunks : sse_chunkings(stream)) {
    ASSERT_EQ(sse_collect_lines(chunks), want) << "chunks: " << chunks.size();
  }
}

TEST(LineReaderTest, LoneCrModeChunkings) {
  const std::string stream = "a\rb\r\nc\n\rd";
  const std::vector<std::string> want = {"a", "b", "c", "", "d"};
  for (const auto& chunks : sse_chunkings(stream)) {
    ASSERT_EQ(sse_collect_lines(chunks, {.max_line = 1u << 20, .lone_cr_ends_line = true}), want);
  }
}

TEST(LineReaderTest, LimitIsPerLine) {
  LineReader r({.max_line = 4, .lone_cr_ends_line = false});
  EXPECT_TRUE(r.feed("abcd\nefgh\n").has_value());
  EXPECT_TRUE(r.feed("ij").has_value());
  EXPECT_TRUE(r.feed("kl").has_value());
  EXPECT_FALSE(r.feed("m").has_value());
  EXPECT_EQ(r.next(), "abcd");
  EXPECT_EQ(r.next(), "efgh");
  EXPECT_EQ(r.next(), std::nullopt);
}

TEST(LineReaderTest, FinishWithoutTrailingLine) {
  EXPECT_EQ(sse_collect_lines({"a\n"}), std::vector<std::string>{"a"});
  EXPECT_TRUE(sse_collect_lines({""}).empty());
}

}  // namespace
}  // namespace zuvo::net
