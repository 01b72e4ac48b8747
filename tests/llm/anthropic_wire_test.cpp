/*
 * Checks the translation between the shared chat types and the Anthropic message format in both
 * directions: whole requests and answers, then streamed answers through AnthropicStreamDecoder.
 * Request JSON is compared as exact text, so key order and left-out keys are part of what is
 * pinned. The stream tests build their events with ev, and most run them through decode_events,
 * which feeds the bytes in pieces, calls finish and gathers the results into one AnthropicDecoded.
 * Tests that look at ended(), a failing feed or the count of dropped calls drive a decoder
 * directly.
 */
#include "llm/anthropic_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace zuvo::llm {
namespace {

// Arguments are kept as raw text, so a test can pass text that is not JSON, and comparing two
// calls compares that text byte for byte.
ToolCall call(std::string id, std::string name, std::string args) {
  return ToolCall{.id = std::move(id), .type = "function", .function = {std::move(name), std::move(args)}};
}

// Covers what is dropped, merged and passed through. The system message goes, since a request
// carries its prompt in a field of its own, and so does the user's name. Arguments that are not
// JSON, or are empty, become an empty input object instead of failing the conversion.
TEST(AnthropicWire, ConvertsTheConversation) {
  const std::vector<ChatMessage> msgs = {
      ChatMessage{.role = "system", .content = "dropped"},
      ChatMessage{.role = "user", .content = "find two things", .name = "ignored"},
      ChatMessage{.role = "assistant",
                  .tool_calls = {call("t1", "search", "{\"q\":\"a\"}"), call("t2", "search", "not json")}},
      ChatMessage{.role = "tool", .content = "A", .tool_call_id = "t1"},
      ChatMessage{.role = "tool", .content = "", .tool_call_id = "t2"},
      ChatMessage{.role = "assistant", .content = ""},  // no text, no calls: dropped
      ChatMessage{.role = "user", .content = "thanks"},
      ChatMessage{.role = "assistant", .content = "sure", .tool_calls = {call("t3", "noop", "")}},
      ChatMessage{.role = "narrator", .content = "odd role"},
  };
  // Nine messages become six: the system message and the blank assistant message vanish, and the
  // two adjacent tool results share one user message. That message is not merged with the user's
  // "thanks" after it. The empty result of t2 has no content key at all, and the unknown role
  // keeps its name.
  EXPECT_EQ(json_dump(convert_anthropic_messages(msgs)),
            R"([{"role":"user","content":"find two things"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"search","input":{"q":"a"}},)"
            R"({"type":"tool_use","id":"t2","name":"search","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},)"
            R"({"type":"tool_result","tool_use_id":"t2"}]},)"
            R"({"role":"user","content":"thanks"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"sure"},{"type":"tool_use","id":"t3","name":"noop","input":{}}]},)"
            R"({"role":"narrator","content":"odd role"}])");
}

TEST(AnthropicWire, RequestBody) {
  CompletionRequest r;
  r.system_prompt = "sys";
  r.messages = {ChatMessage{.role = "user", .content = "hi"}};
  // Temperature and stop are set here, yet the expected body holds neither: the builder leaves
  // them out.
  r.temperature = 0.9;
  r.stop = {"STOP"};
  // The first tool's schema text is parsed and written again, so its spaces vanish, and its empty
  // description is omitted. The second tool has no parameters and gets a null input_schema.
  r.tools = {ToolDef{.function = {.name = "f", .description = "", .parameters = "{ \"type\": \"object\" }"}},
             ToolDef{.function = {.name = "g", .description = "gee"}}};
  // With max_tokens unset in the request, the limit passed as the third argument is sent.
  auto body = build_anthropic_request(r, "claude-x", 8192, /*stream=*/false);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, R"({"model":"claude-x","max_tokens":8192,"system":"sys","messages":[{"role":"user","content":"hi"}],)"
                   R"("tools":[{"name":"f","input_schema":{"type":"object"}},{"name":"g","description":"gee","input_schema":null}],)"
                   R"("stream":false})");

  // An empty request still sends messages as an empty array, while system and tools disappear. The
  // request's own max_tokens of 100 wins over the 8192 passed in.
  r = CompletionRequest{};
  r.max_tokens = 100;
  auto plain = build_anthropic_request(r, "m", 8192, /*stream=*/true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"model":"m","max_tokens":100,"messages":[],"stream":true})");

  // A schema that does not parse fails the whole build, unlike bad arguments of a past tool call,
  // which only turn into an empty object.
  r.tools = {ToolDef{.function = {.name = "bad", .parameters = "{"}}};
  EXPECT_FALSE(build_anthropic_request(r, "m", 1, false));
}

TEST(AnthropicWire, StopReasonMapping) {
  // Three reasons are translated; the others, the empty one included, come back unchanged, so a
  // new reason from the service still reaches the caller.
  const std::pair<const char*, const char*> cases[] = {
      {"end_turn", "stop"}, {"tool_use", "tool_calls"}, {"max_tokens", "length"},
      {"stop_sequence", "stop_sequence"}, {"", ""}, {"refusal", "refusal"}};
  for (auto [in, out] : cases) EXPECT_EQ(map_anthropic_stop_reason(in), out) << in;
}

// Text blocks are joined in order and the thinking block between them is skipped, so "Hel" and
// "lo" give "Hello". The answer carries no token total; it is the sum 10 + 5 = 15.
TEST(AnthropicWire, ParsesAWholeAnswer) {
  auto r = parse_anthropic_response(
      R"({"id":"msg","type":"message","role":"assistant","model":"claude-served","content":[)"
      R"({"type":"text","text":"Hel"},{"type":"thinking","thinking":"hmm"},{"type":"text","text":"lo"},)"
      R"({"type":"tool_use","id":"tu1","name":"f","input":{ "a" : [1, 2] }},{"type":"tool_use","id":"tu2","name":"g"}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "Hello");
  EXPECT_EQ(r->model, "claude-served");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], call("tu1", "f", "{\"a\":[1,2]}"));
  // A tool_use block without an input key yields the text "null" here. The streaming test expects
  // "{}" for a block that opens with an empty input and gets no deltas.
  EXPECT_EQ(r->tool_calls[1], call("tu2", "g", "null"));
  EXPECT_EQ(r->usage, (TokenUsage{10, 5, 15}));

  // A body that is not JSON, such as a proxy's error page, is quoted in the error, so a log shows
  // what really came back.
  auto bad = parse_anthropic_response("<html>bad gateway</html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("unmarshal response: "));
  EXPECT_TRUE(bad.error().text().ends_with("(body preview: <html>bad gateway</html>)"));
}

// The deltas are kept apart from content, so a test can check both what the callback received
// piece by piece and the text the decoder gathered itself.
struct AnthropicDecoded {
  std::vector<std::string> deltas;
  std::string content, finish;
  std::vector<ToolCall> calls;
  TokenUsage usage;
};

// Feeds the stream in pieces of `step` bytes; 0 means all in one piece. The callback is a named
// local declared before the decoder, which is given its address, so it outlives the decoder.
AnthropicDecoded decode_events(const std::string& stream, std::size_t step = 0) {
  AnthropicDecoded d;
  StreamCallback cb = [&](const StreamDelta& delta) { d.deltas.push_back(delta.content); };
  AnthropicStreamDecoder decoder(discard_logger(), &cb);
  // A step of 0 would keep the loop from advancing. One more than the size gives a single piece
  // and stays above zero for an empty stream too.
  if (step == 0) step = stream.size() + 1;
  for (std::size_t i = 0; i < stream.size(); i += step) EXPECT_TRUE(decoder.feed(stream.substr(i, step)));
  // The results are read only after finish has marked the end of the input.
  EXPECT_TRUE(decoder.finish());
  d.content = decoder.content();
  d.finish = decoder.finish_reason();
  d.calls = decoder.take_tool_calls();
  d.usage = decoder.usage();
  return d;
}

// Builds one server-sent event with CRLF line ends; the blank line closes it. Some edge cases
// below spell out their events with bare newlines, so both line endings are covered. The data must
// fit on one line.
std::string ev(const std::string& name, const std::string& data) { return "event: " + name + "\r\ndata: " + data + "\r\n\r\n"; }

// The same stream must decode alike however it is cut. A step of 1 splits inside the three-byte
// characters, between CR and LF, and within field names.
TEST(AnthropicStreamDecoder, FullStreamWhereverTheBytesSplit) {
  const std::string stream =
      ev("message_start", R"({"type":"message_start","message":{"model":"x","usage":{"input_tokens":25,"output_tokens":1}}})") +
      ev("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
      ev("ping", R"({"type":"ping"})") +
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"你好"}})") +
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":""}})") +
      ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":" world"}})") +
      ev("content_block_stop", R"({"index":0})") +
      ev("content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"tu1","name":"f","input":{}}})") +
      ev("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
      ev("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
      ev("content_block_stop", R"({"index":1})") +
      ev("content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"tu2","name":"g","input":{}}})") +
      ev("content_block_stop", R"({"index":2})") +
      ev("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})") +
      ev("message_stop", R"({"type":"message_stop"})");
  for (std::size_t step : {0u, 1u, 3u, 50u}) {
    SCOPED_TRACE(step);
    AnthropicDecoded d = decode_events(stream, step);
    EXPECT_EQ(d.deltas, (std::vector<std::string>{"你好", "", " world"}));  // empty text deltas are delivered too
    EXPECT_EQ(d.content, "你好 world");
    EXPECT_EQ(d.finish, "tool_calls");
    // The first call's arguments are joined from the fragments {"a": and 1}. The second gets no
    // fragments and still ends up with a valid empty object.
    EXPECT_EQ(d.calls, (std::vector<ToolCall>{call("tu1", "f", "{\"a\":1}"), call("tu2", "g", "{}")}));
    // The output count of 42 from message_delta replaces the 1 from message_start instead of
    // adding to it, while the input count of 25 stays: 25 + 42 = 67.
    EXPECT_EQ(d.usage, (TokenUsage{25, 42, 67}));
  }
}

// An error event ends the stream as a failure, also after text and before message_stop; only
// message_stop makes the answer whole.
// A character the service cut between two events of a tool call's input comes whole.
TEST(AnthropicStreamDecoder, ACharacterCutInACallsInputComesWhole) {
  // Each of the two characters takes three bytes in UTF-8, so cutting after four bytes leaves the
  // first whole and splits the second 1 + 2 across two events.
  const std::string world = "世界";
  // The piece lands inside a JSON string, so any quotes in it must already be escaped by the
  // caller.
  const auto part = [](const std::string& piece) {
    return ev("content_block_delta",
              "{\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" + piece + "\"}}");
  };
  // Neither event's data is valid UTF-8 by itself. The odd bytes have to survive the handling of
  // each event for the joined arguments to come out right.
  const std::string stream =
      ev("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"tu1","name":"f","input":{}}})") +
      part("{\\\"city\\\":\\\"" + world.substr(0, 4)) + part(world.substr(4) + "\\\"}") +
      ev("content_block_stop", R"({"index":0})") + ev("message_stop", R"({"type":"message_stop"})");
  for (std::size_t step : {0u, 1u, 7u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(decode_events(stream, step).calls, (std::vector<ToolCall>{call("tu1", "f", "{\"city\":\"世界\"}")}));
  }
}

TEST(AnthropicStreamDecoder, ErrorEventFailsAndMessageStopEnds) {
  const std::string text = ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"half"}})");
  AnthropicStreamDecoder broken(discard_logger(), nullptr);
  // The error and a message_stop arrive in the same feed. The feed fails with the service's
  // message, and the later message_stop does not mark the answer as ended.
  auto fed = broken.feed(text + ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
                         ev("message_stop", R"({"type":"message_stop"})"));
  ASSERT_FALSE(fed);
  EXPECT_NE(fed.error().text().find("Overloaded"), std::string::npos) << fed.error().text();
  EXPECT_FALSE(broken.ended());

  AnthropicStreamDecoder whole(discard_logger(), nullptr);
  ASSERT_TRUE(whole.feed(text));
  EXPECT_FALSE(whole.ended());
  ASSERT_TRUE(whole.feed(ev("message_stop", R"({"type":"message_stop"})")));
  ASSERT_TRUE(whole.finish());
  EXPECT_TRUE(whole.ended());
}

// Each stream goes through decode_events, which expects feed and finish to succeed. None holds a
// message_stop, so finish alone does not report an incomplete answer; ended() tells the two apart.
TEST(AnthropicStreamDecoder, EdgeCases) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;
    std::string finish;
    std::vector<ToolCall> calls;
    TokenUsage usage;
  };
  // In the case where an event's name is its own, the second data block has no event line and is
  // ignored, so the content is "a" and not "ab". In the case with two message_delta events, the
  // empty stop reason does not overwrite "length", and the missing usage leaves the output at 9.
  const Case cases[] = {
      {"no message_delta: zero output, empty finish",
       ev("message_start", R"({"message":{"usage":{"input_tokens":3}}})") +
           ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})"),
       "a", "", {}, {3, 0, 3}},
      {"cut tool input is passed on as it is",
       ev("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})") +
           ev("content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
           ev("content_block_stop", R"({"index":0})"),
       "", "", {call("t", "f", "{\"a\":")}, {}},
      {"data without an event is ignored", "data: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
       "", "", {}, {}},
      {"an event's name is its own",
       "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
       "data: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n\n",
       "a", "", {}, {}},
      {"an event with empty data says nothing",
       "event: content_block_delta\ndata: \n\n" + ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})"),
       "a", "", {}, {}},
      {"data over several lines is one payload",
       "event:content_block_delta\ndata:{\"index\":0,\ndata: \"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n", "a", "", {},
       {}},
      {"input delta for a block never opened is dropped",
       ev("content_block_delta", R"({"index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
           ev("content_block_stop", R"({"index":5})"),
       "", "", {}, {}},
      {"message_delta without usage keeps the output count",
       ev("message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})") +
           ev("message_delta", R"({"delta":{"stop_reason":""}})"),
       "", "length", {}, {0, 9, 9}},
      {"unknown stop reason is kept", ev("message_delta", R"({"delta":{"stop_reason":"pause_turn"}})"), "",
       "pause_turn", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnthropicDecoded d = decode_events(c.stream);
    EXPECT_EQ(d.content, c.content);
    EXPECT_EQ(d.finish, c.finish);
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_EQ(d.usage, c.usage);
  }
}

// Past the per-answer limit, tool_use blocks are counted and not kept.
TEST(AnthropicStreamDecoder, CallsBeyondThePerAnswerLimitAreCountedNotKept) {
  // Five more than the limit, so the expected number of dropped calls is 5 whatever the limit is.
  const int64_t calls = static_cast<int64_t>(kMaxToolCallsPerTurn) + 5;
  std::string stream;
  for (int64_t i = 0; i < calls; ++i) {
    // Doubled braces are how fmt writes a single literal brace; only the bare {} pairs take the
    // index.
    stream += ev("content_block_start",
                 fmt::format(R"({{"index":{},"content_block":{{"type":"tool_use","id":"t{}","name":"f"}}}})", i, i));
    stream += ev("content_block_stop", fmt::format(R"({{"index":{}}})", i));
  }
  AnthropicStreamDecoder decoder(discard_logger(), nullptr);
  ASSERT_TRUE(decoder.feed(stream));
  ASSERT_TRUE(decoder.finish());
  const std::vector<ToolCall> kept = decoder.take_tool_calls();
  ASSERT_EQ(kept.size(), kMaxToolCallsPerTurn);
  // The last kept id is one below the limit, which shows that the earliest calls are kept and the
  // later ones dropped.
  EXPECT_EQ(kept.back().id, fmt::format("t{}", kMaxToolCallsPerTurn - 1));
  EXPECT_EQ(decoder.tool_calls_dropped(), 5);
}

}  // namespace
}  // namespace zuvo::llm
