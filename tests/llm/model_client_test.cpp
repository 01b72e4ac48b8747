// The behaviour both model clients share, run against each client's fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "llm/anthropic_compat_provider.h"
#include "llm/error_kind.h"
#include "llm/openai_compat_provider.h"
#include "llm/stepping_clock.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_clock.h"
#include "support/fake_openai_server.h"
#include "support/fake_peers.h"
#include "support/waits.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::FakeAnthropicServer;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeModelService;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeServer;
using zuvo::testing::FakeToolCall;

struct ErrorCase {
  const char* name;
  FakeModelReply reply;
  ErrorKind kind;
  int attempts;  // of a non-streamed call
};

// A stream in the service's own framing, and whether it is a whole answer.
struct StreamCase {
  const char* name;
  std::vector<std::string> events;
  bool whole;
  const char* error_part;  // a failed call's error holds this
  bool cut = false;        // the connection breaks after the events (the body never ends)
};

// Six pieces of answer text in a stream: what a broken stream had delivered before it broke.
const std::vector<std::string> kSixPieces = {"one ", "two ", "three ", "four ", "five ", "six"};

// One client kind with its fake service.
class ClientHarness {
 public:
  virtual ~ClientHarness() = default;
  std::shared_ptr<StreamingProvider> make(const std::string& key, Duration timeout,
                                          std::shared_ptr<PromptCache> cache, Logger& log, Clock& clock,
                                          SecretsSource secrets = {}) {
    return make_at(base_url(), key, timeout, std::move(cache), log, clock, std::move(secrets));
  }
  virtual std::shared_ptr<StreamingProvider> make_at(const std::string& base_url, const std::string& key,
                                                     Duration timeout, std::shared_ptr<PromptCache> cache,
                                                     Logger& log, Clock& clock, SecretsSource secrets = {}) = 0;
  virtual std::string base_url() = 0;
  // The path of the model requests below the server's root.
  virtual std::string model_path() = 0;
  virtual std::vector<ErrorCase> error_cases() = 0;
  // Streams that carry an error or end without their end marker, and the endings that are whole.
  virtual std::vector<StreamCase> stream_cases() = 0;
  // The events of the stream's text pieces, then its end as the service writes it.
  virtual std::vector<std::string> pieces(const std::vector<std::string>& texts) = 0;
  virtual std::vector<std::string> ending() = 0;
  // The event in which the service reports an error in a stream, with its error body.
  virtual std::string error_event(std::string_view report) = 0;
  // The same error in the other framing the wire's standard reads as one: without or with the
  // "event: error" line.
  virtual std::string other_error_event(std::string_view report) = 0;
  // Events that keep a connection alive and carry no answer: a comment, an empty event, and the
  // wire's own empty or ping events.
  virtual std::vector<std::string> keep_alives() = 0;
  // The events of the model's reasoning (not kept as text, but the answer under way).
  virtual std::vector<std::string> reasoning(const std::vector<std::string>& texts) = 0;
  // A whole (non-streamed) answer "Hello whole", finished normally, 3 tokens in and 2 out.
  virtual std::string whole_answer() = 0;
  virtual FakeModelService& service() = 0;

  static std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The events with the last `bytes` bytes of the last one left out.
  static std::vector<std::string> last_cut(std::vector<std::string> events, std::size_t bytes) {
    events.back().resize(events.back().size() - bytes);
    return events;
  }

  void set_default(FakeModelReply reply) { service().set_default(std::move(reply)); }
  void enqueue(FakeModelReply reply) { service().enqueue(std::move(reply)); }
  FakeServer& server() { return service().server(); }
  std::vector<std::string> bodies() { return service().request_bodies(); }
};

class OpenAIHarness final : public ClientHarness {
 public:
  std::shared_ptr<StreamingProvider> make_at(const std::string& base_url, const std::string& key, Duration timeout,
                                             std::shared_ptr<PromptCache> cache, Logger& log, Clock& clock,
                                             SecretsSource secrets) override {
    return std::make_shared<OpenAICompatProvider>(base_url, key, "model-cfg", timeout, std::move(cache), log, clock,
                                                  std::move(secrets));
  }
  std::string base_url() override { return fake.base_url(); }
  std::string model_path() override { return "/v1/chat/completions"; }
  static std::string chunk(const std::string& delta, const std::string& finish = "null") {
    return zuvo::testing::sse_data(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" +
                                   delta + R"(,"finish_reason":)" + finish + "}]}");
  }
  std::vector<std::string> pieces(const std::vector<std::string>& texts) override {
    std::vector<std::string> out = {chunk(R"({"role":"assistant","content":""})")};
    for (const auto& t : texts) out.push_back(chunk(json_dump(Json{{"content", t}})));
    return out;
  }
  std::vector<std::string> ending() override { return {chunk("{}", "\"stop\""), zuvo::testing::sse_data("[DONE]")}; }
  std::string error_event(std::string_view report) override { return zuvo::testing::sse_data(report); }
  std::string other_error_event(std::string_view report) override { return zuvo::testing::sse_event("error", report); }
  std::vector<std::string> keep_alives() override {
    return {": keep-alive\n\n", "data:\n\n", chunk("{}"), zuvo::testing::sse_data(R"({"id":"c1","choices":[]})"),
            chunk(R"({"role":"assistant","content":""})")};
  }
  std::vector<std::string> reasoning(const std::vector<std::string>& texts) override {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(chunk(json_dump(Json{{"reasoning_content", t}})));
    return out;
  }
  std::vector<StreamCase> stream_cases() override {
    const auto six = pieces(kSixPieces);
    return {
        {"neither a finish reason nor [DONE]", six, false, "unexpected EOF"},
        {"text, then the connection breaks", six, false, "stream read error", true},
        {"a finish reason without [DONE]", joined(six, {chunk("{}", "\"stop\"")}), true, ""},
        {"a finish reason, then the connection breaks", joined(six, {chunk("{}", "\"stop\"")}), true, "", true},
        {"[DONE] without a finish reason", joined(six, {zuvo::testing::sse_data("[DONE]")}), true, ""},
        {"[DONE] without its blank line", joined(six, {"data: [DONE]\n"}), true, ""},
        {"[DONE] without its line end", joined(six, {"data: [DONE]"}), true, ""},
    };
  }
  std::string whole_answer() override {
    return R"({"id":"w1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello whole"},)"
           R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
  }
  FakeModelService& service() override { return fake; }
  std::vector<ErrorCase> error_cases() override {
    return {
        {"401 invalid key", FakeOpenAIServer::invalid_key(), ErrorKind::kAuth, 1},
        {"429 rate limited", FakeOpenAIServer::rate_limited(), ErrorKind::kRateLimit, 4},
        {"500 server error", FakeOpenAIServer::server_error(), ErrorKind::kUnknown, 4},
        {"503 unavailable", FakeOpenAIServer::unavailable(), ErrorKind::kTransient, 4},
        {"400 context length", FakeOpenAIServer::context_length_exceeded(), ErrorKind::kContextLimit, 1},
        {"400 bad request", FakeOpenAIServer::bad_request(), ErrorKind::kFormat, 1},
        {"402 payment", FakeModelReply::error(402, R"({"error":{"message":"Payment Required"}})"), ErrorKind::kBilling,
         1},
        {"server error in a 200 answer", FakeModelReply::in_ok_answer(FakeOpenAIServer::server_error()), ErrorKind::kUnknown, 4},
        {"rate limit in a 200 answer", FakeModelReply::in_ok_answer(FakeOpenAIServer::rate_limited()), ErrorKind::kRateLimit, 4},
        {"context length in a 200 answer", FakeModelReply::in_ok_answer(FakeOpenAIServer::context_length_exceeded()),
         ErrorKind::kContextLimit, 1},
    };
  }

  FakeOpenAIServer fake;
};

class AnthropicHarness final : public ClientHarness {
 public:
  std::shared_ptr<StreamingProvider> make_at(const std::string& base_url, const std::string& key, Duration timeout,
                                             std::shared_ptr<PromptCache> cache, Logger& log, Clock& clock,
                                             SecretsSource secrets) override {
    return std::make_shared<AnthropicCompatProvider>(base_url, key, "model-cfg", 0, timeout, std::move(cache), 0.0, log,
                                                     clock, std::move(secrets));
  }
  std::string base_url() override { return fake.base_url(); }
  std::string model_path() override { return "/v1/messages"; }
  static std::string event(const std::string& name, const std::string& data) {
    return zuvo::testing::sse_event(name, data);
  }
  std::vector<std::string> pieces(const std::vector<std::string>& texts) override {
    std::vector<std::string> out = {
        event("message_start", R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant",)"
                               R"("content":[],"model":"model-cfg","usage":{"input_tokens":3,"output_tokens":1}}})"),
        event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        event("ping", R"({"type":"ping"})")};
    for (const auto& t : texts) {
      out.push_back(event("content_block_delta",
                          json_dump(Json{{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", Json{{"type", "text_delta"}, {"text", t}}}})));
    }
    return out;
  }
  std::vector<std::string> ending() override {
    return {event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
            event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6}})"),
            event("message_stop", R"({"type":"message_stop"})")};
  }
  std::string error_event(std::string_view report) override { return event("error", std::string(report)); }
  std::string other_error_event(std::string_view report) override { return zuvo::testing::sse_data(report); }
  std::vector<std::string> keep_alives() override {
    return {": ping\n\n", "data:\n\n", event("ping", R"({"type": "ping"})"), zuvo::testing::sse_data(R"({"type": "ping"})")};
  }
  std::vector<std::string> reasoning(const std::vector<std::string>& texts) override {
    std::vector<std::string> out = {
        event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})")};
    for (const auto& t : texts) {
      out.push_back(event("content_block_delta",
                          json_dump(Json{{"type", "content_block_delta"},
                                         {"index", 1},
                                         {"delta", Json{{"type", "thinking_delta"}, {"thinking", t}}}})));
    }
    out.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":1})"));
    return out;
  }
  std::vector<StreamCase> stream_cases() override {
    const auto six = pieces(kSixPieces);
    std::vector<std::string> no_stop = joined(six, ending());
    no_stop.pop_back();
    std::vector<std::string> no_stop_reason = no_stop;
    no_stop_reason.pop_back();
    return {
        {"no message_stop after the stop reason", no_stop, true, ""},
        {"the stop reason, then the connection breaks", no_stop, true, "", true},
        {"the last block closed, no stop reason", no_stop_reason, false, "unexpected EOF"},
        {"the last block closed, then the connection breaks", no_stop_reason, false, "stream read error", true},
        {"no end at all", six, false, "unexpected EOF"},
        {"the usual end", joined(six, ending()), true, ""},
        {"message_stop without its blank line", last_cut(joined(six, ending()), 1), true, ""},
        {"message_stop without its line end", last_cut(joined(six, ending()), 2), true, ""},
        {"message_stop cut in its data after the stop reason", last_cut(joined(six, ending()), 25), true, ""},
    };
  }
  std::string whole_answer() override {
    return R"({"id":"m1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello whole"}],)"
           R"("model":"model-cfg","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":2}})";
  }
  FakeModelService& service() override { return fake; }
  std::vector<ErrorCase> error_cases() override {
    return {
        {"401 invalid key", FakeAnthropicServer::invalid_key(), ErrorKind::kAuth, 1},
        {"403 permission", FakeAnthropicServer::permission_denied(), ErrorKind::kAuth, 1},
        {"429 rate limited", FakeAnthropicServer::rate_limited(), ErrorKind::kRateLimit, 4},
        {"500 api error", FakeAnthropicServer::server_error(), ErrorKind::kUnknown, 4},
        {"529 overloaded", FakeAnthropicServer::overloaded(), ErrorKind::kUnknown, 4},
        {"400 prompt too long", FakeAnthropicServer::prompt_too_long(), ErrorKind::kContextLimit, 1},
        {"400 low credit", FakeAnthropicServer::low_credit(), ErrorKind::kBilling, 1},
        {"400 invalid request", FakeAnthropicServer::invalid_request("messages: field required"), ErrorKind::kFormat,
         1},
        {"overloaded in a 200 answer", FakeModelReply::in_ok_answer(FakeAnthropicServer::overloaded()), ErrorKind::kUnknown, 4},
        {"prompt too long in a 200 answer", FakeModelReply::in_ok_answer(FakeAnthropicServer::prompt_too_long()),
         ErrorKind::kContextLimit, 1},
        {"invalid key in a 200 answer", FakeModelReply::in_ok_answer(FakeAnthropicServer::invalid_key()), ErrorKind::kAuth, 1},
    };
  }

  FakeAnthropicServer fake;
};

// Collects the deltas of one streamed call.
struct Collected {
  std::vector<std::string> texts;
  std::vector<std::string> finals;  // finish reasons of the final deltas

  // The fakes send no empty text pieces, so a delta without text is the final one.
  StreamCallback callback() {
    return [this](const StreamDelta& d) {
      EXPECT_TRUE(d.tool_calls.empty());
      if (d.content.empty()) {
        finals.push_back(d.finish_reason);
      } else {
        EXPECT_TRUE(d.finish_reason.empty());
        texts.push_back(d.content);
      }
    };
  }
};

enum class Kind { kOpenAI, kAnthropic };

class ModelClientTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kOpenAI) {
      harness_ = std::make_unique<OpenAIHarness>();
    } else {
      harness_ = std::make_unique<AnthropicHarness>();
    }
  }

  std::shared_ptr<StreamingProvider> client(Duration timeout = 10s, std::shared_ptr<PromptCache> cache = nullptr) {
    return harness_->make("sk-secret-key", timeout, std::move(cache), log_, clock_);
  }

  static CompletionRequest hello() {
    CompletionRequest r;
    r.system_prompt = "you are terse";
    r.messages = {ChatMessage{.role = "user", .content = "say hello"}};
    return r;
  }

  // One streamed call answered by hand with a body that has neither a length nor chunks: the head
  // and `body` written raw, then the connection closed or, without `close`, held open.
  Result<CompletionResponse> raw_stream_call(const std::string& body, bool close, Collected& got) {
    zuvo::testing::FakeLineServer peer;
    const std::string root = "http://127.0.0.1:" + std::to_string(peer.port());
    const std::string base = GetParam() == Kind::kOpenAI ? root + "/v1" : root;
    auto provider = harness_->make_at(base, "sk-secret-key", 10s, nullptr, log_, clock_);
    Result<CompletionResponse> r = fail("not run");
    std::thread call([&] { r = provider->complete_stream(Context::background(), hello(), got.callback()); });
    EXPECT_TRUE(peer.wait_for_line_with("POST ", 1, zuvo::testing::kWait));
    EXPECT_TRUE(peer.wait_for_line_with("Content-Length", 1, zuvo::testing::kWait));
    peer.send_raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body);
    if (close) peer.drop();
    call.join();
    return r;
  }

  std::unique_ptr<ClientHarness> harness_;
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view line) {
                std::lock_guard lock(log_mu_);
                log_lines_.emplace_back(line);
              }};
  testing::SteppingClock clock_;
};

TEST_P(ModelClientTest, StreamedAndWholeAnswersAgree) {
  FakeModelReply reply = FakeModelReply::text({"Hel", "lo", ", 世界"});
  reply.prompt_tokens = 12;
  reply.completion_tokens = 5;
  harness_->set_default(reply);
  auto provider = client();

  auto whole = provider->complete(Context::background(), hello());
  ASSERT_TRUE(whole) << whole.error().text();
  Collected got;
  auto streamed = provider->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_TRUE(streamed) << streamed.error().text();
  auto silent = provider->complete_stream(Context::background(), hello(), nullptr);
  ASSERT_TRUE(silent) << silent.error().text();

  EXPECT_EQ(whole->content, "Hello, 世界");
  EXPECT_EQ(whole->finish_reason, "stop");
  EXPECT_EQ(whole->model, "model-cfg");
  EXPECT_EQ(whole->usage, (TokenUsage{12, 5, 17}));
  EXPECT_TRUE(whole->tool_calls.empty());
  for (const auto* r : {&*streamed, &*silent}) {
    EXPECT_EQ(r->content, whole->content);
    EXPECT_EQ(r->finish_reason, whole->finish_reason);
    EXPECT_EQ(r->model, whole->model);
    EXPECT_EQ(r->usage, whole->usage);
    EXPECT_TRUE(r->tool_calls.empty());
  }
  EXPECT_EQ(got.texts, (std::vector<std::string>{"Hel", "lo", ", 世界"}));
  EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));

  const auto bodies = harness_->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  auto first = json_parse(bodies[0]);
  auto second = json_parse(bodies[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["model"], "model-cfg");
  EXPECT_EQ((*first)["stream"], false);
  EXPECT_EQ((*second)["stream"], true);
  const auto requests = harness_->server().requests();
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_NE(requests[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
}

TEST_P(ModelClientTest, ToolCallsAreAssembledWhole) {
  FakeModelReply reply;
  reply.pieces = {"Let me look."};
  reply.tool_calls = {FakeToolCall{"call_1", "search", R"({"query":"weather in Oslo","limit":3})"},
                      FakeToolCall{"call_2", "open_url", R"({"url":"https://example.com/a?b=c&d=e"})"}};
  harness_->set_default(reply);
  auto provider = client();

  CompletionRequest req = hello();
  req.tools = {ToolDef{.function = {.name = "search", .description = "web search",
                                    .parameters = R"({"type":"object","properties":{"query":{"type":"string"}}})"}}};
  auto whole = provider->complete(Context::background(), req);
  ASSERT_TRUE(whole) << whole.error().text();
  Collected got;
  auto streamed = provider->complete_stream(Context::background(), req, got.callback());
  ASSERT_TRUE(streamed) << streamed.error().text();

  const std::vector<ToolCall> want = {
      ToolCall{.id = "call_1", .type = "function", .function = {"search", R"({"query":"weather in Oslo","limit":3})"}},
      ToolCall{.id = "call_2", .type = "function", .function = {"open_url", R"({"url":"https://example.com/a?b=c&d=e"})"}},
  };
  // The whole answer of the Anthropic service carries the input as JSON, which comes back re-encoded.
  for (const auto* r : {&*whole, &*streamed}) {
    ASSERT_EQ(r->tool_calls.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r->tool_calls[i].id, want[i].id);
      EXPECT_EQ(r->tool_calls[i].type, "function");
      EXPECT_EQ(r->tool_calls[i].function.name, want[i].function.name);
      auto args = json_parse(r->tool_calls[i].function.arguments);
      ASSERT_TRUE(args) << r->tool_calls[i].function.arguments;
      EXPECT_EQ(*args, *json_parse(want[i].function.arguments));
    }
    EXPECT_EQ(r->finish_reason, "tool_calls");
    EXPECT_EQ(r->content, "Let me look.");
  }
  EXPECT_EQ(streamed->tool_calls, want);  // streamed fragments are joined byte for byte
  EXPECT_EQ(got.finals, (std::vector<std::string>{"tool_calls"}));
}

TEST_P(ModelClientTest, ErrorStatusesClassify) {
  for (ErrorCase& c : harness_->error_cases()) {
    SCOPED_TRACE(c.name);
    harness_->server().clear_requests();
    harness_->set_default(c.reply);
    testing::SteppingClock clock;
    auto provider = harness_->make("sk-secret-key", 10s, nullptr, log_, clock);

    auto whole = provider->complete(Context::background(), hello());
    ASSERT_FALSE(whole);
    const std::string text = whole.error().text();
    // The fake ends its JSON bodies with a line feed; the body is quoted whole.
    // A refusal asked once says so; retries that ran out say that.
    const std::string_view prefix = c.attempts == 1 ? "llm request refused, not retried" : "llm request failed after retries";
    EXPECT_EQ(trim_space(text), fmt::format("{}: api error (status {}): {}", prefix, c.reply.status, c.reply.error_body));
    EXPECT_EQ(classify_error(whole.error()), c.kind) << text;
    EXPECT_EQ(harness_->server().request_count(), static_cast<std::size_t>(c.attempts));
    const std::vector<Duration> all_waits = {1s, 2s, 4s};
    EXPECT_EQ(clock.sleeps(), std::vector<Duration>(all_waits.begin(), all_waits.begin() + (c.attempts - 1)));

    Collected got;
    auto streamed = provider->complete_stream(Context::background(), hello(), got.callback());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(trim_space(streamed.error().text()),
              fmt::format("stream api error (status {}): {}", c.reply.status, c.reply.error_body));
    EXPECT_EQ(classify_error(streamed.error()), c.kind);
    EXPECT_TRUE(got.texts.empty());
    EXPECT_TRUE(got.finals.empty());
  }
}

// An error body under an event-stream head fails the stream with the service's words, as it does
// under a JSON head, also after blank lines and a byte-order mark.
TEST_P(ModelClientTest, ErrorBodyUnderAnEventStreamHeadIsTheError) {
  for (ErrorCase& c : harness_->error_cases()) {
    if (c.reply.status != 200) continue;
    for (const std::string lead : {"", "\xEF\xBB\xBF", "\n\r\n", " \n\xEF\xBB\xBF\n"}) {
      SCOPED_TRACE(fmt::format("{}, lead {}", c.name, json_dump(Json(lead))));
      harness_->server().on("POST", harness_->model_path(),
                            zuvo::testing::reply_body("text/event-stream", lead + c.reply.error_body));
      Collected got;
      auto streamed = client()->complete_stream(Context::background(), hello(), got.callback());
      ASSERT_FALSE(streamed) << "taken as an answer: " << streamed->content;
      EXPECT_EQ(trim_space(streamed.error().text()),
                fmt::format("stream api error (status 200): {}", trim_space(c.reply.error_body)));
      EXPECT_EQ(classify_error(streamed.error()), c.kind);
      EXPECT_TRUE(got.texts.empty());
      EXPECT_TRUE(got.finals.empty());
    }
  }
}

// An error the service reports inside a stream, after some text, is quoted and classified as the
// same body in a whole answer is: the stream is not tried again after an auth error, and a rate
// limit reads as one. Words that name no class make a broken-off stream transient, as a cut is.
// Both framings count, with the "event: error" line and without it (each Anthropic event's data
// names its type).
TEST_P(ModelClientTest, StreamErrorEventsClassifyAsTheSameWordsInAWholeAnswer) {
  const std::string stream_prefix = "stream api error (status 200): ";
  for (ErrorCase& c : harness_->error_cases()) {
    SCOPED_TRACE(c.name);
    const std::string report(trim_space(c.reply.error_body));
    harness_->set_default(FakeModelReply::in_ok_answer(FakeModelReply::error(c.reply.status, report)));
    testing::SteppingClock clock;
    auto provider = harness_->make("sk-secret-key", 10s, nullptr, log_, clock);
    const std::size_t before = harness_->server().requests_to(harness_->model_path()).size();
    auto whole = provider->complete(Context::background(), hello());
    ASSERT_FALSE(whole);
    // Asked once, the refusal says so; asked again, that retries ran out.
    const bool once = harness_->server().requests_to(harness_->model_path()).size() == before + 1;
    const std::string whole_prefix =
        std::string(once ? "llm request refused, not retried" : "llm request failed after retries") + ": api error (status 200): ";
    ASSERT_TRUE(whole.error().text().starts_with(whole_prefix)) << whole.error().text();

    for (const bool usual_end : {false, true}) for (const bool event_line : {false, true}) {
      SCOPED_TRACE(fmt::format("usual end {}, other framing {}", usual_end, event_line));
      FakeModelReply reply;
      const std::string error = event_line ? harness_->other_error_event(report) : harness_->error_event(report);
      reply.raw_events = ClientHarness::joined(harness_->pieces({"one ", "two"}), {error});
      if (usual_end) reply.raw_events = ClientHarness::joined(reply.raw_events, harness_->ending());
      harness_->enqueue(reply);
      Collected got;
      auto streamed = provider->complete_stream(Context::background(), hello(), got.callback());
      ASSERT_FALSE(streamed) << "taken as an answer: " << streamed->content;
      // The fake ends a whole body with a line feed.
      const std::string quote(trim_space(whole.error().text().substr(whole_prefix.size())));
      const ErrorKind kind = classify_error(whole.error());
      EXPECT_EQ(streamed.error().text(),
                stream_prefix + (kind == ErrorKind::kUnknown ? "temporary failure, the service broke off the stream: " : "") + quote);
      EXPECT_EQ(classify_error(streamed.error()), kind == ErrorKind::kUnknown ? ErrorKind::kTransient : kind)
          << streamed.error().text();
      EXPECT_TRUE(got.finals.empty());
      EXPECT_EQ(got.texts, (std::vector<std::string>{"one ", "two"}));  // the caller withdraws them
    }
  }
}

// What an answer's body is decides how it is read, whatever its head says: an event stream as a
// stream, a JSON answer whole, to a streamed call and a plain one, after blank lines and a
// byte-order mark, and with its first bytes written one by one.
TEST_P(ModelClientTest, TheBodyNotItsHeadDecidesHowItIsRead) {
  std::string stream_body;
  for (const auto& e : ClientHarness::joined(harness_->pieces(kSixPieces), harness_->ending())) stream_body += e;
  const std::string six = "one two three four five six";
  const std::string json_body = harness_->whole_answer();
  for (const std::string head : {"application/json", "application/json; charset=utf-8", "text/event-stream", "text/plain", ""}) {
    for (const std::string lead : {"", "\xEF\xBB\xBF", "\n\n", "\r\n \xEF\xBB\xBF"}) {
      SCOPED_TRACE(fmt::format("head {}, lead {}", json_dump(Json(head)), json_dump(Json(lead))));
      for (const auto& [body, want] : {std::pair{lead + stream_body, six}, std::pair{lead + json_body, std::string("Hello whole")}}) {
        harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_body(head, body));
        Collected got;
        auto streamed = client()->complete_stream(Context::background(), hello(), got.callback());
        ASSERT_TRUE(streamed) << streamed.error().text();
        EXPECT_EQ(streamed->content, want);
        EXPECT_EQ(streamed->finish_reason, "stop");
        EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));
        auto plain = client()->complete(Context::background(), hello());
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_EQ(plain->content, want);
        EXPECT_EQ(plain->finish_reason, "stop");
      }
    }
  }
  // The first bytes one by one: the form is known only once a byte other than a blank or the mark came.
  zuvo::testing::SseScript script;
  const std::string body = "\n\xEF\xBB\xBF" + stream_body;
  for (std::size_t i = 0; i < 12; ++i) script.events.push_back(body.substr(i, 1));
  script.events.push_back(body.substr(12));
  script.content_type = "application/json";
  harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_sse(script));
  Collected got;
  auto streamed = client()->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_EQ(streamed->content, six);
  EXPECT_EQ(got.texts, kSixPieces);

  // A first line that is a field the standard does not know is ignored as the standard says: the
  // stream is read whatever the head says.
  for (const std::string head : {"application/json", "text/plain", "text/event-stream"}) {
    SCOPED_TRACE(head);
    harness_->server().on("POST", harness_->model_path(),
                          zuvo::testing::reply_body(head, "x-request-id: 5b1c0e2a-77\n" + stream_body));
    auto first_field = client()->complete_stream(Context::background(), hello(), nullptr);
    ASSERT_TRUE(first_field) << first_field.error().text();
    EXPECT_EQ(first_field->content, six);
    auto plain = client()->complete(Context::background(), hello());
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->content, six);
  }
}

// An "error" member that carries nothing beside an answer reports no error, on both wires, in a
// stream and in a whole answer, nor does one whose words say there is none (a zero code, an empty
// message, "success"); one that carries something fails the call.
TEST_P(ModelClientTest, AnErrorMemberThatCarriesNothingIsNoError) {
  const std::vector<std::string> events = ClientHarness::joined(harness_->pieces(kSixPieces), harness_->ending());
  const std::string whole_answer = harness_->whole_answer();
  for (const std::string member : {"null", "\"\"", "false", "0", "{}", "[]", R"({"code":0,"message":""})", "\"success\"",
                                   R"({"code":0,"message":"Success"})", R"({"code":"","message":"ok","details":[]})",
                                   R"({"message":"boom"})"}) {
    SCOPED_TRACE(member);
    zuvo::testing::SseScript script;
    for (const std::string& e : events) script.events.push_back(replace_all(e, "data: {\"", "data: {\"error\":" + member + ",\""));
    harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_sse(script));
    auto streamed = client()->complete_stream(Context::background(), hello(), nullptr);
    harness_->server().on("POST", harness_->model_path(),
                          zuvo::testing::reply_body("application/json", "{\"error\":" + member + "," + whole_answer.substr(1)));
    auto json_to_stream = client()->complete_stream(Context::background(), hello(), nullptr);
    auto whole = client()->complete(Context::background(), hello());
    if (member.find("boom") != std::string::npos) {
      // An Anthropic stream reports its errors in "error" events only.
      EXPECT_EQ(!streamed, GetParam() == Kind::kOpenAI);
      for (const auto* r : {&json_to_stream, &whole}) {
        ASSERT_FALSE(*r) << "taken as an answer: " << (*r)->content;
        EXPECT_NE(r->error().text().find("boom"), std::string::npos) << r->error().text();
      }
      continue;
    }
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(streamed->content, "one two three four five six");
    ASSERT_TRUE(json_to_stream) << json_to_stream.error().text();
    EXPECT_EQ(json_to_stream->content, "Hello whole");
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->content, "Hello whole");
  }
}

TEST_P(ModelClientTest, LargeErrorBodiesAreQuotedShortAndReflectedKeysRedacted) {
  const std::string body = R"({"error":"invalid key sk-reflected-0123456789abcdef, Authorization: Bearer tok9Secret"})" +
                           std::string(200000, 'x');
  harness_->set_default(FakeModelReply::error(503, body));
  testing::SteppingClock clock;
  auto provider = harness_->make("sk-secret-key", 10s, nullptr, log_, clock);
  auto whole = provider->complete(Context::background(), hello());
  ASSERT_FALSE(whole);
  Collected got;
  auto streamed = provider->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_FALSE(streamed);
  for (const std::string& text : {whole.error().text(), streamed.error().text()}) {
    SCOPED_TRACE(text.substr(0, 200));
    EXPECT_LT(text.size(), 2000u);
    EXPECT_NE(text.find("(status 503)"), std::string::npos);
    EXPECT_NE(text.find("[redacted]"), std::string::npos);
    EXPECT_EQ(text.find("sk-reflected"), std::string::npos);
    EXPECT_EQ(text.find("tok9Secret"), std::string::npos);
    EXPECT_EQ(classify_error(whole.error()), ErrorKind::kTransient);
  }
  std::lock_guard lock(log_mu_);
  for (const std::string& line : log_lines_) {
    EXPECT_LT(line.size(), 4000u);
    EXPECT_EQ(line.find("sk-reflected"), std::string::npos) << line.substr(0, 200);
  }
}

// A streamed error body is quoted as the same body of a whole call is: a reflected key across the
// quote's cut shows none of its bytes, and the quote gives the body's whole size.
TEST_P(ModelClientTest, AStreamedErrorIsQuotedAsAWholeCallsIs) {
  const std::string key = "sk-reflected-0123456789abcdefghijklmnop";
  for (std::size_t before : {kQuotedBodyBytes - 30, kQuotedBodyBytes - 6, kQuotedBodyBytes - 1}) {
    SCOPED_TRACE(before);
    const std::string body = std::string(before, ' ') + key + " " + std::string(100000, 'y');
    harness_->set_default(FakeModelReply::error(503, body));
    auto whole = client()->complete(Context::background(), hello());
    ASSERT_FALSE(whole);
    Collected got;
    auto streamed = client()->complete_stream(Context::background(), hello(), got.callback());
    ASSERT_FALSE(streamed);
    const std::string whole_prefix = "llm request failed after retries: api error (status 503): ";
    const std::string streamed_prefix = "stream api error (status 503): ";
    ASSERT_TRUE(whole.error().text().starts_with(whole_prefix)) << whole.error().text();
    ASSERT_TRUE(streamed.error().text().starts_with(streamed_prefix)) << streamed.error().text();
    const std::string quote = whole.error().text().substr(whole_prefix.size());
    EXPECT_EQ(streamed.error().text().substr(streamed_prefix.size()), quote);
    EXPECT_TRUE(trim_space(quote).ends_with(fmt::format("… ({} bytes)", body.size() + 1))) << quote;  // the fake's line feed
    for (std::size_t n = 4; n <= key.size(); ++n) EXPECT_EQ(quote.find(key.substr(0, n)), std::string::npos) << n;
  }
}

// The secrets the program holds, as a client is given them: the client's own key, another
// provider's, and an address's password. None is shaped like a key the pattern redaction knows.
const std::string kOwnKey = "kx.91-QZ_w8.mv-3Ta";
const std::string kOtherKey = "pq.55-RT_z2.nb-7Yc";
const std::string kPassword = "Pg-pass-word77";
KnownSecrets held_secrets() {
  KnownSecrets s;
  s.add("llm.api_key", kOwnKey);
  s.add("provider.p1.api_key", kOtherKey);
  s.add(address_secrets("postgres://svc:" + kPassword + "@db.internal/zuvo", "memory.postgres_url"));
  return s;
}
bool shows_secret(std::string_view text) {
  for (const std::string& s : {kOwnKey, kOtherKey, kPassword}) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Every request a client sends shows the program's secrets only by their names, wherever the
// program put them: the system prompt (skills, identity, memory, tasks), history, tool calls and
// tool results; whole and streamed.
TEST_P(ModelClientTest, HeldSecretsReachTheServiceOnlyByTheirNames) {
  FakeModelReply reply;
  reply.pieces = {"ok"};
  harness_->set_default(reply);
  auto provider = harness_->make(kOwnKey, 10s, std::make_shared<PromptCache>(8, 1h, clock_), log_, clock_,
                                 [] { return held_secrets(); });
  CompletionRequest req;
  req.system_prompt = "skill: call with " + kOwnKey + "\nmemory: db postgres://svc:" + kPassword + "@db.internal/zuvo";
  req.messages = {
      ChatMessage{.role = "user", .content = "my other key is " + kOtherKey},
      ChatMessage{.role = "assistant",
                  .content = "",
                  .tool_calls = {ToolCall{.id = "call_1", .type = "function",
                                          .function = {"write_file", json_dump(Json{{"content", "k=\"" + kOwnKey + "\""}})}}}},
      ChatMessage{.role = "tool", .content = "read: " + kOtherKey, .tool_call_id = "call_1"},
      ChatMessage{.role = "user", .content = "and again " + kOwnKey},
  };
  ASSERT_TRUE(provider->complete(Context::background(), req));
  Collected got;
  ASSERT_TRUE(provider->complete_stream(Context::background(), req, got.callback()));
  req.tools = {ToolDef{.function = {.name = "t", .description = "uses " + kOwnKey, .parameters = "{}"}}};
  ASSERT_TRUE(provider->complete(Context::background(), req));

  const auto bodies = harness_->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 300));
    EXPECT_FALSE(shows_secret(body));
    EXPECT_TRUE(json_parse(body)) << "the body stays JSON";
    EXPECT_NE(body.find("[secret:llm.api_key]"), std::string::npos);
    EXPECT_NE(body.find("[secret:provider.p1.api_key]"), std::string::npos);
    EXPECT_NE(body.find("postgres://svc:[secret:memory.postgres_url-password]@db.internal"), std::string::npos);
  }
}

// An error text of the service is masked whole before it is cut: a key standing across the quote's
// end shows none of its bytes, in a whole answer's error, a streamed one's, and an error event.
TEST_P(ModelClientTest, AKeyAcrossTheQuoteCutOfAnErrorIsHiddenWhole) {
  testing::SteppingClock clock;
  auto provider = harness_->make(kOwnKey, 10s, nullptr, log_, clock, [] { return held_secrets(); });
  for (std::size_t before : {kQuotedBodyBytes - 15, kQuotedBodyBytes - 3, kQuotedBodyBytes + 2}) {
    SCOPED_TRACE(before);
    const std::string quoted = std::string(before, 'x') + kOwnKey + " and " + kOtherKey + std::string(3000, 'y');
    harness_->server().clear_requests();
    harness_->set_default(FakeModelReply::error(401, quoted));
    auto whole = provider->complete(Context::background(), hello());
    ASSERT_FALSE(whole);
    Collected got;
    auto streamed = provider->complete_stream(Context::background(), hello(), got.callback());
    ASSERT_FALSE(streamed);
    FakeModelReply event;
    event.raw_events = GetParam() == Kind::kOpenAI
                           ? std::vector<std::string>{zuvo::testing::sse_data(json_dump(Json{{"error", quoted}}))}
                           : std::vector<std::string>{zuvo::testing::sse_event("error", json_dump(Json{{"error", quoted}}))};
    harness_->enqueue(event);
    auto reported = provider->complete_stream(Context::background(), hello(), got.callback());
    ASSERT_FALSE(reported);
    for (const std::string& text : {whole.error().text(), streamed.error().text(), reported.error().text()}) {
      SCOPED_TRACE(text.substr(text.size() > 80 ? text.size() - 80 : 0));
      for (std::size_t cut = 4; cut <= kOwnKey.size(); ++cut) {
        EXPECT_EQ(text.find(kOwnKey.substr(0, cut)), std::string::npos) << "the key's first " << cut << " bytes";
      }
      EXPECT_FALSE(shows_secret(text));
    }
  }
}

// An answer that cannot be read is previewed in its error: the secrets are hidden in all of it
// before the preview is cut, so a key across the preview's end shows none of its bytes.
TEST_P(ModelClientTest, AKeyAcrossThePreviewCutOfAnUnreadableAnswerIsHiddenWhole) {
  testing::SteppingClock clock;
  auto provider = harness_->make(kOwnKey, 10s, nullptr, log_, clock, [] { return held_secrets(); });
  for (std::size_t before : {std::size_t{190}, std::size_t{197}, std::size_t{199}}) {
    SCOPED_TRACE(before);
    const std::string body = "<html>" + std::string(before - 6, 'x') + kOwnKey + "</html>";
    harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_body("application/json", body));
    Collected none;
    auto streamed = provider->complete_stream(Context::background(), hello(), none.callback());
    ASSERT_FALSE(streamed);
    const std::string text = streamed.error().text();
    EXPECT_TRUE(text.starts_with("temporary failure, the service answered with a web page")) << text;
    for (std::size_t cut = 4; cut <= kOwnKey.size(); ++cut) {
      EXPECT_EQ(text.find(kOwnKey.substr(0, cut)), std::string::npos) << "the key's first " << cut << " bytes";
    }
  }
}

TEST_P(ModelClientTest, TransientFailuresAreRetriedThenSucceed) {
  FakeModelReply reply = FakeModelReply::text({"finally"});
  harness_->set_default(reply);
  harness_->enqueue(FakeModelReply::error(503, "busy"));
  harness_->enqueue(FakeModelReply::error(502, "bad gateway"));
  auto provider = client();
  const Time start = clock_.now();
  auto r = provider->complete(Context::background(), hello());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "finally");
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{1s, 2s}));
  EXPECT_EQ(r->latency, clock_.now() - start);  // the waits count in the latency
  EXPECT_GE(r->latency, 3s);
  EXPECT_EQ(harness_->server().request_count(), 3u);
}

// A retry sends the request its caller holds at that moment (a message deleted meanwhile left it),
// cached under that request; the caller's refusal ends the retries with its own error, nothing
// more sent.
TEST_P(ModelClientTest, EachRetrySendsTheRequestAsItsCallerHoldsItThen) {
  harness_->set_default(FakeModelReply::text({"finally"}));
  harness_->enqueue(FakeModelReply::error(503, "busy"));
  harness_->enqueue(FakeModelReply::error(503, "busy"));
  auto cache = std::make_shared<PromptCache>(10, std::chrono::minutes(5), clock_);
  auto provider = client(10s, cache);
  CompletionRequest held = hello();
  held.messages.insert(held.messages.begin(), ChatMessage{.role = "user", .content = "my deleted plan"});
  int asked_again = 0;
  const Context ctx = with_request_source(Context::background(), [&]() -> Result<CompletionRequest> {
    ++asked_again;
    return hello();  // the plan was deleted after the first attempt
  });
  auto r = provider->complete(ctx, held);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(asked_again, 2);
  const auto sent = harness_->server().requests_to(harness_->model_path());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find("my deleted plan"), std::string::npos);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].body.find("my deleted plan"), std::string::npos) << i;
  ASSERT_TRUE(provider->complete(Context::background(), hello()));
  EXPECT_EQ(harness_->server().requests_to(harness_->model_path()).size(), 3u) << "cached under the request it answers";

  harness_->enqueue(FakeModelReply::error(503, "busy"));
  const Context refusing = with_request_source(Context::background(), []() -> Result<CompletionRequest> {
    return fail("model request not sent: the owner deleted the question", Errc::kCanceled);
  });
  CompletionRequest other = hello();
  other.tools = {ToolDef{.function = {.name = "t", .description = "", .parameters = "{}"}}};
  const std::size_t before = harness_->server().requests_to(harness_->model_path()).size();
  auto refused = provider->complete(refusing, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "model request not sent: the owner deleted the question");
  EXPECT_EQ(refused.error().code(), Errc::kCanceled);
  EXPECT_EQ(harness_->server().requests_to(harness_->model_path()).size(), before + 1);
}

TEST_P(ModelClientTest, ContextEndingDuringARetryWaitReturnsItsOwnError) {
  harness_->set_default(FakeModelReply::error(503, "busy"));
  FakeClock clock;
  auto provider = harness_->make("", 10s, nullptr, log_, clock);
  Context ctx = Context::background().with_cancel();
  Result<CompletionResponse> r = fail("not run");
  std::thread caller([&] { r = provider->complete(ctx, hello()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  ctx.cancel();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");  // unwrapped
}

TEST_P(ModelClientTest, CancelledContextEndsAStreamPromptly) {
  FakeModelReply slow = FakeModelReply::text(std::vector<std::string>(600, "tick "));
  slow.delay = 100ms;  // a minute of streaming
  harness_->set_default(slow);
  auto provider = client(120s);
  Context ctx = Context::background().with_cancel();
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  Collected got;
  StreamCallback inner = got.callback();
  auto started = std::chrono::steady_clock::now();
  auto r = provider->complete_stream(ctx, hello(), [&](const StreamDelta& d) {
    inner(d);
    if (got.texts.size() == 3) {
      cancelled_at = std::chrono::steady_clock::now();
      ctx.cancel();
    }
  });
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("stream read error: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient);
  EXPECT_TRUE(got.finals.empty());
  EXPECT_GE(got.texts.size(), 3u);
  EXPECT_LT(got.texts.size(), 600u);
  // Liveness, not speed: the call returned long before the minute-long stream would have ended.
  EXPECT_LT(ended - started, 30s);
  RecordProperty("cancel_to_return_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at.load()).count()));
}

TEST_P(ModelClientTest, StreamCutInTheMiddleIsAnError) {
  FakeModelReply reply = FakeModelReply::text({"one ", "two ", "three ", "four"});
  reply.cut_after = 4;  // the opening events and the first pieces, then the connection drops
  harness_->set_default(reply);
  auto provider = client();
  Collected got;
  auto r = provider->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_FALSE(r) << "a cut stream was reported as an answer: " << r->content;
  EXPECT_TRUE(r.error().text().starts_with("stream read error: ")) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient) << r.error().text();
  EXPECT_TRUE(got.finals.empty());  // no final delta; text already delivered stays delivered
  EXPECT_FALSE(got.texts.empty());
}

// On a stream the time-out bounds silence, not the answer: pieces every 200 ms for 3 s arrive whole
// under a time-out of 1 s.
TEST_P(ModelClientTest, LongAnswerThatKeepsArrivingIsReadWhole) {
  FakeModelReply slow = FakeModelReply::text(std::vector<std::string>(15, "x"));
  slow.delay = 200ms;
  harness_->set_default(slow);
  Collected got;
  auto r = client(1s)->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, std::string(15, 'x'));
  EXPECT_EQ(got.texts.size(), 15u);
  EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));
}

// A stream that stalls after its first pieces fails once nothing came for the time-out, while the
// service still holds the connection open.
TEST_P(ModelClientTest, StalledStreamFailsOnItsSilence) {
  std::atomic<bool> service_gave_up{false};
  auto events = harness_->pieces({"one ", "two "});
  harness_->server().on("POST", harness_->model_path(), [&service_gave_up, events](net::Request&) {
    return net::Response::event_stream([&service_gave_up, events](net::ResponseWriter& w) {
      for (const std::string& e : events) {
        if (!w.write(e)) return;
      }
      // Silent until the client goes away (or the bound of the test runs out).
      if (w.context().sleep_for(zuvo::testing::kWait)) service_gave_up = true;
    });
  });
  Collected got;
  auto r = client(1s)->complete_stream(Context::background(), hello(), got.callback());
  EXPECT_FALSE(service_gave_up) << "the call waited for the service to end the stream";
  ASSERT_FALSE(r) << "a stalled stream was taken as the answer: " << r->content;
  EXPECT_TRUE(r.error().text().starts_with("stream read error: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("timeout"), std::string::npos) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient);
  EXPECT_EQ(got.texts, (std::vector<std::string>{"one ", "two "}));
  EXPECT_TRUE(got.finals.empty());
}

// What a stand-in service that moves the client's clock shares with its handler. The handler may
// still be running when the call has returned, so it holds this rather than the test's locals.
struct ServiceSide {
  testing::SteppingClock clock;
  std::atomic<bool> gave_up{false};
};

// Only answer data is progress: a stream that keeps its connection alive with comments, pings or
// empty events but carries no answer ends once the silence bound passed without answer data, as a
// silent one does, and is transient (tried again or failed over like a cut connection). The
// service moves the client's clock on before each event it sends.
TEST_P(ModelClientTest, KeepAlivesWithoutAnswerDataEndAtTheSilenceBound) {
  for (const std::string& keep_alive : harness_->keep_alives()) {
    for (const bool text_first : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, text first {}", json_dump(Json(keep_alive)), text_first));
      const auto service = std::make_shared<ServiceSide>();
      const auto opening = harness_->pieces(text_first ? std::vector<std::string>{"one "} : std::vector<std::string>{});
      harness_->server().on("POST", harness_->model_path(), [service, opening, keep_alive](net::Request&) {
        return net::Response::event_stream([service, opening, keep_alive](net::ResponseWriter& w) {
          for (const std::string& e : opening) {
            if (!w.write(e)) return;
          }
          const auto until = std::chrono::steady_clock::now() + zuvo::testing::kWait;
          while (std::chrono::steady_clock::now() < until) {
            service->clock.fake().advance(400ms);
            if (!w.write(keep_alive) || !w.context().sleep_for(10ms)) return;
          }
          service->gave_up = true;
        });
      });
      Collected got;
      auto r = harness_->make("sk-secret-key", 1s, nullptr, log_, service->clock)
                   ->complete_stream(Context::background(), hello(), got.callback());
      EXPECT_FALSE(service->gave_up) << "the call waited for the service to end the stream";
      ASSERT_FALSE(r) << "taken as an answer: " << r->content;
      EXPECT_EQ(r.error().text(),
                "stream read error: timeout: no answer data for 1s (only keep-alive comments or empty events came)");
      EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient);
      EXPECT_TRUE(got.finals.empty());
      EXPECT_EQ(got.texts, text_first ? std::vector<std::string>{"one "} : std::vector<std::string>{});
    }
  }
}

// Whatever its form, a body is bound by the time without answer data: a JSON answer to a streamed
// request is answer data only once whole, so one that does not end within the bound from the
// request's start fails, and a web page never is answer data. Both are transient, so the question
// fails over. The service moves the client's clock on before each piece it sends.
TEST_P(ModelClientTest, BodiesOfEveryFormEndAtTheSilenceBound) {
  const struct {
    const char* name;
    const char* content_type;
    std::string opening;
    std::string piece;  // sent again and again
    const char* error;  // the start of the attempt's error
  } bodies[] = {
      {"a JSON answer that never ends", "application/json", R"({"id":"x",)", " ",
       "stream read error: timeout: no answer data for 1s (the whole answer had not ended)"},
      {"a JSON answer under a stream's head", "text/event-stream", "\n\n{", "\n",
       "stream read error: timeout: no answer data for 1s (the whole answer had not ended)"},
      {"a web page a byte at a time", "text/html; charset=utf-8", "<!doctype html>", "x",
       "temporary failure, the service answered with a web page, not a model's answer (status 200): <!doctype html>x"},
      {"blank lines only", "application/json", "\n", "\n",
       "stream read error: timeout: no answer data for 1s (only keep-alive comments or empty events came)"},
      {"an event a byte at a time", "text/event-stream", "data: {\"choices\":[{\"delta\":{\"content\":\"", "a",
       "stream read error: timeout: no answer data for 1s (data came, too slowly to complete an event)"},
      {"a field name a byte at a time", "text/event-stream", "\n", "d",
       "stream read error: timeout: no answer data for 1s (data came, too slowly to complete an event)"},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.name);
    const auto service = std::make_shared<ServiceSide>();
    harness_->server().on("POST", harness_->model_path(), [service, body](net::Request&) {
      return net::Response::stream(body.content_type, [service, body](net::ResponseWriter& w) {
        if (!w.write(body.opening)) return;
        const auto until = std::chrono::steady_clock::now() + zuvo::testing::kWait;
        while (std::chrono::steady_clock::now() < until) {
          service->clock.fake().advance(400ms);
          if (!w.write(body.piece) || !w.context().sleep_for(10ms)) return;
        }
        service->gave_up = true;
      });
    });
    Collected got;
    auto r = harness_->make("sk-secret-key", 1s, nullptr, log_, service->clock)
                 ->complete_stream(Context::background(), hello(), got.callback());
    EXPECT_FALSE(service->gave_up) << "the call waited for the service to end the body";
    ASSERT_FALSE(r) << "taken as an answer: " << r->content;
    EXPECT_TRUE(r.error().text().starts_with(body.error)) << r.error().text();
    EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient) << r.error().text();
    EXPECT_TRUE(got.texts.empty());
    EXPECT_TRUE(got.finals.empty());
  }
}

// Answer data that keeps coming is progress however long the answer takes: reasoning (not kept as
// text) spread over three times the bound, then the text, arrive as the answer.
TEST_P(ModelClientTest, ReasoningThatKeepsComingIsProgress) {
  testing::SteppingClock clock;
  const auto opening = harness_->pieces({});
  auto answer = harness_->pieces({"the ", "answer"});
  answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(opening.size()));
  const auto events = ClientHarness::joined(
      ClientHarness::joined(opening, harness_->reasoning({"a", "b", "c", "d", "e", "f", "g"})),
      ClientHarness::joined(answer, harness_->ending()));
  harness_->server().on("POST", harness_->model_path(), [&clock, events, skip = opening.size()](net::Request&) {
    return net::Response::event_stream([&clock, events, skip](net::ResponseWriter& w) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (i >= skip) clock.fake().advance(400ms);
        if (!w.write(events[i]) || !w.context().sleep_for(5ms)) return;
      }
    });
  });
  Collected got;
  auto r = harness_->make("sk-secret-key", 1s, nullptr, log_, clock)->complete_stream(Context::background(), hello(),
                                                                                    got.callback());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "the answer");
  EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));
}

// A call that is not streamed keeps the bound of the whole exchange: an answer whose body trickles
// in past it is no answer.
TEST_P(ModelClientTest, PlainCallKeepsTheWholeExchangeBound) {
  const std::string whole = harness_->whole_answer();
  harness_->server().on("POST", harness_->model_path(), [whole](net::Request&) {
    return net::Response::stream("application/json", [whole](net::ResponseWriter& w) {
      for (char c : whole) {
        if (!w.write(std::string(1, c)) || !w.context().sleep_for(100ms)) return;
      }
    });
  });
  testing::SteppingClock clock;
  auto provider = harness_->make("sk-secret-key", 500ms, nullptr, log_, clock);
  auto r = provider->complete(Context::background(), hello());
  ASSERT_FALSE(r) << "the answer outlived the time-out: " << r->content;
  EXPECT_NE(r.error().text().find("timeout"), std::string::npos) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient);
}

TEST_P(ModelClientTest, AnswerHeadWithoutABodyIsAReadError) {
  // The service answers 200 and then stays silent past the time-out.
  const std::string path = GetParam() == Kind::kOpenAI ? "/v1/chat/completions" : "/v1/messages";
  harness_->server().on("POST", path, [](net::Request&) {
    // Silent until the client goes away (or the bound of the test runs out).
    return net::Response::event_stream([](net::ResponseWriter& w) { (void)w.context().sleep_for(zuvo::testing::kWait); });
  });
  auto provider = client(300ms);
  Collected got;
  auto r = provider->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("stream read error: ")) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient);
}

TEST_P(ModelClientTest, WholeAnswerCutOffIsAReadError) {
  // The service sends its head and part of the body, then drops the connection.
  const std::string path = GetParam() == Kind::kOpenAI ? "/v1/chat/completions" : "/v1/messages";
  harness_->server().on("POST", path, [](net::Request&) {
    return net::Response::stream("application/json", [](net::ResponseWriter& w) {
      if (w.write(R"({"id":"cut","choices":[{"message":{"role":"assistant","content":"hal)")) w.abort();
    });
  });
  auto provider = client();
  auto r = provider->complete(Context::background(), hello());
  ASSERT_FALSE(r) << "a cut body was reported as an answer: " << r->content;
  EXPECT_NE(r.error().text().find(": read response: "), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("http request: "), std::string::npos) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient) << r.error().text();
}

TEST_P(ModelClientTest, RefusedConnectionIsTransient) {
  std::string dead_url;
  {
    FakeServer gone;
    dead_url = gone.base_url();
  }
  std::shared_ptr<StreamingProvider> provider;
  if (GetParam() == Kind::kOpenAI) {
    provider = std::make_shared<OpenAICompatProvider>(dead_url, "k", "m", 5s, nullptr, log_, clock_);
  } else {
    provider = std::make_shared<AnthropicCompatProvider>(dead_url, "k", "m", 0, 5s, nullptr, 0.0, log_, clock_);
  }
  auto whole = provider->complete(Context::background(), hello());
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().text().starts_with("llm request failed after retries: http request: "))
      << whole.error().text();
  EXPECT_EQ(classify_error(whole.error()), ErrorKind::kTransient) << whole.error().text();
  EXPECT_EQ(clock_.sleeps().size(), 3u);
  auto streamed = provider->complete_stream(Context::background(), hello(), nullptr);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().text().starts_with("stream http request: ")) << streamed.error().text();
  EXPECT_EQ(classify_error(streamed.error()), ErrorKind::kTransient);
}

TEST_P(ModelClientTest, PlainAnswersComeFromTheSharedCache) {
  auto cache = std::make_shared<PromptCache>(100, 5min, clock_);
  FakeModelReply reply = FakeModelReply::text({"cached"});
  reply.prompt_tokens = 4;
  reply.completion_tokens = 2;
  harness_->set_default(reply);
  auto provider = client(10s, cache);
  auto other = client(10s, cache);

  auto first = provider->complete(Context::background(), hello());
  auto again = other->complete(Context::background(), hello());  // another provider, same cache
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->content, "cached");
  EXPECT_EQ(again->usage, first->usage);
  EXPECT_EQ(again->latency, first->latency);
  EXPECT_EQ(harness_->server().request_count(), 1u);

  // Streams never use the cache; requests with tools never do either.
  ASSERT_TRUE(provider->complete_stream(Context::background(), hello(), nullptr));
  CompletionRequest with_tools = hello();
  with_tools.tools = {ToolDef{.function = {.name = "t", .parameters = "{}"}}};
  ASSERT_TRUE(provider->complete(Context::background(), with_tools));
  ASSERT_TRUE(provider->complete(Context::background(), with_tools));
  EXPECT_EQ(harness_->server().request_count(), 4u);

  // An answer with tool calls is not stored.
  FakeModelReply calls;
  calls.tool_calls = {FakeToolCall{"c", "f", "{}"}};
  harness_->set_default(calls);
  CompletionRequest fresh = hello();
  fresh.messages[0].content = "use a tool";
  ASSERT_TRUE(provider->complete(Context::background(), fresh));
  ASSERT_TRUE(provider->complete(Context::background(), fresh));
  EXPECT_EQ(harness_->server().request_count(), 6u);
}

TEST_P(ModelClientTest, InvalidToolParametersFailBeforeSending) {
  auto provider = client();
  CompletionRequest req = hello();
  req.tools = {ToolDef{.function = {.name = "broken", .parameters = "{\"type\":"}}};
  auto whole = provider->complete(Context::background(), req);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().text().starts_with("marshal request: ")) << whole.error().text();
  auto streamed = provider->complete_stream(Context::background(), req, nullptr);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().text().starts_with("marshal stream request: ")) << streamed.error().text();
  EXPECT_EQ(harness_->server().request_count(), 0u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_P(ModelClientTest, TheKeyNeverReachesTheLogOrErrors) {
  harness_->service().require_key("sk-secret-key");  // every call below must carry it to get past the key check
  harness_->enqueue(FakeModelReply::error(503, "busy"));  // logged as a retry
  harness_->set_default(FakeModelReply::error(401, "denied"));
  auto provider = client();
  auto r = provider->complete(Context::background(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("sk-secret-key"), std::string::npos);
  auto s = provider->complete_stream(Context::background(), hello(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().find("sk-secret-key"), std::string::npos);
  harness_->set_default(FakeModelReply::text({"fine"}));
  ASSERT_TRUE(provider->complete(Context::background(), hello()));  // logged at debug level
  ASSERT_TRUE(provider->complete_stream(Context::background(), hello(), nullptr));
  ASSERT_TRUE(provider->health_check(Context::background()));
  // The key did travel, in the service's own header (and only there).
  const auto requests = harness_->server().requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    if (GetParam() == Kind::kOpenAI) {
      EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-key") << req.path;
      EXPECT_FALSE(req.headers.has("x-api-key")) << req.path;
    } else {
      EXPECT_EQ(req.header("x-api-key"), "sk-secret-key") << req.path;
      EXPECT_FALSE(req.headers.has("Authorization")) << req.path;
    }
  }
  std::lock_guard lock(log_mu_);
  EXPECT_GE(log_lines_.size(), 3u);
  for (const std::string& line : log_lines_) EXPECT_EQ(line.find("sk-secret-key"), std::string::npos) << line;
}

// A stream that ends before its end marker and its finish reason fails the attempt: the text it
// delivered is no answer (no final delta), and the error says why, in words the retry rules read.
// Once the finish reason came the answer is whole, whether the marker follows or the connection
// breaks.
// A plain call (a title, a summary) answered by a stream reads it as a streamed call does: whole
// once its finish reason came, even when the connection then breaks.
TEST_P(ModelClientTest, BrokenStreamsFailTheAttempt) {
  for (const StreamCase& c : harness_->stream_cases()) {
    SCOPED_TRACE(c.name);
    zuvo::testing::SseScript script;
    script.events = c.events;
    if (c.cut) script.cut_after = c.events.size();
    harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_sse(script));
    Collected got;
    auto r = client()->complete_stream(Context::background(), hello(), got.callback());
    auto plain = client()->complete(Context::background(), hello());
    if (c.whole) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->content, "one two three four five six");
      EXPECT_EQ(got.finals.size(), 1u);
      ASSERT_TRUE(plain) << plain.error().text();
      EXPECT_EQ(plain->content, "one two three four five six");
      EXPECT_EQ(plain->finish_reason, r->finish_reason);
      continue;
    }
    ASSERT_FALSE(plain) << "taken as the whole answer: " << plain->content;
    EXPECT_EQ(classify_error(plain.error()), ErrorKind::kTransient) << plain.error().text();
    ASSERT_FALSE(r) << "taken as the whole answer: " << r->content;
    const std::string text = r.error().text();
    EXPECT_TRUE(text.starts_with("stream read error: ")) << text;
    EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
    EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient) << text;  // tried again or failed over
    EXPECT_TRUE(got.finals.empty());
    EXPECT_FALSE(got.texts.empty());  // what streamed stays delivered; the caller withdraws it
  }
}

// Every form the event-stream standard allows reads as the same answer on both wires: the space
// after a field's colon left out, a byte-order mark first, CR or CRLF line ends, one event's data
// split over several lines, comments between the lines; and the form of services that end each
// event, one data line, with a single line feed.
TEST_P(ModelClientTest, StreamsInEveryAcceptedFormGiveTheAnswer) {
  const auto rewrite = [](std::string text, std::string_view from, std::string_view to) {
    return replace_all(text, from, to);
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> form;  // of one event's text
    const char* first;                                     // put before the first event
  };
  const Case cases[] = {
      {"no space after the colon",
       [&](const std::string& e) { return rewrite(rewrite(e, "data: ", "data:"), "event: ", "event:"); }, ""},
      {"a byte-order mark first", [](const std::string& e) { return e; }, "\xEF\xBB\xBF"},
      {"CR line ends", [&](const std::string& e) { return rewrite(e, "\n", "\r"); }, ""},
      {"CRLF line ends", [&](const std::string& e) { return rewrite(e, "\n", "\r\n"); }, ""},
      {"data over several lines", [&](const std::string& e) { return rewrite(e, "data: {\"", "data: {\ndata: \""); }, ""},
      {"comments between the lines", [&](const std::string& e) { return ": keep-alive\n" + rewrite(e, "\ndata", "\n: x\ndata"); },
       ":\n\n"},
      {"events separated by one line feed", [&](const std::string& e) { return rewrite(e, "\n\n", "\n"); }, ""},
      {"all of them",
       [&](const std::string& e) {
         std::string t = rewrite(e, "data: {\"", "data:{\ndata:\"");
         return rewrite(": ping\n" + rewrite(t, "event: ", "event:"), "\n", "\r\n");
       },
       "\xEF\xBB\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelReply reply;
    for (const std::string& e : ClientHarness::joined(harness_->pieces(kSixPieces), harness_->ending())) {
      reply.raw_events.push_back(c.form(e));
    }
    reply.raw_events.front().insert(0, c.first);
    harness_->enqueue(reply);
    Collected got;
    auto r = client()->complete_stream(Context::background(), hello(), got.callback());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, "one two three four five six");
    EXPECT_EQ(r->finish_reason, "stop");
    EXPECT_EQ(got.texts, kSixPieces);
    EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));
  }
}

// A body without a length or chunks ends when the service closes the connection: one cut in the
// middle of a line is no answer either, with the usual ending or without it.
TEST_P(ModelClientTest, CloseDelimitedBodyCutMidLineIsAnError) {
  std::string events;
  for (const auto& e : harness_->pieces(kSixPieces)) events += e;
  const std::string cut_line = harness_->ending().front().substr(0, 30);
  Collected got;
  auto r = raw_stream_call(events + cut_line, /*close=*/true, got);
  ASSERT_FALSE(r) << "a cut body was taken as the answer: " << r->content;
  EXPECT_NE(r.error().text().find("unexpected EOF"), std::string::npos) << r.error().text();
  EXPECT_EQ(classify_error(r.error()), ErrorKind::kTransient) << r.error().text();
  EXPECT_TRUE(got.finals.empty());
}

// A stream ends at its end marker: behind a proxy that holds the answer open, the answer is whole
// once the marker came, in each form of its last event.
TEST_P(ModelClientTest, StreamEndsAtItsMarkerWhileTheConnectionStaysOpen) {
  std::string usual;
  for (const auto& e : ClientHarness::joined(harness_->pieces(kSixPieces), harness_->ending())) usual += e;
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"the usual end", usual},
      {"the last event without its blank line", usual.substr(0, usual.size() - 1)},
      {"events separated by one line feed", replace_all(usual, "\n\n", "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    auto r = raw_stream_call(c.body, /*close=*/false, got);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, "one two three four five six");
    EXPECT_EQ(r->finish_reason, "stop");
    EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));
  }
}

// A service that ignores "stream": true and answers with a whole JSON body: that body is the answer,
// its text handed on as one piece.
TEST_P(ModelClientTest, JsonAnswerToAStreamedRequestIsTheAnswer) {
  harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_body("application/json; charset=utf-8",
                                                                                  harness_->whole_answer()));
  Collected got;
  auto r = client()->complete_stream(Context::background(), hello(), got.callback());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "Hello whole");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(r->model, "model-cfg");
  EXPECT_EQ(r->usage, (TokenUsage{3, 2, 5}));
  EXPECT_EQ(got.texts, (std::vector<std::string>{"Hello whole"}));
  EXPECT_EQ(got.finals, (std::vector<std::string>{"stop"}));

  // A JSON body that is no answer fails the streamed call as it fails a plain one, with no piece
  // handed on: a fault of the service, tried again and failed over, not a malformed request.
  harness_->server().on("POST", harness_->model_path(),
                        zuvo::testing::reply_body("application/json", R"({"id":"cut","content":[{"type":"te)"));
  Collected none;
  auto streamed = client()->complete_stream(Context::background(), hello(), none.callback());
  harness_->server().clear_requests();
  auto plain = client()->complete(Context::background(), hello());
  ASSERT_FALSE(streamed) << "taken as an answer: " << streamed->content;
  ASSERT_FALSE(plain) << "taken as an answer: " << plain->content;
  EXPECT_TRUE(streamed.error().text().starts_with("temporary failure, the service's answer could not be read: unmarshal response: "))
      << streamed.error().text();
  EXPECT_NE(streamed.error().text().find(R"({"id":"cut")"), std::string::npos) << streamed.error().text();
  EXPECT_EQ(plain.error().text(), "llm request failed after retries: " + streamed.error().text());
  EXPECT_EQ(classify_error(streamed.error()), ErrorKind::kTransient);
  EXPECT_EQ(harness_->server().request_count(), 4u);
  EXPECT_TRUE(none.texts.empty());
  EXPECT_TRUE(none.finals.empty());
}

// A web page where an answer should be (a portal, a proxy's sign-in, a site at the address) is
// named as one, streamed or not and whatever its head says, and is a fault of the service.
TEST_P(ModelClientTest, AWebPageIsNamedAsOne) {
  const std::string page = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>" + std::string(9000, 'x') +
                           "</body></html>";
  for (const std::string head : {"text/html; charset=utf-8", "text/event-stream", "application/json"}) {
    SCOPED_TRACE(head);
    harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_body(head, "\n" + page));
    Collected none;
    auto streamed = client()->complete_stream(Context::background(), hello(), none.callback());
    auto plain = client()->complete(Context::background(), hello());
    ASSERT_FALSE(streamed) << "taken as an answer: " << streamed->content;
    ASSERT_FALSE(plain) << "taken as an answer: " << plain->content;
    const std::string want = "temporary failure, the service answered with a web page, not a model's answer (status 200): "
                             "<!DOCTYPE html><html><head><title>Sign in</title>";
    EXPECT_TRUE(streamed.error().text().starts_with(want)) << streamed.error().text();
    EXPECT_LT(streamed.error().text().size(), 400u);
    EXPECT_TRUE(plain.error().text().starts_with("llm request failed after retries: " + want)) << plain.error().text();
    EXPECT_EQ(classify_error(streamed.error()), ErrorKind::kTransient);
    EXPECT_TRUE(none.texts.empty());
    EXPECT_TRUE(none.finals.empty());
  }
}

// The owner's test of a provider asks the address the questions go to a one-token question and
// reads its answer as a question's: it passes only when an answer came, and otherwise names what
// the service said, in its own words.
TEST_P(ModelClientTest, TheConnectionTestPassesOnlyWhenAnAnswerCame) {
  // The services' documented error bodies.
  const std::string quota =
      R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.",)"
      R"("type":"insufficient_quota","param":null,"code":"insufficient_quota"}})";
  const std::string no_model = R"({"error":{"message":"The model `model-cfg` does not exist or you do not have access to it.",)"
                               R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})";
  const std::string bad_key = R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error",)"
                              R"("param":null,"code":"invalid_api_key"}})";
  const struct {
    const char* name;
    FakeModelReply reply;
    const char* content_type;  // with `body`: the answer written raw instead
    std::string body;
    const char* want;  // "" = passes; else the start of the error, after "connection test: "
    const char* quoted;  // the service's words the error holds
  } cases[] = {
      {"an answer", FakeModelReply::text({"h"}), "", "", "", ""},
      {"401", FakeModelReply::error(401, bad_key), "", "", "the service refused the key: ", "Incorrect API key"},
      {"403", FakeModelReply::error(403, R"({"error":{"message":"forbidden"}})"), "", "",
       "the service refused access (a permission, region or plan): ", "forbidden"},
      {"403 region", FakeModelReply::error(403, R"({"error":{"code":"unsupported_country_region_territory",)"
                                                R"("message":"Country, region, or territory not supported"}})"),
       "", "", "the service refused access (a permission, region or plan): ", "territory not supported"},
      {"403 naming the key", FakeModelReply::error(403, bad_key), "", "", "the service refused the key: ",
       "Incorrect API key"},
      {"402", FakeModelReply::error(402, R"({"error":{"message":"Payment Required"}})"), "", "",
       "the account needs payment or credit: ", "Payment Required"},
      {"429 quota", FakeModelReply::error(429, quota), "", "", "rate limit or quota reached: ", "insufficient_quota"},
      {"429 rate limit", FakeModelReply::error(429, R"({"error":{"message":"Rate limit reached"}})"), "", "",
       "rate limit or quota reached: ", "Rate limit reached"},
      {"400 unknown model", FakeModelReply::error(400, no_model), "", "",
       "the service refused the question (is the model name right?): ", "does not exist"},
      {"404 unknown model", FakeModelReply::error(404, no_model), "", "",
       "nothing answers at this address, or the model is unknown: ", "does not exist"},
      {"500", FakeModelReply::error(500, R"({"error":{"message":"boom"}})"), "", "", "the service failed: ", "boom"},
      {"an auth error in a 200 answer", FakeModelReply::in_ok_answer(FakeModelReply::error(401, bad_key)), "", "",
       "the service refused the key: stream api error (status 200): ", "Incorrect API key"},
      {"a web page", {}, "text/html", "<!doctype html><html><body>Welcome to nginx!</body></html>",
       "no answer came: temporary failure, the service answered with a web page", "Welcome to nginx!"},
      {"a body that is no answer", {}, "application/json", R"({"id":"x","choices":[{"mess)",
       "no answer came: temporary failure, the service's answer could not be read", R"({"id":"x")"},
      // JSON that reads and is no answer: a status, nothing, the models list of the same service.
      {"a status answer", {}, "application/json", R"({"status":"ok"})",
       "no answer came: temporary failure, the service's answer could not be read: no ", ""},
      {"an empty object", {}, "application/json", "{}",
       "no answer came: temporary failure, the service's answer could not be read: no ", ""},
      {"a models list", {}, "application/json", R"({"object":"list","data":[{"id":"model-cfg","object":"model"}]})",
       "no answer came: temporary failure, the service's answer could not be read: no ", ""},
  };
  auto provider = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_->server().clear_requests();
    if (c.body.empty()) {
      harness_->enqueue(c.reply);
    } else {
      harness_->server().on("POST", harness_->model_path(), zuvo::testing::reply_body(c.content_type, c.body));
    }
    Status st = provider->test_connection(Context::background());
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(std::string("connection test: ") + c.want)) << st.error().text();
      EXPECT_NE(st.error().text().find(c.quoted), std::string::npos) << st.error().text();
      EXPECT_EQ(st.error().text().find("sk-secret-key"), std::string::npos);
    }
    const auto requests = harness_->server().requests();
    ASSERT_EQ(requests.size(), 1u) << "asked once, not retried";
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, harness_->model_path());
    auto body = json_parse(requests[0].body);
    ASSERT_TRUE(body) << requests[0].body;
    EXPECT_EQ((*body)["max_tokens"], llm::kQuestionDefaultBudget);
    EXPECT_EQ((*body)["stream"], true) << "asked as a console question is";
    EXPECT_EQ((*body)["messages"].back(), Json::parse(R"({"role":"user","content":"hi"})"));
    EXPECT_TRUE((*body).contains("tools") && !(*body)["tools"].empty()) << "with a tool on offer";
    EXPECT_TRUE((*body).contains("system") || (*body)["messages"][0]["role"] == "system") << "and a system message";
  }
}

// An https address whose port speaks plain http: the failed handshake is named as one, with the
// likely cause, by the test and by the error a question gets.
TEST_P(ModelClientTest, HttpsToAPlainHttpPortIsNamedAFailedSecureConnection) {
  std::string https = harness_->base_url();
  ASSERT_TRUE(https.starts_with("http://")) << https;
  https.insert(4, "s");
  auto provider = harness_->make_at(https, "sk-secret-key", 5s, nullptr, log_, clock_);
  Status st = provider->test_connection(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "connection test: the secure connection (TLS) could not be made (is the address http, not https?): "))
      << st.error().text();
  EXPECT_NE(st.error().text().find("TLS handshake failed"), std::string::npos) << st.error().text();
  EXPECT_EQ(harness_->server().request_count(), 0u);
}

// A base address written with a trailing "/" reaches the same endpoints: no "//" in any request.
TEST_P(ModelClientTest, TrailingSlashOfTheBaseAddressMakesNoDoubleSlash) {
  auto provider = harness_->make_at(harness_->base_url() + "/", "sk-secret-key", 10s, nullptr, log_, clock_);
  auto whole = provider->complete(Context::background(), hello());
  ASSERT_TRUE(whole) << whole.error().text();
  auto streamed = provider->complete_stream(Context::background(), hello(), nullptr);
  ASSERT_TRUE(streamed) << streamed.error().text();
  ASSERT_TRUE(provider->health_check(Context::background()));
  const auto requests = harness_->server().requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) EXPECT_EQ(req.target.find("//"), std::string::npos) << req.target;
  EXPECT_EQ(requests[0].path, harness_->model_path());
  EXPECT_EQ(requests[1].path, harness_->model_path());
}

// A base address with a query (an API version) keeps it at the end of every address the client
// makes from it: the model requests, streamed or not, and the health check.
TEST_P(ModelClientTest, QueryOfTheBaseAddressStaysAtTheEnd) {
  auto provider = harness_->make_at(harness_->base_url() + "?api-version=2024-06-01", "sk-secret-key", 10s, nullptr,
                                    log_, clock_);
  ASSERT_TRUE(provider->complete(Context::background(), hello()));
  ASSERT_TRUE(provider->complete_stream(Context::background(), hello(), nullptr));
  ASSERT_TRUE(provider->health_check(Context::background()));
  const auto requests = harness_->server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, harness_->model_path());
  EXPECT_EQ(requests[1].path, harness_->model_path());
  for (const auto& req : requests) EXPECT_TRUE(req.target.ends_with("?api-version=2024-06-01")) << req.target;
}

INSTANTIATE_TEST_SUITE_P(Clients, ModelClientTest, ::testing::Values(Kind::kOpenAI, Kind::kAnthropic),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kOpenAI ? std::string("OpenAI") : std::string("Anthropic");
                         });

}  // namespace
}  // namespace zuvo::llm
