/*
 * Runs OpenAICompatProvider against a local fake HTTP service and checks both ends of the
 * exchange: what the caller gets back, and which requests the service recorded. A test first sets
 * what the fake answers, then builds a provider on its base URL, since the provider learns where
 * to send from that argument alone. The retry test passes a stepping clock in place of the real
 * one, so that the waits between attempts can be read back afterwards.
 */
#include "llm/openai_compat_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "llm/stepping_clock.h"
#include "support/fake_openai_server.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;

CompletionRequest openai_ask(std::string text) {
  CompletionRequest r;
  r.messages = {ChatMessage{.role = "user", .content = std::move(text)}};
  return r;
}

TEST(OpenAICompatProvider, NameModelsAndTheModelSent) {
  FakeOpenAIServer fake;
  FakeModelReply reply = FakeModelReply::text({"hi"});
  // The reply names a model that no request asked for, so an answer that copied the service's name
  // would fail the checks below.
  reply.model = "served-by-someone-else";
  fake.set_default(reply);
  OpenAICompatProvider configured(fake.base_url(), "", "gpt-cfg", 0s, nullptr, discard_logger(), zuvo::real_clock());
  OpenAICompatProvider blank(fake.base_url(), "", "", 0s, nullptr, discard_logger(), zuvo::real_clock());
  EXPECT_EQ(configured.name(), "openai_compat");
  EXPECT_EQ(configured.models(), std::vector<std::string>{"gpt-cfg"});
  EXPECT_EQ(blank.models(), std::vector<std::string>{""});

  auto a = configured.complete(Context::background(), openai_ask("x"));
  CompletionRequest own = openai_ask("y");
  own.model = "gpt-own";
  auto b = configured.complete(Context::background(), own);
  auto c = blank.complete(Context::background(), openai_ask("z"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->model, "gpt-cfg");  // always the model sent, whatever the service names
  EXPECT_EQ(b->model, "gpt-own");
  EXPECT_EQ(c->model, "");
  // The three calls ran one after another, so the bodies stand in the order a, b, c. The request's
  // own model goes before the configured one, and an empty name is still sent as an empty string.
  const auto bodies = fake.request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ((*json_parse(bodies[0]))["model"], "gpt-cfg");
  EXPECT_EQ((*json_parse(bodies[1]))["model"], "gpt-own");
  EXPECT_EQ((*json_parse(bodies[2]))["model"], "");
}

TEST(OpenAICompatProvider, AnswerWithoutChoicesIsRetried) {
  FakeOpenAIServer fake;
  fake.server().on_json("POST", "/v1/chat/completions", R"({"id":"x","choices":[]})");
  testing::SteppingClock clock;
  OpenAICompatProvider p(fake.base_url(), "k", "m", 5s, nullptr, discard_logger(), clock);
  auto r = p.complete(Context::background(), openai_ask("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "llm request failed after retries: temporary failure, the service's answer could not be read: no choices in response");
  // One first attempt and three retries make four requests; the waits lie between them, so there
  // are three, doubling from 1s.
  EXPECT_EQ(fake.server().request_count(), 4u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{1s, 2s, 4s}));
}

TEST(OpenAICompatProvider, StreamWithoutFinishReasonStillSendsOneFinalDelta) {
  FakeOpenAIServer fake;
  // Neither event carries a finish reason or usage, so the closing delta and the zero usage below
  // must come from the provider itself.
  FakeModelReply raw;
  raw.raw_events = {zuvo::testing::sse_data(R"({"choices":[{"index":0,"delta":{"content":"partial"}}]})"),
                    zuvo::testing::sse_data("[DONE]")};
  fake.set_default(raw);
  OpenAICompatProvider p(fake.base_url(), "", "m", 5s, nullptr, discard_logger(), zuvo::real_clock());
  std::vector<StreamDelta> deltas;
  auto r = p.complete_stream(Context::background(), openai_ask("x"), [&](const StreamDelta& d) { deltas.push_back(d); });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].content, "partial");
  EXPECT_EQ(deltas[1].content, "");
  EXPECT_EQ(deltas[1].finish_reason, "");
  EXPECT_EQ(r->usage, TokenUsage{});
}

TEST(OpenAICompatProvider, HealthCheck) {
  struct Case {
    int status;
    const char* want;  // "" = healthy
  };
  // A 403 or 404 still shows a service that answers, so it counts as healthy; of these statuses
  // 401, 500 and 503 fail.
  const Case cases[] = {
      {200, ""},
      {401, "health check: invalid API key"},
      {403, ""},
      {404, ""},
      {500, "health check: server error (status 500)"},
      {503, "health check: server error (status 503)"},
  };
  FakeOpenAIServer fake;
  OpenAICompatProvider p(fake.base_url(), "sk-1", "m", 5s, nullptr, discard_logger(), zuvo::real_clock());
  for (const Case& c : cases) {
    fake.set_models_status(c.status);
    Status st = p.health_check(Context::background());
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.status;
  }
  auto req = fake.server().wait_for_request(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->path, "/v1/models");
  EXPECT_EQ(req->header("Authorization"), "Bearer sk-1");

  // Without this, the wait below could be met by an earlier request that carried the sk-1 header.
  fake.server().clear_requests();
  fake.set_models_status(200);
  OpenAICompatProvider keyless(fake.base_url(), "", "m", 5s, nullptr, discard_logger(), zuvo::real_clock());
  EXPECT_TRUE(keyless.health_check(Context::background()));
  req = fake.server().wait_for_request(1);
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->headers.has("Authorization"));

  // The models status is still 200 from above, so the refusal below comes from the key.
  fake.require_key("sk-right");
  OpenAICompatProvider wrong(fake.base_url(), "sk-wrong", "m", 5s, nullptr, discard_logger(), zuvo::real_clock());
  Status st = wrong.health_check(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "health check: invalid API key");
}

}  // namespace
}  // namespace zuvo::llm
