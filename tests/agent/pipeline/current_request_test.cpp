// What the layers below the tool loop send after the owner deleted a message: the real router over
// the real model clients, each against a fake service on 127.0.0.1, on the fake clock. A client's
// own retry and the router's failover send the handling's request as it stands then, and a delete
// during an outage costs no extra request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pipeline/pipeline_fixture.h"
#include "llm/router.h"
#include "memory/repeated_messages.h"
#include "support/fake_openai_server.h"
#include "support/waits.h"

namespace zuvo::agent::testing {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kDeleted = "my deleted travel plan";
constexpr std::string_view kRunning = "the running question";

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A service that calls `before` with each chat request's body before it gives its scripted answer.
class HookedOpenAIServer : public FakeOpenAIServer {
 public:
  explicit HookedOpenAIServer(std::function<void(const std::string& body)> before) {
    server().on("POST", std::string(kChatPath), [this, before = std::move(before)](net::Request& req) {
      before(req.body);
      return answer(req, next_reply(), FakeOpenAIServer::bad_request());
    });
  }
};

// How a question reaches the model: streamed (the console) or whole (a chat platform's question,
// which the client retries itself).
enum class Mode { kStreamed, kWhole };

class CurrentRequestTest : public PipelineTest, public ::testing::WithParamInterface<Mode> {
 protected:
  static llm::RouterConfig config(const std::string& id, const FakeOpenAIServer& service) {
    return {.id = id, .api_type = "openai", .base_url = service.base_url(), .api_key = "sk-" + id,
            .model = "model-" + id, .enabled = true};
  }
  // The real router over `configs`, the first one the default and the others on the failover list.
  void build_router(const std::vector<llm::RouterConfig>& configs) {
    llm::RouteTable routes{{"default", configs.front().id}};
    for (std::size_t i = 1; i < configs.size(); ++i) routes["backup-" + configs[i].id] = configs[i].id;
    build(std::make_shared<llm::Router>(configs, routes,
                                        std::make_shared<llm::PromptCache>(100, std::chrono::minutes(5), clock),
                                        zuvo::testing::test_env(clock, log.logger())));
  }
  // The earlier question the owner deletes, stored in the chat; and a recalled memory made from it,
  // which the system prompt carries (the fake memory shows it as "RECALLED(1)").
  void store_the_plan() {
    keep_journal();
    store_earlier("q-plan", "user", std::string(kDeleted));
    memory->recalled = {RecalledMemory{.type = "episode", .content = "plan", .score = 1, .source = "bm25", .metadata = {}}};
  }
  // The owner deletes the plan: it leaves the chat and what recall finds.
  void delete_the_plan() {
    memory->recalled.clear();
    owner_deletes({"q-plan"});
  }
  // Asks the running question in the parameter's mode, moving the fake clock a second at a time
  // whenever every wait on it is ahead (the retries' waits) and calling `at_wait` first.
  Result<Response> ask_through_waits(const std::function<void()>& at_wait = [] {}) {
    Result<Response> r = fail("not run");
    std::atomic<bool> done = false;
    {
      EndedThread asked(
          [&] {
            r = ask(std::string(kRunning), "c-zuvo-default", GetParam() == Mode::kStreamed);
            done = true;
          },
          [&] { clock.advance(1h); });
      EXPECT_TRUE(zuvo::testing::eventually([&] {
        if (done) return true;
        if (clock.wait_for_settled(1, 20ms)) {
          at_wait();
          clock.advance(1s);
        }
        return false;
      }));
      EXPECT_TRUE(asked.join());
    }
    return r;
  }
  // The text the person was given.
  std::string answer_text(const Result<Response>& r) {
    if (GetParam() == Mode::kStreamed) return events.kept_live();
    return r ? r->text : std::string();
  }
};

// The default service stalls and fails with a 503 after the owner deleted another question of the
// chat; the whole request goes to its client's retries (a question that is not streamed) and then
// to the backup service. Every request after the delete carries neither the deleted question nor
// the memory recalled from it; the one before it carried both.
TEST_P(CurrentRequestTest, RetriesAndTheBackupAfterADeleteSendNothingDeleted) {
  store_the_plan();
  FakeOpenAIServer a;
  FakeOpenAIServer b;
  const FakeModelReply unavailable = FakeOpenAIServer::unavailable();
  std::atomic<int> asked_a = 0;
  a.server().on("POST", std::string(kChatPath), [&](net::Request&) {
    if (asked_a++ == 0) delete_the_plan();  // while its first request is under way
    return net::Response::json_text(unavailable.error_body, unavailable.status);
  });
  b.set_default(FakeModelReply::text({"B answered."}));
  build_router({config("a", a), config("b", b)});

  const Result<Response> r = ask_through_waits();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(answer_text(r), "B answered.");

  std::vector<std::string> bodies;
  for (const auto& req : a.server().requests_to(kChatPath)) bodies.push_back(req.body);
  // Streamed: no retry below the router; whole: the client's 4 attempts.
  ASSERT_EQ(bodies.size(), GetParam() == Mode::kStreamed ? 1u : 4u);
  const std::vector<std::string> of_b = b.request_bodies();
  ASSERT_EQ(of_b.size(), 1u);
  bodies.insert(bodies.end(), of_b.begin(), of_b.end());
  EXPECT_TRUE(has(bodies[0], kDeleted) && has(bodies[0], "RECALLED(1)")) << "sent before the delete";
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    EXPECT_FALSE(has(bodies[i], kDeleted)) << i << ": " << bodies[i];
    EXPECT_FALSE(has(bodies[i], "RECALLED(1)")) << i << ": " << bodies[i];
    EXPECT_TRUE(has(bodies[i], kRunning)) << i;
  }
}

// A memory search of the handling found a message of another chat; the owner deletes it while the
// request carrying the search's result is under way, and that request fails with a 503: the
// client's retries (a question that is not streamed) and the backup service are sent the request as
// it stands after the delete, whose tool result says a deleted message was left out.
TEST_P(CurrentRequestTest, RetriesAndTheBackupAfterADeleteSendNoToolResultRepeatingIt) {
  keep_journal();
  tools->add("memory_search", [](const Context& ctx, const std::string&) -> Result<std::string> {
    memory::note_repeated_message(ctx, {.id = "q-heron", .chat_id = "c-other"});
    return std::string("Found 1 matching messages: the heron plan");
  });
  std::atomic<bool> deleted = false;
  HookedOpenAIServer a([&](const std::string& body) {
    if (has(body, "heron plan") && !deleted.exchange(true)) owner_deletes({"q-heron"});
  });
  FakeModelReply search;
  search.tool_calls = {{.id = "call_1", .name = "memory_search", .arguments = R"({"query":"heron"})"}};
  a.enqueue(search);
  a.set_default(FakeOpenAIServer::unavailable());
  FakeOpenAIServer b;
  b.set_default(FakeModelReply::text({"B answered."}));
  build_router({config("a", a), config("b", b)});

  const Result<Response> r = ask_through_waits();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(answer_text(r), "B answered.");
  std::vector<std::string> bodies = a.request_bodies();
  // The search's round, then the round that carried its result: once (streamed) or the client's 4
  // attempts (whole).
  ASSERT_EQ(bodies.size(), GetParam() == Mode::kStreamed ? 2u : 5u);
  const std::vector<std::string> of_b = b.request_bodies();
  ASSERT_EQ(of_b.size(), 1u);
  bodies.insert(bodies.end(), of_b.begin(), of_b.end());
  EXPECT_TRUE(has(bodies[1], "heron plan")) << "sent before the delete";
  for (std::size_t i = 2; i < bodies.size(); ++i) {
    EXPECT_FALSE(has(bodies[i], "heron plan")) << i << ": " << bodies[i];
    EXPECT_TRUE(has(bodies[i], "a stored message that the owner has since deleted")) << i;
  }
}

// A model outage with the owner deleting messages all along: the question makes as many requests
// as it makes in the same outage without deletes (1 and 3 retries of the loop, each of them 4
// attempts of the client when not streamed), and ends with the service's error, not with the end
// of the rounds.
TEST_P(CurrentRequestTest, DeletesDuringAnOutageLeaveTheRequestCountAsItWas) {
  store_the_plan();
  FakeOpenAIServer a;
  a.set_default(FakeOpenAIServer::unavailable());
  build_router({config("a", a)});

  const auto outage = [&](const std::function<void()>& at_wait) {
    const std::size_t before = a.request_bodies().size();
    const Result<Response> r = ask_through_waits(at_wait);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("llm complete (round 0): ")) << r.error().text();
      EXPECT_TRUE(has(r.error().text(), "503")) << r.error().text();
    }
    return a.request_bodies().size() - before;
  };
  const std::size_t without_deletes = outage([] {});
  EXPECT_EQ(without_deletes, GetParam() == Mode::kStreamed ? 4u : 16u);

  int deletes = 0;
  const std::size_t with_deletes = outage([&] {
    if (deletes++ == 0) return delete_the_plan();
    owner_deletes({"q-elsewhere-" + std::to_string(deletes)});
  });
  EXPECT_GE(deletes, 10);
  EXPECT_EQ(with_deletes, without_deletes);
  const std::vector<std::string> bodies = a.request_bodies();
  EXPECT_FALSE(has(bodies.back(), kDeleted)) << bodies.back();
}

INSTANTIATE_TEST_SUITE_P(Modes, CurrentRequestTest, ::testing::Values(Mode::kStreamed, Mode::kWhole),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::kStreamed ? "Streamed" : "Whole";
                         });

}  // namespace
}  // namespace zuvo::agent::testing
