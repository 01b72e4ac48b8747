/*
 * Checks the translation between the program's own request and answer types and the JSON that
 * OpenAI-style services speak. The first tests build request bodies and parse whole answers as
 * plain text, with no network. The rest drive OpenAIStreamDecoder, which is fed bytes as they
 * arrive, gathers text, tool calls, finish reason and usage from the events, and is read out after
 * finish(). The helpers chunk() and decode() write such a stream and push it through in pieces of
 * a chosen size, because the result must not depend on where the bytes happen to be split.
 */
#include "llm/openai_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/log_capture.h"

namespace zuvo::llm {
namespace {

// Sets the optional parts of a request together, with one message for each of the four roles, so
// one expected body can show the place of each key. The system message at the end shows that an
// inline one stays where it stands, apart from the system prompt, which goes first.
CompletionRequest full_request() {
  CompletionRequest r;
  r.system_prompt = "be brief";
  r.messages = {
      ChatMessage{.role = "user", .content = "weather?", .name = "bob"},
      ChatMessage{.role = "assistant",
                  .tool_calls = {ToolCall{.id = "c1", .type = "function",
                                          .function = {.name = "weather", .arguments = "{\"city\":\"Oslo\"}"}}}},
      ChatMessage{.role = "tool", .content = "rain", .tool_call_id = "c1"},
      ChatMessage{.role = "system", .content = "inline system"},
  };
  r.max_tokens = 256;
  r.temperature = 0.5;
  r.stop = {"END"};
  // The spaces and the line break are deliberate: the expected body holds the same schema without
  // them, as a nested object, so the text has to be parsed and written anew rather than pasted in.
  // A call's arguments differ, as they stay a quoted string.
  r.tools = {ToolDef{.function = {.name = "weather",
                                  .description = "",
                                  .parameters = "{ \"type\" : \"object\",\n \"properties\" : { } }"}}};
  return r;
}

TEST(OpenAIWire, RequestBodyKeysAndOrder) {
  auto body = build_openai_request(full_request(), "gpt-x", /*stream=*/true);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"weather?","name":"bob"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
            R"({"role":"tool","content":"rain","tool_call_id":"c1"},)"
            R"({"role":"system","content":"inline system"}],)"
            R"("max_tokens":256,"temperature":0.5,"stop":["END"],"stream":true,)"
            R"("tools":[{"type":"function","function":{"name":"weather","description":"","parameters":{"type":"object","properties":{}}}}]})");
}

TEST(OpenAIWire, UnsetFieldsAreLeftOut) {
  CompletionRequest r;
  r.messages = {ChatMessage{.role = "user", .content = ""}};
  auto body = build_openai_request(r, "", /*stream=*/false);
  ASSERT_TRUE(body);
  // An empty message content and an empty model are still written, while an empty system prompt
  // makes no message and unset limits, stops and tools leave no key behind.
  EXPECT_EQ(*body, R"({"model":"","messages":[{"role":"user","content":""}],"stream":false})");
}

TEST(OpenAIWire, ToolParameters) {
  CompletionRequest r;
  r.messages = {ChatMessage{.role = "user", .content = "x"}};
  r.tools = {ToolDef{.function = {.name = "noop", .description = "does nothing"}}};
  auto body = build_openai_request(r, "m", false);
  ASSERT_TRUE(body);
  // A tool without a schema gets an explicit null instead of losing the key.
  EXPECT_NE(body->find(R"("parameters":null)"), std::string::npos) << *body;

  // Since the schema is parsed while the body is built, text cut off in the middle fails the whole
  // request, and the error names the tool so that the bad definition can be found among many.
  r.tools[0].function.parameters = "{\"type\": ";
  auto bad = build_openai_request(r, "m", false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("noop"), std::string::npos) << bad.error().text();
}

TEST(OpenAIWire, ParsesAWholeAnswer) {
  Logger& log = discard_logger();
  // The answer gathers several cases at once. A null content becomes an empty string, and a second
  // choice with other text and another finish reason is there to show that the first choice alone
  // is read. Call b carries arguments cut off inside a string, which are replaced by an empty
  // object so that whoever runs the tool gets valid JSON; the call itself is kept.
  auto r = parse_openai_response(
      R"({"id":"x","model":"served-model","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}},)"
      R"({"id":"b","type":"function","function":{"name":"g","arguments":"{\"cut"}},)"
      R"({"id":"c","type":"function","function":{"name":"h","arguments":""}}]},"finish_reason":"tool_calls"},)"
      R"({"index":1,"message":{"content":"second choice"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":99}})",
      log);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  ASSERT_EQ(r->tool_calls.size(), 3u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{.id = "a", .type = "function", .function = {"f", "{\"q\":1}"}}));
  EXPECT_EQ(r->tool_calls[1].function.arguments, "{}");  // invalid JSON
  EXPECT_EQ(r->tool_calls[2].function.arguments, "");    // empty stays empty
  EXPECT_EQ(r->usage, (TokenUsage{11, 4, 99}));          // the service's total, not a sum
}

TEST(OpenAIWire, AnswerErrors) {
  Logger& log = discard_logger();
  auto none = parse_openai_response(R"({"choices":[]})", log);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no choices in response");

  // The text is 6 + 300 + 7 = 313 bytes long, so the preview has to cut it: the first 200 bytes
  // are the opening tag and 194 x's, and the dots mark that more followed.
  const std::string html = "<html>" + std::string(300, 'x') + "</html>";
  auto bad = parse_openai_response(html, log);
  ASSERT_FALSE(bad);
  const std::string text = bad.error().text();
  EXPECT_TRUE(text.starts_with("unmarshal response: ")) << text;
  EXPECT_TRUE(text.ends_with("(body preview: " + html.substr(0, 200) + "...)")) << text;

  // A key the service reflects is not quoted.
  auto reflected = parse_openai_response("<p>bad key sk-0123456789abcdef</p>", log);
  ASSERT_FALSE(reflected);
  EXPECT_EQ(reflected.error().text().find("sk-0123456789abcdef"), std::string::npos) << reflected.error().text();

  // Four bytes fit in the preview, so it quotes the body whole and without dots.
  auto short_bad = parse_openai_response("nope", log);
  ASSERT_FALSE(short_bad);
  EXPECT_TRUE(short_bad.error().text().ends_with("(body preview: nope)"));
}

// Feeds `stream` to a decoder in pieces of `step` bytes (0: all at once).
struct Decoded {
  // One item per callback, kept apart from the joined content so that tests can see how the text
  // was cut up on its way to the caller.
  std::vector<std::string> deltas;
  std::string content, finish;
  std::vector<ToolCall> calls;
  TokenUsage usage;
  bool done = false;
};

// Results are read after finish(), since an event still waiting for its empty line may be taken in
// there. The checks are EXPECT_TRUE because the ASSERT macros return without a value and so do not
// compile in a function that returns one.
Decoded decode(const std::string& stream, std::size_t step = 0) {
  Decoded d;
  // The decoder gets a pointer to this callback, so it is declared first and therefore outlives
  // the decoder.
  StreamCallback cb = [&](const StreamDelta& delta) { d.deltas.push_back(delta.content); };
  OpenAIStreamDecoder decoder(discard_logger(), &cb);
  // One more than the length lets the loop run once with the whole text, and keeps the step above
  // 0 even for an empty stream.
  if (step == 0) step = stream.size() + 1;
  for (std::size_t i = 0; i < stream.size(); i += step) EXPECT_TRUE(decoder.feed(stream.substr(i, step)));
  EXPECT_TRUE(decoder.finish());
  d.content = decoder.content();
  d.finish = decoder.finish_reason();
  d.calls = decoder.take_tool_calls();
  d.usage = decoder.usage();
  d.done = decoder.done();
  return d;
}

// Writes one event. `delta`, `finish` and `extra` are pasted in as raw JSON: a finish reason needs
// its own quotes, as in "\"stop\"", while the default is a bare null, and `extra` has to start
// with a comma because it follows the choices array. The event ends in CRLF pairs, whereas the
// lines written by hand in the tests end in plain LF, so both line ends get read.
std::string chunk(const std::string& delta, const std::string& finish = "null", const std::string& extra = "") {
  return "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":" + finish + "}]" +
         extra + "}\r\n\r\n";
}

TEST(OpenAIStreamDecoder, AssemblesTextToolCallsAndUsageWhereverTheBytesSplit) {
  const std::string stream =
      ": keep-alive comment\n\n" + chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Hel"})") +
      chunk(R"({"content":"lo, 世界"})") +
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"search","arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"open","arguments":"{}"}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]})") + chunk("{}", "\"tool_calls\"") +
      "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":7,\"total_tokens\":12}}\n\n"
      "data: [DONE]\n\n";
  // A step of 1 splits the stream at every possible place, even between CR and LF and inside the
  // three-byte characters; the larger steps cut across lines and events at shifting places, and 0
  // gives the undivided stream to compare with.
  for (std::size_t step : {0u, 1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(step);
    Decoded d = decode(stream, step);
    // Callbacks follow the events, not the feeds, so the list is the same for each step. The
    // opening chunk with empty content and the chunks that carry tool calls bring no text and
    // cause no callback.
    EXPECT_EQ(d.deltas, (std::vector<std::string>{"Hel", "lo, 世界"}));
    EXPECT_EQ(d.content, "Hello, 世界");
    EXPECT_EQ(d.finish, "tool_calls");
    ASSERT_EQ(d.calls.size(), 2u);
    // The arguments of call 0 come as an empty piece, {"q": and "x"}, with call 1 in between; the
    // index tells where a piece belongs, so the order of arrival does not mix the two.
    EXPECT_EQ(d.calls[0], (ToolCall{.id = "call_1", .type = "function", .function = {"search", "{\"q\":\"x\"}"}}));
    EXPECT_EQ(d.calls[1], (ToolCall{.id = "call_2", .type = "function", .function = {"open", "{}"}}));
    EXPECT_EQ(d.usage, (TokenUsage{5, 7, 12}));
    EXPECT_TRUE(d.done);
  }
}

// A character the service cut between two events comes whole: its bytes are joined across them.
TEST(OpenAIStreamDecoder, ACharacterCutBetweenEventsComesWhole) {
  const std::string world = "世界";  // two characters of three bytes each
  // The six bytes are cut 1, 4 and 1: the first event ends after one byte of 世, the second brings
  // its other two and the first two of 界, and the third brings the last byte.
  const std::string stream = chunk("{\"content\":\"Hi " + world.substr(0, 1) + "\"}") +
                             chunk("{\"content\":\"" + world.substr(1, 4) + "\"}") +
                             chunk("{\"content\":\"" + world.substr(5) + "!\"}") + "data: [DONE]\n\n";
  for (std::size_t step : {0u, 1u, 5u}) {
    SCOPED_TRACE(step);
    Decoded d = decode(stream, step);
    EXPECT_EQ(d.content, "Hi 世界!");
    // Bytes of an unfinished character are held back until the rest arrives, so no callback sees
    // half of one: the first delta is "Hi " without the stray byte, and 界 waits for the third
    // event.
    EXPECT_EQ(d.deltas, (std::vector<std::string>{"Hi ", "世", "界!"}));
  }
}

// So does one cut inside a tool call's arguments: the call's arguments are joined by themselves,
// beside another call's and the answer's text.
TEST(OpenAIStreamDecoder, ACharacterCutInACallsArgumentsComesWhole) {
  const std::string world = "世界";
  // The piece lands inside a JSON string, so quotes that belong to the arguments must reach it
  // already escaped; hence the triple backslashes at the calls below.
  const auto args = [](int index, const std::string& piece) {
    return chunk("{\"tool_calls\":[{\"index\":" + std::to_string(index) + ",\"function\":{\"arguments\":\"" + piece +
                 "\"}}]}");
  };
  // Here the six bytes are cut 2, 3 and 1. Call 1 is opened before the cut pieces of call 0
  // arrive, so the decoder has to return to an earlier call and its held bytes.
  const std::string stream =
      chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}]})") +
      args(0, "{\\\"city\\\":\\\"" + world.substr(0, 2)) + args(0, world.substr(2, 3)) +
      args(0, world.substr(5) + "\\\"}") + "data: [DONE]\n\n";
  for (std::size_t step : {0u, 1u, 7u}) {
    SCOPED_TRACE(step);
    Decoded d = decode(stream, step);
    EXPECT_EQ(d.calls, (std::vector<ToolCall>{ToolCall{.id = "a", .function = {"f", "{\"city\":\"世界\"}"}},
                                              ToolCall{.id = "b", .function = {"g", "{}"}}}));
  }
}

TEST(OpenAIStreamDecoder, EdgeCases) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;
    std::string finish;
    std::vector<ToolCall> calls;
    TokenUsage usage;
  };
  // Fills the place of index 1 in the first case, where the stream names just 0 and 2: a call's
  // index is its position in the result.
  const ToolCall empty{};
  // Some rows need a closer look. The substr(6) takes off "data: " so that the row can put back
  // the prefix without its space. In the usage row the later 9/9/0 is passed over because its
  // total is 0, which leaves 3/2/5. The last two rows both end in a single line break and differ
  // by one closing brace: with it the JSON is complete and finish() yields "atail", without it the
  // event is dropped and the content stays "a".
  const Case cases[] = {
      {"indices 0 and 2 make three calls",
       chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})") +
           chunk(R"({"tool_calls":[{"index":2,"id":"c","function":{"name":"h","arguments":"{}"}}]})"),
       "", "", {ToolCall{.id = "a", .function = {"f", "{}"}}, empty, ToolCall{.id = "c", .function = {"h", "{}"}}},
       {}},
      {"no index adds to call 0",
       chunk(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\""}}]})") +
           chunk(R"({"tool_calls":[{"function":{"arguments":":1}"}}]})"),
       "", "", {ToolCall{.id = "a", .function = {"f", "{\"x\":1}"}}}, {}},
      {"negative index skipped", chunk(R"({"tool_calls":[{"index":-1,"id":"a"}]})"), "", "", {}, {}},
      {"cut-off arguments become {}",
       chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":"}}]})"), "", "",
       {ToolCall{.id = "a", .function = {"f", "{}"}}}, {}},
      {"data: without the space is read as with it", "data:" + chunk(R"({"content":"one "})").substr(6) +
                                                         chunk(R"({"content":"two"})"),
       "one two", "", {}, {}},
      {"[DONE] ends the stream even when more follows",
       chunk(R"({"content":"a"})") + "data: [DONE]\n\n" + chunk(R"({"content":"b"})", "\"stop\""), "a", "", {}, {}},
      {"unparseable chunk skipped", "data: {not json\n\n" + chunk(R"({"content":"a"})", "\"length\""), "a",
       "length", {}, {}},
      {"later finish reason replaces the earlier", chunk("{}", "\"stop\"") + chunk("{}", "\"length\""), "",
       "length", {}, {}},
      {"usage only from chunks with a total above 0",
       chunk(R"({"content":"a"})", "null", R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})") +
           chunk("{}", "null", R"(,"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":0})"),
       "a", "", {}, {3, 2, 5}},
      {"no usage chunk means zero usage", chunk(R"({"content":"a"})", "\"stop\""), "a", "stop", {}, {}},
      {"a whole data line is read without its empty line",
       chunk(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}\n", "atail", "", {},
       {}},
      {"an event that is not whole is not read without its empty line",
       chunk(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]\n", "a", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.stream);
    EXPECT_EQ(d.content, c.content);
    EXPECT_EQ(d.finish, c.finish);
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_EQ(d.usage, c.usage);
  }
}

// An answer of more calls than one answer runs: the first kMaxToolCallsPerTurn are kept whole, the
// rest (a bogus far position too) are counted by the fragment that starts each, and nothing is
// logged per fragment (the tool loop logs once per answer).
TEST(OpenAIStreamDecoder, CallsBeyondThePerAnswerLimitAreCountedNotKept) {
  // Has to stay above kMaxToolCallsPerTurn, or nothing would be dropped.
  constexpr int kCalls = 3000;
  std::string stream;
  // Two chunks per call, one that starts it and one with its arguments, so a count made per
  // fragment would come out about twice too high. The doubled braces are how fmt writes a single
  // one.
  for (int i = 0; i < kCalls; ++i) {
    stream += chunk(fmt::format(R"({{"tool_calls":[{{"index":{},"id":"c{}","function":{{"name":"f","arguments":""}}}}]}})",
                                i, i));
    stream += chunk(fmt::format(R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"{{}}"}}}}]}})", i));
  }
  // Filling the gap up to this index, as the decoder does for small ones, would need a trillion
  // empty calls, and the number does not fit in 32 bits either.
  stream += chunk(R"({"tool_calls":[{"index":1000000000000,"function":{"name":"far"}}]})");
  stream += chunk(R"({"tool_calls":[{"index":1000000000000,"function":{"arguments":"{}"}}]})");
  stream += chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";

  zuvo::testing::LogCapture log;
  OpenAIStreamDecoder decoder(log.logger(), nullptr);
  ASSERT_TRUE(decoder.feed(stream));
  ASSERT_TRUE(decoder.finish());
  const std::vector<ToolCall> calls = decoder.take_tool_calls();
  ASSERT_EQ(calls.size(), kMaxToolCallsPerTurn);
  // The indices arrive in order from 0, so the last call kept is the one numbered one below the
  // limit, and its arguments prove that its second fragment was still accepted.
  EXPECT_EQ(calls.back(), (ToolCall{.id = fmt::format("c{}", kMaxToolCallsPerTurn - 1), .function = {"f", "{}"}}));
  // The last 1 is the far call. Were the limit 100, this would be 3000 - 100 + 1 = 2901.
  EXPECT_EQ(decoder.tool_calls_dropped(), kCalls - static_cast<int64_t>(kMaxToolCallsPerTurn) + 1);
  EXPECT_EQ(log.count({"level=WARN"}), 0);
}

// An error the service reports in the stream fails it, in either of its forms; the answer is whole
// once [DONE] or a finish reason came.
TEST(OpenAIStreamDecoder, ReportedErrorsFailAndEndMarkersEnd) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n";
  // The first form puts an error object in the data; the second names the event "error" and has
  // the message at the top level, where the data alone would not show it as a report.
  for (const std::string& report : {std::string("data: {\"error\":{\"message\":\"upstream failed\",\"code\":500}}\n\n"),
                                   std::string("event: error\ndata: {\"message\":\"upstream failed\"}\n\n")}) {
    SCOPED_TRACE(report);
    OpenAIStreamDecoder decoder(discard_logger(), nullptr);
    // All three parts come in one feed, so the [DONE] after the report is already at hand; the
    // failure must still win and leave ended() false.
    auto fed = decoder.feed(text + report + "data: [DONE]\n\n");
    ASSERT_FALSE(fed);
    EXPECT_NE(fed.error().text().find("upstream failed"), std::string::npos) << fed.error().text();
    EXPECT_FALSE(decoder.ended());
  }
  // A null error is no report; an event name other than "error" changes nothing.
  OpenAIStreamDecoder plain(discard_logger(), nullptr);
  ASSERT_TRUE(plain.feed("event: message\n" + text + "data: {\"error\":null,\"choices\":[]}\n\n"));
  // Text alone does not end an answer, so a connection lost here can be told from a complete one.
  EXPECT_FALSE(plain.ended());
  ASSERT_TRUE(plain.feed("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"));
  EXPECT_TRUE(plain.ended());
  EXPECT_EQ(plain.content(), "half");
}

TEST(OpenAIStreamDecoder, OverlongLineFails) {
  OpenAIStreamDecoder decoder(discard_logger(), nullptr);
  // With its prefix the line has 1,048,576 + 10 + 6 = 1,048,592 bytes and no line break, so the
  // decoder must refuse it while the line is still open instead of storing more and waiting for
  // its end.
  const std::string big = "data: " + std::string((1u << 20) + 10, 'x');
  EXPECT_FALSE(decoder.feed(big));
}

}  // namespace
}  // namespace zuvo::llm
