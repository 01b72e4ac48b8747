/*
 * Runs the Anthropic-style client against a fake server and checks both sides: the results handed
 * to the caller and the requests that arrived. A test first scripts the server, with a default
 * reply, a queue of replies or a fixed JSON route, then calls the client, and only afterwards
 * reads the recorded requests. Together the tests cover how settings turn into headers and body
 * fields, how plain and streamed replies are read, how failures are judged by the health check,
 * and how a conversation with tools is laid out in JSON.
 */
#include "llm/anthropic_compat_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_anthropic_server.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::FakeAnthropicServer;
using zuvo::testing::FakeModelReply;

// Sets just one user message, leaving the token limit and the other options at their defaults, so
// the client's own configuration decides what is sent.
CompletionRequest anthropic_ask(std::string text) {
  CompletionRequest r;
  r.messages = {ChatMessage{.role = "user", .content = std::move(text)}};
  return r;
}

TEST(AnthropicCompatProvider, HeadersAddressAndMaximumTokens) {
  FakeAnthropicServer fake;
  // A configured token limit of 0 stands for "not set" and becomes 8192 on the wire.
  AnthropicCompatProvider defaults(fake.base_url() + "//", "sk-ant", "claude-cfg", 0, 0s, nullptr, 0.7,
                                   discard_logger(), zuvo::real_clock());
  AnthropicCompatProvider small(fake.base_url(), "", "claude-cfg", 4096, 5s, nullptr, 0.7, discard_logger(), zuvo::real_clock());
  EXPECT_EQ(defaults.name(), "anthropic");
  EXPECT_EQ(defaults.models(), std::vector<std::string>{"claude-cfg"});

  CompletionRequest req = anthropic_ask("x");
  req.temperature = 0.3;
  req.stop = {"STOP"};
  ASSERT_TRUE(defaults.complete(Context::background(), req));
  ASSERT_TRUE(small.complete(Context::background(), anthropic_ask("y")));
  // The request's own limit wins over the configured one: 50 is sent although this client is set
  // to 4096.
  CompletionRequest own = anthropic_ask("z");
  own.max_tokens = 50;
  ASSERT_TRUE(small.complete(Context::background(), own));

  const auto requests = fake.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/messages");  // trailing slashes removed
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[0].headers.has("Authorization"));
  // An empty key leaves the header out altogether; it is not sent with an empty value.
  EXPECT_FALSE(requests[1].headers.has("x-api-key"));
  auto first = json_parse(requests[0].body);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["max_tokens"], 8192);
  // The request asked for temperature 0.3 and a stop word, yet neither reaches the body.
  EXPECT_FALSE(first->contains("temperature"));
  EXPECT_FALSE(first->contains("stop"));
  EXPECT_EQ((*json_parse(requests[1].body))["max_tokens"], 4096);
  EXPECT_EQ((*json_parse(requests[2].body))["max_tokens"], 50);
}

TEST(AnthropicCompatProvider, ModelReported) {
  FakeAnthropicServer fake;
  FakeModelReply reply = FakeModelReply::text({"hi"});
  reply.model = "claude-served";
  fake.set_default(reply);
  AnthropicCompatProvider p(fake.base_url(), "", "claude-cfg", 0, 5s, nullptr, 0, discard_logger(), zuvo::real_clock());
  auto whole = p.complete(Context::background(), anthropic_ask("x"));
  auto streamed = p.complete_stream(Context::background(), anthropic_ask("x"), nullptr);
  ASSERT_TRUE(whole && streamed);
  EXPECT_EQ(whole->model, "claude-served");   // the reply's model
  EXPECT_EQ(streamed->model, "claude-cfg");   // streams report the model sent

  // Replaces the scripted reply with a body that has no model field, so the client must fall back
  // on the name it was configured with.
  fake.server().on_json("POST", "/v1/messages",
                        R"({"content":[{"type":"text","text":"no model named"}],"stop_reason":"end_turn"})");
  auto unnamed = p.complete(Context::background(), anthropic_ask("y"));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->model, "claude-cfg");
}

TEST(AnthropicCompatProvider, StreamWithoutMessageDelta) {
  FakeAnthropicServer fake;
  FakeModelReply raw;
  // In the Anthropic stream format, message_delta carries the stop reason and the output token
  // count. Without it the stream still ends normally on message_stop, with an empty finish reason,
  // 0 output tokens and a total equal to the 9 input tokens.
  raw.raw_events = {
      zuvo::testing::sse_event("message_start", R"({"message":{"usage":{"input_tokens":9}}})"),
      zuvo::testing::sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
      zuvo::testing::sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"hey"}})"),
      zuvo::testing::sse_event("message_stop", R"({})"),
  };
  fake.set_default(raw);
  AnthropicCompatProvider p(fake.base_url(), "", "m", 0, 5s, nullptr, 0, discard_logger(), zuvo::real_clock());
  std::vector<StreamDelta> deltas;
  auto r = p.complete_stream(Context::background(), anthropic_ask("x"), [&](const StreamDelta& d) { deltas.push_back(d); });
  ASSERT_TRUE(r) << r.error().text();
  // Only the text event and the end of the stream reach the callback; the message and block start
  // events produce no delta of their own.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].content, "hey");
  EXPECT_EQ(deltas[1].finish_reason, "");
  EXPECT_EQ(r->usage, (TokenUsage{9, 0, 9}));
}

// A base address given with its "/v1" reaches the same messages path as one without it, for every
// request the client makes (whole, streamed, the health check).
TEST(AnthropicCompatProvider, BaseAddressWithOrWithoutV1ReachesTheMessagesPath) {
  FakeAnthropicServer fake;
  for (const std::string_view suffix : {"", "/", "/v1", "/v1/", "/v1?beta=1"}) {
    SCOPED_TRACE(suffix);
    // The server is shared by all rounds, so earlier requests must be dropped for the count of
    // three to hold.
    fake.server().clear_requests();
    AnthropicCompatProvider p(fake.base_url() + std::string(suffix), "sk-ant", "claude-cfg", 0, 5s, nullptr, 0, discard_logger(),
                              zuvo::real_clock());
    ASSERT_TRUE(p.complete(Context::background(), anthropic_ask("x")));
    ASSERT_TRUE(p.complete_stream(Context::background(), anthropic_ask("y"), nullptr));
    ASSERT_TRUE(p.health_check(Context::background()));
    const auto requests = fake.server().requests();
    ASSERT_EQ(requests.size(), 3u);
    // Compares the path and not the full target, because one of the suffixes carries a query
    // string.
    for (const auto& req : requests) EXPECT_EQ(req.path, "/v1/messages") << req.target;
  }
}

TEST(AnthropicCompatProvider, HealthCheck) {
  // The check asks whether the service can be reached with this key, not whether the request was
  // accepted. A rejected request or a rate limit therefore counts as healthy, while a refused key,
  // a missing endpoint or a server error does not.
  struct Case {
    FakeModelReply reply;
    const char* want;  // "" = healthy
  };
  const Case cases[] = {
      {FakeModelReply::text({"h"}), ""},
      {FakeAnthropicServer::invalid_request("max_tokens: too small"), ""},
      {FakeAnthropicServer::invalid_key(), "health check: invalid API key"},
      {FakeAnthropicServer::permission_denied(), "health check: invalid API key"},
      {FakeAnthropicServer::rate_limited(), ""},
      {FakeAnthropicServer::server_error(), "health check: server error (status 500)"},
      {FakeAnthropicServer::overloaded(), "health check: server error (status 529)"},
      {FakeModelReply::error(404, R"({"type":"error","error":{"type":"not_found_error","message":"Not found"}})"),
       "health check: not found (status 404)"},
  };
  FakeAnthropicServer fake;
  AnthropicCompatProvider p(fake.base_url(), "sk-ant", "claude-cfg", 0, 5s, nullptr, 0, discard_logger(), zuvo::real_clock());
  for (const Case& c : cases) {
    // Each reply is queued just before the check that is meant to receive it, which keeps cases
    // and answers in step.
    fake.enqueue(c.reply);
    Status st = p.health_check(Context::background());
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.reply.status;
  }
  auto req = fake.server().wait_for_request(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  // The probe is a very small completion with its own limit of 16 tokens, not the 8192 that an
  // unset limit gives elsewhere. The text is compared exactly, so field order matters too.
  EXPECT_EQ(req->body, R"({"model":"claude-cfg","max_tokens":16,"messages":[{"role":"user","content":"hi"}],"stream":false})");
  EXPECT_EQ(req->header("x-api-key"), "sk-ant");
  EXPECT_FALSE(req->headers.has("Accept") && req->header("Accept") == "text/event-stream");
}

TEST(AnthropicCompatProvider, ConversationWithToolResultsOnTheWire) {
  FakeAnthropicServer fake;
  AnthropicCompatProvider p(fake.base_url(), "", "m", 0, 5s, nullptr, 0, discard_logger(), zuvo::real_clock());
  CompletionRequest req;
  req.system_prompt = "sys";
  // Covers the shapes that need converting: an assistant turn with calls but no text, one call
  // with empty arguments, two tool results in a row, and a user message straight after them.
  req.messages = {
      ChatMessage{.role = "user", .content = "go"},
      ChatMessage{.role = "assistant",
                  .tool_calls = {ToolCall{.id = "a", .type = "function", .function = {"f", "{\"x\":1}"}},
                                 ToolCall{.id = "b", .type = "function", .function = {"g", ""}}}},
      ChatMessage{.role = "tool", .content = "ra", .tool_call_id = "a"},
      ChatMessage{.role = "tool", .content = "rb", .tool_call_id = "b"},
      ChatMessage{.role = "user", .content = "and?"},
  };
  ASSERT_TRUE(p.complete(Context::background(), req));
  auto body = json_parse(fake.request_bodies().at(0));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["system"], "sys");
  // Neighbouring tool results are joined into a single user message, but the user's own "and?"
  // stays separate. Call arguments, held as text, go out as JSON objects, with empty text becoming
  // {}, and the assistant turn gets no empty text block.
  EXPECT_EQ(json_dump((*body)["messages"]),
            R"([{"role":"user","content":"go"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{"x":1}},{"type":"tool_use","id":"b","name":"g","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ra"},{"type":"tool_result","tool_use_id":"b","content":"rb"}]},)"
            R"({"role":"user","content":"and?"}])");
}

}  // namespace
}  // namespace zuvo::llm
