// The router over the real model clients, against fake model services on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/router.h"
#include "llm/stepping_clock.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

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
  EXPECT_TRUE(router.test_provider("v1"));
  CompletionRequest req{.messages = {ChatMessage{.role = "user", .content = "hello?"}}};
  auto answered = router.complete(Context::background(), req);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->content, "ok");

  const Status tested = router.test_provider("wrong");
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().text(), "health check: not found (status 404)");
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

}  // namespace
}  // namespace zuvo::llm
