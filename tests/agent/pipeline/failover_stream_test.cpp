// What the person sees while the router fails over in the middle of a streamed answer: the real
// router over the real model clients, each against a fake service on 127.0.0.1 speaking its wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/pipeline/pipeline_fixture.h"
#include "base/json.h"
#include "llm/router.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::FakeAnthropicServer;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeModelService;
using zuvo::testing::FakeOpenAIServer;

enum class Wire { kOpenAI, kAnthropic };
enum class Break { kCut, kErrorEvent };

const std::vector<std::string> kPartial = {"A-PARTIAL-1 ", "A-PARTIAL-2 ", "A-PARTIAL-3 "};
constexpr std::string_view kAnswer = "B-ANSWER, the whole of it.";

// The first service's stream: its opening and three pieces, then it breaks off.
FakeModelReply broken_stream(Wire wire, Break how) {
  const FakeModelReply whole = FakeModelReply::text(kPartial);
  std::vector<std::string> events = wire == Wire::kOpenAI ? FakeOpenAIServer::stream_events(whole, "model-a")
                                                          : FakeAnthropicServer::stream_events(whole, "model-a");
  const std::size_t opening = wire == Wire::kOpenAI ? 1 : 3;  // role chunk; message and block start, ping
  events.resize(opening + kPartial.size());
  if (how == Break::kErrorEvent) {
    events.push_back(wire == Wire::kOpenAI
                         ? zuvo::testing::sse_data(R"({"error":{"message":"upstream model failed","type":"server_error"}})")
                         : zuvo::testing::sse_event("error", R"({"type":"error","error":{"type":"api_error","message":"Internal"}})"));
  }
  FakeModelReply reply;
  reply.raw_events = std::move(events);
  reply.cut_after = reply.raw_events.size();
  return reply;
}

// One service of each wire; a case names which of them is A.
struct Services {
  FakeOpenAIServer openai;
  FakeAnthropicServer anthropic;

  FakeModelService& of(Wire wire) { return wire == Wire::kOpenAI ? static_cast<FakeModelService&>(openai) : anthropic; }
  std::string base_url(Wire wire) const { return wire == Wire::kOpenAI ? openai.base_url() : anthropic.base_url(); }
  llm::RouterConfig config(const std::string& id, Wire wire) const {
    return {.id = id, .api_type = wire == Wire::kOpenAI ? "openai" : "anthropic", .base_url = base_url(wire),
            .api_key = "sk-" + id, .model = "model-" + id, .enabled = true};
  }
};

// The real router over both services: A by default, answering `a_reply`; B its backup, answering
// kAnswer in three pieces.
std::shared_ptr<llm::Router> a_then_b(Services& services, Wire a, FakeModelReply a_reply, Wire b, Clock& clock,
                                      Logger& log) {
  services.of(a).set_default(std::move(a_reply));
  services.of(b).set_default(FakeModelReply::text({"B-ANSWER, ", "the whole ", "of it."}));
  const std::vector<llm::RouterConfig> configs{services.config("a", a), services.config("b", b)};
  return std::make_shared<llm::Router>(configs, llm::RouteTable{{"default", "a"}, {"backup", "b"}},
                                       std::make_shared<llm::PromptCache>(100, std::chrono::minutes(5), clock),
                                       zuvo::testing::test_env(clock, log));
}

// Provider A streams three pieces and breaks off (a cut connection or an error event in the
// stream); the router moves to B. The page withdraws A's text before B's, and what it keeps is
// what is stored.
TEST_F(PipelineTest, LiveTextOfAFailedAttemptIsWithdrawnAndTheKeptTextIsTheStoredAnswer) {
  struct Case {
    const char* name;
    Wire a;
    Wire b;
    Break how;
  };
  const Case cases[] = {
      {"OpenAI cut, Anthropic answers", Wire::kOpenAI, Wire::kAnthropic, Break::kCut},
      {"Anthropic cut, OpenAI answers", Wire::kAnthropic, Wire::kOpenAI, Break::kCut},
      {"OpenAI error chunk, Anthropic answers", Wire::kOpenAI, Wire::kAnthropic, Break::kErrorEvent},
      {"Anthropic error event, OpenAI answers", Wire::kAnthropic, Wire::kOpenAI, Break::kErrorEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Services services;
    FakeModelService& a = services.of(c.a);
    FakeModelService& b = services.of(c.b);
    build(a_then_b(services, c.a, broken_stream(c.a, c.how), c.b, clock, log.logger()));

    auto r = ask("question");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(memory->recorded().back().content, kAnswer);
    EXPECT_EQ(events.kept_live(), kAnswer);
    EXPECT_NE(events.shown().find("A-PARTIAL-1"), std::string::npos) << "A's pieces were shown live first";
    const auto all = events.events();
    const auto discard = std::ranges::find(all, std::string(kEventChatStreamDiscard), &StreamEvent::type);
    ASSERT_NE(discard, all.end());
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const StreamEvent& e) { return e.type == kEventChatStreamDiscard; }), 1);
    ASSERT_NE(std::next(discard), all.end());
    EXPECT_EQ(std::next(discard)->type, kEventChatStreamStart) << "withdrawn before B's text opens its own";
    // The break fails over at once: A is asked once, B answers.
    EXPECT_EQ(a.request_bodies().size(), 1u);
    EXPECT_EQ(b.request_bodies().size(), 1u);
  }
  EXPECT_EQ(log.count("failover (stream)"), 4);
}

// Provider A's stream ends normally with nothing that shows (no text, blanks, invisible characters,
// a reasoning block only): the router asks B. The page gets B's answer whole in one stream, and
// that stream ends (one end frame, naming the stored answer), A's stream withdrawn when it opened.
TEST_F(PipelineTest, AFailoverAfterAnAnswerThatShowsNothingHandsThePageTheBackupsWholeAnswerAndEndsTheTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> a_pieces;
  };
  const Case kinds[] = {
      {"no text", {}},
      {"blanks", {"  ", "\n"}},
      {"zero-width spaces and blank Braille cells", {"\u200b\u200b", "\u2800"}},
      {"a reasoning block only", {"<think>the user says hi", "</think>\n"}},
  };
  for (const Wire a_wire : {Wire::kOpenAI, Wire::kAnthropic}) {
    for (const Case& c : kinds) {
      SCOPED_TRACE(std::string(a_wire == Wire::kOpenAI ? "OpenAI first: " : "Anthropic first: ") + c.name);
      events.clear();
      Services services;
      const Wire b_wire = a_wire == Wire::kOpenAI ? Wire::kAnthropic : Wire::kOpenAI;
      FakeModelService& a = services.of(a_wire);
      FakeModelService& b = services.of(b_wire);
      build(a_then_b(services, a_wire, FakeModelReply::text(c.a_pieces), b_wire, clock, log.logger()));

      auto r = ask("question");
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(memory->recorded().back().content, kAnswer);
      EXPECT_EQ(events.kept_live(), kAnswer);
      const auto all = events.events();
      const auto count = [&](std::string_view type) {
        return std::count_if(all.begin(), all.end(), [&](const StreamEvent& e) { return e.type == type; });
      };
      EXPECT_EQ(count(kEventChatStreamEnd), 1) << "the turn ends once";
      EXPECT_EQ(count(kEventChatStreamStart), count(kEventChatStreamDiscard) + 1)
          << "every stream opened before B's is withdrawn";
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back().type, kEventChatStreamEnd);
      EXPECT_EQ(all.back().content, memory->recorded().back().id) << "the end names the stored answer";
      EXPECT_EQ(a.request_bodies().size(), 1u);
      EXPECT_EQ(b.request_bodies().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace zuvo::agent::testing
