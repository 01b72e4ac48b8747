#include <gtest/gtest.h>

#include <string>

#include "agent/jobs/idle_greeting.h"
#include "agent/jobs/status_record.h"
#include "agent/jobs/background_fixture.h"
#include "base/json.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"
#include "support/scripted_provider.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::ScriptedProvider;

TEST(StatusRecordJson, KeysInOrderTextsEscapedUptimeUnrounded) {
  AgentStatus s;
  s.zuvo_id = "zuvo-1";
  s.name = "Mi\"mi\\<cat>";
  s.tier = 2;
  s.uptime = std::chrono::milliseconds(59600);
  s.memory_stats.message_count = 42;
  EXPECT_EQ(status_record_json(s),
            R"({"zuvo_id":"zuvo-1","name":"Mi\"mi\\\u003ccat\u003e","tier":2,"uptime":"59.6s","messages":42})");
  EXPECT_TRUE(json_parse(status_record_json(s)));
}

class GreetingTest : public BackgroundTest {
 protected:
  GreetingTest() {
    core::Persona persona;
    persona.name = "Mimi";
    persona.system_prompt = "You are {{.Name}}.";
    components.identity = std::make_shared<core::Identity>("zuvo-1", "Mimi", Time{}, persona);
  }
  void use_model(std::vector<std::string> answers) {
    model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts(answers));
    components.llm = model;
  }
  // Starts the agent's clock (uptime and idle time count from run()).
  void run_briefly() {
    Context ctx = Context::background().with_cancel();
    std::thread runner([&] { (void)agent().run(ctx); });
    ASSERT_TRUE(eventually([&] { return log.has("agent ready"); }));
    ctx.cancel();
    runner.join();
  }

  std::shared_ptr<ScriptedProvider> model;
};

TEST_F(GreetingTest, StatusRecordIsWrittenUnderItsKey) {
  run_briefly();
  clock.advance(std::chrono::milliseconds(59600));
  write_status(agent(), Context::background());
  const auto stored = memory->get_kv(Context::background(), "agent_status");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"zuvo_id":"zuvo-1","name":"Mimi","tier":1,"uptime":"59.6s","messages":42})");
  // The greeting's uptime line rounds to the second.
  EXPECT_TRUE(idle_status(agent(), 90).lines.starts_with("Uptime: 1m0s\nIdle: 90 minutes")) << idle_status(agent(), 90).lines;
}

TEST_F(GreetingTest, StatusLinesCountTasksAndGrowth) {
  auto growth = std::make_shared<core::GrowthTracker>(zuvo::testing::test_env(clock, log.logger()));
  components.growth = growth;
  run_briefly();
  EXPECT_EQ(idle_status(agent(), 61).lines, "Uptime: 0s\nIdle: 61 minutes");

  const std::string done = tasks->create_task("webui", "c-zuvo-default", std::string(50, 'q'), 25);
  tasks->complete_task(done, "ok");
  tasks->create_task("webui", "c-zuvo-default", "still going", 25);
  core::GrowthRecord record;
  record.id = "g1";
  record.type = "skill_learned";
  record.skill_id = "s1";
  record.scores = {{"tool", 6, ""}};
  growth->add_record(record);
  EXPECT_EQ(idle_status(agent(), 61).lines,
            "Uptime: 0s\nIdle: 61 minutes\nTasks: 1 completed, 1 running. Last completed: " + std::string(40, 'q') +
                "...\nGrowth: 1 learning records, 1 skills.");
  tasks->set_title(done, "Cleaned up", "");
  EXPECT_TRUE(idle_status(agent(), 61).lines.find("Last completed: Cleaned up\n") != std::string::npos);
}

// The greeting may repeat the task its status names (by its question, or by a title made from it):
// it is stored as carrying that task's question, in the task's chat, so that the question's delete
// or a clear of its chat takes the greeting too. A status naming no task carries nothing.
TEST_F(GreetingTest, AGreetingNamingATaskCarriesItsQuestion) {
  use_model({"Welcome back! I finished the boiler.", "Welcome back!"});
  run_briefly();
  EXPECT_TRUE(idle_status(agent(), 61).quotes.empty());
  const std::string done = tasks->create_task("webui", "c-work", "fix the boiler", 25);
  tasks->link_message(done, "q-boiler");
  tasks->link_message(done, "a-boiler");
  tasks->complete_task(done, "ok");
  tasks->set_title(done, "Boiler fixed", "");
  generate_idle_greeting(agent(), Context::background(), 90);
  ASSERT_EQ(memory->recorded().size(), 1u);
  EXPECT_EQ(memory->recorded()[0].carries_on, (std::vector<memory::CarriedMessage>{{"q-boiler", "c-work"}}));

  // Once the question is deleted (its task goes with it) the greeting names nothing of it.
  tasks->forget_messages(std::vector<std::string>{"q-boiler"});
  generate_idle_greeting(agent(), Context::background(), 90);
  ASSERT_EQ(memory->recorded().size(), 2u);
  EXPECT_TRUE(memory->recorded()[1].carries_on.empty());
}

TEST_F(GreetingTest, GreetingIsBroadcastAndRecordedOnce) {
  use_model({"Welcome back, master! 🐱"});
  run_briefly();
  clock.advance(std::chrono::hours(2));
  ASSERT_GE(agent().idle_duration(), std::chrono::hours(2));
  generate_idle_greeting(agent(), Context::background(), 120);
  EXPECT_EQ(agent().idle_duration(), Duration::zero());

  ASSERT_EQ(model->calls(), 1u);
  const llm::CompletionRequest req = model->requests().front();
  EXPECT_EQ(req.system_prompt, "You are Mimi.");
  EXPECT_EQ(req.max_tokens, 200);
  EXPECT_DOUBLE_EQ(req.temperature, 0.7);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_TRUE(req.messages[0].content.starts_with("Your master just returned after being away for 120 minutes.\n"));
  EXPECT_TRUE(req.messages[0].content.find("Current status:\nUptime: 2h0m0s\nIdle: 120 minutes\n\nRules:\n") !=
              std::string::npos);

  EXPECT_EQ(console_events("chat_response"),
            (std::vector<Delivery>{{"*", "chat_response", "Welcome back, master! 🐱"}}));
  EXPECT_TRUE(chat->deliveries().empty());
  const auto recorded = memory->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].role, "assistant");
  EXPECT_EQ(recorded[0].chat_id, "*");
  EXPECT_EQ(recorded[0].source, "system");
  EXPECT_TRUE(log.has({"idle greeting sent", "idle_mins=120"}));
}

// The greeting is what the answer shows, as the console shows an answer: a reasoning model's
// thinking goes to no chat and into no record.
TEST_F(GreetingTest, AGreetingIsSentWithoutItsReasoning) {
  use_model({"<think>the owner was away for two hours</think>\n\nWelcome back, master! 🐱"});
  run_briefly();
  generate_idle_greeting(agent(), Context::background(), 120);
  EXPECT_EQ(console_events("chat_response"),
            (std::vector<Delivery>{{"*", "chat_response", "Welcome back, master! 🐱"}}));
  const auto recorded = memory->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].content, "Welcome back, master! 🐱");
}

// Without a model, with a failing one, with an empty answer or one of reasoning alone nothing goes
// out, but the idle time is reset all the same.
class SilentGreetingTest : public GreetingTest, public ::testing::WithParamInterface<int> {};

TEST_P(SilentGreetingTest, SendsAndRecordsNothingButResetsIdleTime) {
  if (GetParam() == 1) use_model({""});
  if (GetParam() == 3) use_model({"<think>what to say</think>\n\u200b"});
  if (GetParam() == 2) {
    model = std::make_shared<ScriptedProvider>(std::vector<Result<llm::CompletionResponse>>{});
    components.llm = model;
  }
  run_briefly();
  clock.advance(std::chrono::hours(3));
  generate_idle_greeting(agent(), Context::background(), 180);
  EXPECT_EQ(agent().idle_duration(), Duration::zero());
  EXPECT_TRUE(console->deliveries().empty());
  EXPECT_TRUE(memory->recorded().empty());
  EXPECT_EQ(log.has("idle greeting generation failed"), GetParam() == 2);
}

INSTANTIATE_TEST_SUITE_P(NoModelEmptyAnswerFailedCall, SilentGreetingTest, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace zuvo::agent::testing
