// The router over the real model clients, against fake model services on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "llm/client_common.h"
#include "llm/error_kind.h"
#include "llm/model_findings.h"
#include "llm/rate_limiter.h"
#include "llm/router.h"
#include "llm/stepping_clock.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::llm {
namespace {

using zuvo::testing::FakeAnthropicServer;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;

TEST(RouterOverClients, StreamFailsOverFromAnUnavailableServiceAndArrivesWhole) {
  FakeOpenAIServer first;
  FakeAnthropicServer second;
  first.require_key("sk-first");
  second.require_key("sk-second");
  first.enqueue(FakeOpenAIServer::unavailable());
  FakeModelReply reply = FakeModelReply::text({"Hel", "lo, ", "wor", "ld"});
  reply.prompt_tokens = 12;
  reply.completion_tokens = 4;
  second.set_default(reply);

  zuvo::testing::LogCapture log;
  const std::vector<RouterConfig> configs{
      {.id = "first", .api_type = "openai", .base_url = first.base_url(), .api_key = "sk-first",
       .model = "gpt-test", .enabled = true},
      {.id = "second", .api_type = "ANTHROPIC", .base_url = second.base_url(), .api_key = "sk-second",
       .model = "claude-test", .enabled = true},
  };
  testing::SteppingClock clock;  // retry waits pass at once
  Router router(configs, RouteTable{{"default", "first"}, {"backup", "second"}},
                std::make_shared<PromptCache>(100, std::chrono::minutes(5), clock),
                zuvo::testing::test_env(clock, log.logger()));

  std::vector<StreamDelta> deltas;
  CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}, .max_tokens = 64};
  auto r = router.complete_stream(Context::background(), req, [&](const StreamDelta& d) { deltas.push_back(d); });

  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "Hello, world");
  std::string streamed;
  for (const StreamDelta& d : deltas) streamed += d.content;
  EXPECT_EQ(streamed, "Hello, world");
  ASSERT_GE(deltas.size(), 2u);
  EXPECT_EQ(deltas.back().content, "");
  EXPECT_FALSE(deltas.back().finish_reason.empty());

  EXPECT_EQ(first.request_bodies().size(), 1u);
  ASSERT_EQ(second.request_bodies().size(), 1u);
  EXPECT_EQ(json_parse(second.request_bodies()[0]).value()["model"], "claude-test");
  EXPECT_EQ(log.count("failover (stream)"), 1);
  EXPECT_TRUE(log.has("from=first to=second"));

  const auto stats = router.stats()->all_stats();
  EXPECT_FALSE(stats.contains("first"));
  EXPECT_EQ(stats.at("second").success_count, 1);
  EXPECT_EQ(stats.at("second").total_input_tokens, 12);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("sk-first"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-second"), std::string::npos) << line;
  }
}

// The router page's test of a provider meets what a question meets: an Anthropic base address given
// with its "/v1" passes and answers, one whose messages path does not exist fails both.
TEST(RouterOverClients, ProviderTestMeetsThePathChatUses) {
  FakeAnthropicServer anthropic;
  zuvo::testing::LogCapture log;
  testing::SteppingClock clock;
  const std::vector<RouterConfig> configs{
      {.id = "v1", .api_type = "anthropic", .base_url = anthropic.base_url() + "/v1", .model = "claude-test",
       .enabled = true},
      {.id = "wrong", .api_type = "anthropic", .base_url = anthropic.base_url() + "/api", .model = "claude-test",
       .enabled = true},
  };
  Router router(configs, RouteTable{{"default", "v1"}}, nullptr, zuvo::testing::test_env(clock, log.logger()));
  EXPECT_TRUE(router.test_provider(Context::background(), "v1"));
  CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}};
  auto answered = router.complete(Context::background(), req);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->content, "ok");

  const Status tested = router.test_provider(Context::background(), "wrong");
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().text().starts_with(
      "connection test: nothing answers at this address, or the model is unknown: stream api error (status 404)"))
      << tested.error().text();
}

// What a test of a provider finds is what questions meet only when questions go there: a test of
// a spare provider (no route, not the default) leaves the health report as the questions left it,
// while a test of a routed one (the default, a role's route) is recorded.
TEST(RouterOverClients, ATestOfAProviderNoQuestionGoesToLeavesTheHealthReport) {
  FakeOpenAIServer answering;
  FakeAnthropicServer refusing;
  refusing.set_default(FakeModelReply::error(401, R"({"error":{"message":"invalid x-api-key"}})"));
  zuvo::testing::LogCapture log;
  testing::SteppingClock clock;
  auto findings = std::make_shared<ModelFindings>();
  const std::vector<RouterConfig> configs{
      {.id = "main", .api_type = "openai", .base_url = answering.base_url(), .model = "m", .enabled = true},
      {.id = "spare", .api_type = "anthropic", .base_url = refusing.base_url(), .model = "c", .enabled = true},
      {.id = "coder", .api_type = "anthropic", .base_url = refusing.base_url(), .model = "c", .enabled = true},
  };
  Router router(configs, RouteTable{{"default", "main"}, {"code", "coder"}}, nullptr,
                zuvo::testing::test_env(clock, log.logger()), RouterOptions{.findings = findings});
  EXPECT_FALSE(router.test_provider(Context::background(), "spare"));
  EXPECT_EQ(findings->report(), "unknown") << "a spare provider's test says nothing of the questions";
  EXPECT_TRUE(router.test_provider(Context::background(), "main"));
  EXPECT_EQ(findings->report(), "ok");
  EXPECT_FALSE(router.test_provider(Context::background(), "spare"));
  EXPECT_EQ(findings->report(), "ok");
  EXPECT_FALSE(router.test_provider(Context::background(), "coder"));
  EXPECT_TRUE(findings->report().starts_with("the service refused the key")) << findings->report();
}

// The same for an OpenAI-type provider, whose models list may answer where its chat address does
// not: one whose chat path is missing, or answers 404 beside a models list, fails the test.
TEST(RouterOverClients, OpenAIProviderTestMeetsThePathChatUses) {
  FakeOpenAIServer openai;
  FakeOpenAIServer no_chat;
  no_chat.server().on("POST", "/v1/chat/completions", zuvo::testing::reply_status(404, "404 page not found"));
  zuvo::testing::LogCapture log;
  testing::SteppingClock clock;
  const std::vector<RouterConfig> configs{
      {.id = "right", .api_type = "openai", .base_url = openai.base_url(), .model = "gpt-test", .enabled = true},
      {.id = "wrong", .api_type = "openai", .base_url = openai.server().url("/api"), .model = "gpt-test",
       .enabled = true},
      {.id = "no-chat", .api_type = "openai", .base_url = no_chat.base_url(), .model = "gpt-test", .enabled = true},
  };
  Router router(configs, RouteTable{{"default", "right"}}, nullptr, zuvo::testing::test_env(clock, log.logger()));
  EXPECT_TRUE(router.test_provider(Context::background(), "right"));
  for (const char* id : {"wrong", "no-chat"}) {
    SCOPED_TRACE(id);
    const Status tested = router.test_provider(Context::background(), id);
    ASSERT_FALSE(tested);
    EXPECT_TRUE(tested.error().text().starts_with(
        "connection test: nothing answers at this address, or the model is unknown: stream api error (status 404)"))
        << tested.error().text();
  }
  ASSERT_EQ(no_chat.server().requests().size(), 1u);
  EXPECT_EQ(no_chat.server().requests()[0].path, "/v1/chat/completions");
}

// What either service sends reaches the router read and classified as a whole answer's would be:
// a complete stream under a JSON head, a stream whose connection broke after its finish reason and
// one whose "error" members carry nothing are answers; a rate limit reported in the stream cools the
// service down and fails over; a refused key reported there, or as a JSON body after a byte-order
// mark under an event-stream head, does neither.
TEST(RouterOverClients, StreamsAreReadAndClassifiedAsWholeAnswersAre) {
  enum class Outcome { kAnswered, kFailedOver, kFailed };
  struct Wire {
    const char* name;
    std::string api_type;
    std::string path;
    std::vector<std::string> (*events)(const FakeModelReply&, const std::string&);
    std::string (*error_event)(std::string_view body);
    FakeModelReply rate_limited;
    FakeModelReply invalid_key;
  };
  const Wire wires[] = {
      {"OpenAI", "openai", "/v1/chat/completions", &FakeOpenAIServer::stream_events,
       [](std::string_view body) { return zuvo::testing::sse_data(body); }, FakeOpenAIServer::rate_limited(),
       FakeOpenAIServer::invalid_key()},
      {"Anthropic", "anthropic", "/v1/messages", &FakeAnthropicServer::stream_events,
       [](std::string_view body) { return zuvo::testing::sse_event("error", body); }, FakeAnthropicServer::rate_limited(),
       FakeAnthropicServer::invalid_key()},
  };
  for (const Wire& wire : wires) {
    const std::vector<std::string> events = wire.events(FakeModelReply::text({"from ", "first"}), "m");
    const auto stream_of = [](std::vector<std::string> texts) {
      zuvo::testing::SseScript script;
      script.events = std::move(texts);
      return script;
    };
    const auto events_then = [&](const FakeModelReply& error) {
      return stream_of({events[0], events[1], wire.error_event(trim_space(error.error_body))});
    };
    // The error event without its "event:" line: its data names its type.
    const auto events_then_data = [&](const FakeModelReply& error) {
      return stream_of({events[0], events[1], zuvo::testing::sse_data(trim_space(error.error_body))});
    };
    zuvo::testing::SseScript json_head = stream_of(events);
    json_head.content_type = "application/json";
    zuvo::testing::SseScript broken = stream_of(events);
    broken.cut_after = events.size() - 1;
    zuvo::testing::SseScript empty_errors;
    for (const std::string& e : events) empty_errors.events.push_back(replace_all(e, "data: {\"", "data: {\"error\":\"\",\""));
    const struct {
      const char* name;
      net::Handler answer;
      Outcome outcome;
    } cases[] = {
        {"a complete stream under a JSON head", zuvo::testing::reply_sse(json_head), Outcome::kAnswered},
        {"the connection broke after the finish reason", zuvo::testing::reply_sse(broken), Outcome::kAnswered},
        {"error members that carry nothing", zuvo::testing::reply_sse(empty_errors), Outcome::kAnswered},
        {"a rate limit reported in the stream", zuvo::testing::reply_sse(events_then(wire.rate_limited)),
         Outcome::kFailedOver},
        {"a refused key reported in the stream", zuvo::testing::reply_sse(events_then(wire.invalid_key)), Outcome::kFailed},
        {"a rate limit reported without an event line", zuvo::testing::reply_sse(events_then_data(wire.rate_limited)),
         Outcome::kFailedOver},
        {"a refused key reported without an event line", zuvo::testing::reply_sse(events_then_data(wire.invalid_key)),
         Outcome::kFailed},
        {"a refused key as JSON after a byte-order mark",
         zuvo::testing::reply_body("text/event-stream", "\xEF\xBB\xBF" + wire.invalid_key.error_body), Outcome::kFailed},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", wire.name, c.name));
      FakeOpenAIServer openai;
      FakeAnthropicServer anthropic;
      const bool openai_first = wire.api_type == "openai";
      zuvo::testing::FakeModelService& first = openai_first ? static_cast<zuvo::testing::FakeModelService&>(openai) : anthropic;
      zuvo::testing::FakeModelService& backup = openai_first ? static_cast<zuvo::testing::FakeModelService&>(anthropic) : openai;
      first.server().on("POST", wire.path, c.answer);
      backup.set_default(FakeModelReply::text({"from ", "backup"}));
      const std::vector<RouterConfig> configs{
          {.id = "first", .api_type = wire.api_type, .base_url = openai_first ? openai.base_url() : anthropic.base_url(),
           .model = "m", .enabled = true},
          {.id = "backup", .api_type = openai_first ? "anthropic" : "openai",
           .base_url = openai_first ? anthropic.base_url() : openai.base_url(), .model = "m", .enabled = true},
      };
      zuvo::testing::LogCapture log;
      testing::SteppingClock clock;
      auto limiter = std::make_shared<RateLimiter>(clock);
      Router router(configs, RouteTable{{"default", "first"}, {"backup", "backup"}}, nullptr,
                    zuvo::testing::test_env(clock, log.logger()), RouterOptions{.rate_limiter = limiter});

      std::string streamed;
      CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}};
      auto r = router.complete_stream(Context::background(), req, [&](const StreamDelta& d) {
        if (d.withdrawn) streamed.clear();
        streamed += d.content;
      });
      EXPECT_EQ(first.server().request_count(), 1u);
      EXPECT_EQ(backup.server().request_count(), c.outcome == Outcome::kFailedOver ? 1u : 0u);
      EXPECT_EQ(limiter->can_request("first"), c.outcome != Outcome::kFailedOver);
      if (c.outcome == Outcome::kFailed) {
        ASSERT_FALSE(r) << "taken as an answer: " << r->content;
        EXPECT_TRUE(is_permanent(classify_error(r.error()))) << r.error().text();
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      const std::string want = c.outcome == Outcome::kAnswered ? "from first" : "from backup";
      EXPECT_EQ(r->content, want);
      EXPECT_EQ(streamed, want);
    }
  }
}

// A body that carries no answer data is left once the silence bound passed without any, whatever
// its form: a stream that only keeps its connection alive (comments, pings), a JSON answer that
// never ends (a blank a step), a web page sent a byte a step. The backup is asked, and its answer
// is the one the caller gets. The first service moves the clock on before each piece it sends.
TEST(RouterOverClients, ABodyWithoutAnswerDataFailsOverAtTheSilenceBound) {
  const struct {
    const char* name;
    const char* content_type;
    std::string opening;
    std::string piece;  // sent again and again
  } bodies[] = {
      {"keep-alive comments", "text/event-stream", "", ": ping\n\n"},
      {"a JSON answer that never ends", "application/json", R"({"id":"x",)", " "},
      {"a web page a byte at a time", "text/html", "<", "h"},
      {"a JSON answer under a stream's head", "text/event-stream", "\n{", " "},
  };
  for (const auto& body : bodies) {
    for (const bool openai_first : {true, false}) {
      SCOPED_TRACE(std::string(body.name) + (openai_first ? ", OpenAI first" : ", Anthropic first"));
      // Made before the services, so a handler still running when the iteration ends (the services
      // stop first and wait for it) never touches them after they are gone.
      testing::SteppingClock clock;
      std::atomic<bool> service_gave_up{false};
      FakeOpenAIServer openai;
      FakeAnthropicServer anthropic;
      zuvo::testing::FakeModelService* first = openai_first ? static_cast<zuvo::testing::FakeModelService*>(&openai)
                                                            : static_cast<zuvo::testing::FakeModelService*>(&anthropic);
      first->server().on("POST", openai_first ? "/v1/chat/completions" : "/v1/messages", [&](net::Request&) {
        return net::Response::stream(body.content_type, [&](net::ResponseWriter& w) {
          if (!body.opening.empty() && !w.write(body.opening)) return;
          const auto until = std::chrono::steady_clock::now() + zuvo::testing::kWait;
          while (std::chrono::steady_clock::now() < until) {
            clock.fake().advance(std::chrono::seconds(2));
            if (!w.write(body.piece) || !w.context().sleep_for(std::chrono::milliseconds(10))) return;
          }
          service_gave_up = true;
        });
      });
      zuvo::testing::FakeModelService& backup =
          openai_first ? static_cast<zuvo::testing::FakeModelService&>(anthropic) : openai;
      backup.set_default(FakeModelReply::text({"from ", "backup"}));
      const std::vector<RouterConfig> configs{
          {.id = "first", .api_type = openai_first ? "openai" : "anthropic",
           .base_url = openai_first ? openai.base_url() : anthropic.base_url(), .model = "m",
           .timeout = std::chrono::seconds(5), .enabled = true},
          {.id = "backup", .api_type = openai_first ? "anthropic" : "openai",
           .base_url = openai_first ? anthropic.base_url() : openai.base_url(), .model = "m",
           .timeout = std::chrono::seconds(5), .enabled = true},
      };
      zuvo::testing::LogCapture log;
      Router router(configs, RouteTable{{"default", "first"}, {"backup", "backup"}}, nullptr,
                    zuvo::testing::test_env(clock, log.logger()));
      std::string streamed;
      CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}};
      auto r = router.complete_stream(Context::background(), req, [&](const StreamDelta& d) {
        if (d.withdrawn) streamed.clear();
        streamed += d.content;
      });
      EXPECT_FALSE(service_gave_up) << "the router waited for the first service to end its body";
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->content, "from backup");
      EXPECT_EQ(streamed, "from backup");
      EXPECT_EQ(log.count("failover (stream)"), 1);
      EXPECT_EQ(backup.server().request_count(), 1u);
    }
  }
}

// A service that reports its error in a 200 answer is failed over by the error's class, whole and
// streamed, from either wire to the other; the answer is the second service's.
TEST(RouterOverClients, ErrorInA200AnswerFailsOverByItsClass) {
  FakeOpenAIServer openai;
  FakeAnthropicServer anthropic;
  const RouterConfig openai_config{.id = "openai", .api_type = "openai", .base_url = openai.base_url(),
                                   .model = "gpt-test", .enabled = true};
  const RouterConfig anthropic_config{.id = "anthropic", .api_type = "anthropic", .base_url = anthropic.base_url(),
                                      .model = "claude-test", .enabled = true};
  struct Case {
    const char* name;
    zuvo::testing::FakeModelService& failing;
    FakeModelReply error;
    std::vector<RouterConfig> configs;  // the failing one first
  };
  Case cases[] = {
      {"OpenAI to Anthropic", openai, FakeModelReply::in_ok_answer(FakeOpenAIServer::rate_limited()), {openai_config, anthropic_config}},
      {"Anthropic to OpenAI", anthropic, FakeModelReply::in_ok_answer(FakeAnthropicServer::rate_limited()),
       {anthropic_config, openai_config}},
  };
  openai.set_default(FakeModelReply::text({"from ", "openai"}));
  anthropic.set_default(FakeModelReply::text({"from ", "anthropic"}));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    zuvo::testing::LogCapture log;
    testing::SteppingClock clock;  // retry waits pass at once
    Router router(c.configs, RouteTable{{"default", c.configs[0].id}, {"backup", c.configs[1].id}}, nullptr,
                  zuvo::testing::test_env(clock, log.logger()));
    const std::string want = "from " + c.configs[1].id;
    CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}, .max_tokens = 64};

    c.failing.enqueue(c.error);
    std::string streamed;
    auto r = router.complete_stream(Context::background(), req, [&](const StreamDelta& d) { streamed += d.content; });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, want);
    EXPECT_EQ(streamed, want);
    EXPECT_EQ(log.count("failover (stream)"), 1);

    for (int i = 0; i < 4; ++i) c.failing.enqueue(c.error);  // every attempt of the whole call
    auto whole = router.complete(Context::background(), req);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->content, want);
    EXPECT_EQ(log.count("failover"), 2);
  }
}

// An answer that shows nothing (blank pieces, invisible characters, a reasoning block only) gives
// the owner nothing: it counts as that provider's failure and the next one answers, streamed (the
// pieces withdrawn) and whole; with no provider left, that answer is what the caller gets. An
// answer that spent its budget is an answer: no failover.
TEST(RouterOverClients, AnAnswerThatShowsNothingFailsOverToTheNextProvider) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string finish;
    bool fails_over;
  } kinds[] = {
      {"blanks", {" ", "\n", "  "}, "", true},
      {"zero-width spaces", {"\u200b", "\u200b\u200b"}, "", true},
      {"blank Braille cells", {"\u2800", " \u2800"}, "", true},
      {"a reasoning block", {"<think>hm, a greeting", "</think>"}, "", true},
      {"blanks at the budget", {" ", "\n", "  "}, "length", false},
  };
  for (const auto& kind : kinds) {
    for (const bool streamed : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (streamed ? ", streamed" : ", whole"));
      FakeOpenAIServer first;
      FakeAnthropicServer second;
      FakeModelReply blank = FakeModelReply::text(kind.pieces);
      blank.finish_reason = kind.finish;
      first.set_default(blank);
      second.set_default(FakeModelReply::text({"Hel", "lo"}));
      const std::vector<RouterConfig> configs{
          {.id = "first", .api_type = "openai", .base_url = first.base_url(), .model = "gpt-test", .enabled = true},
          {.id = "second", .api_type = "anthropic", .base_url = second.base_url(), .model = "claude-test",
           .enabled = true},
      };
      testing::SteppingClock clock;
      zuvo::testing::LogCapture log;
      Router router(configs, RouteTable{{"default", "first"}, {"backup", "second"}}, nullptr,
                    zuvo::testing::test_env(clock, log.logger()));
      const CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}};
      std::vector<StreamDelta> deltas;
      auto r = streamed ? router.complete_stream(Context::background(), req,
                                                 [&](const StreamDelta& d) { deltas.push_back(d); })
                        : router.complete(Context::background(), req);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(first.request_bodies().size(), 1u);
      if (!kind.fails_over) {
        EXPECT_EQ(r->finish_reason, "length");
        EXPECT_TRUE(second.request_bodies().empty());
        continue;
      }
      EXPECT_EQ(r->content, "Hello");
      EXPECT_EQ(second.request_bodies().size(), 1u);
      if (streamed) {
        std::string shown;
        for (const StreamDelta& d : deltas) shown = d.withdrawn ? std::string() : shown + d.content;
        EXPECT_EQ(shown, "Hello") << "the first answer's pieces are withdrawn";
      }
      EXPECT_FALSE(router.stats()->all_stats().contains("first")) << "no success counted for no answer";

      Router alone({configs[0]}, RouteTable{{"default", "first"}}, nullptr,
                   zuvo::testing::test_env(clock, log.logger()));
      auto left =
          streamed ? alone.complete_stream(Context::background(), req, {}) : alone.complete(Context::background(), req);
      ASSERT_TRUE(left) << left.error().text();
      EXPECT_TRUE(is_no_answer(*left));
    }
  }
}

}  // namespace
}  // namespace zuvo::llm
