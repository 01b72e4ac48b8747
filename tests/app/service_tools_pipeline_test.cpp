// The service tools on the real road of a message: a running agent whose tool executor is the
// tool registry as the composition root fills it, with a real task tracker and coordinator, a real
// memory manager over SQLite, and a real model router (its statistics included) in front of a fake
// OpenAI-compatible service on 127.0.0.1. The first round is plain chat; in the second the model
// schedules a task, recalls the first round's message and reads its own usage.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "agent/ports/memory_adapter.h"
#include "agent/pipeline/request_preparation.h"
#include "agent/stream_events.h"
#include "app/adapters.h"
#include "app/request_bodies.h"
#include "app/tool_services.h"
#include "base/env.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_tracker.h"
#include "llm/router.h"
#include "memory/memory_manager.h"
#include "support/fake_gateway.h"
#include "support/fake_openai_server.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tools/register_tools.h"
#include "tools/registry.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::app::testing::tool_results;

using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::FakeToolCall;
using zuvo::testing::TempDir;

class ServiceToolsPipelineTest : public AgentFixture {
 protected:
  ServiceToolsPipelineTest() {
    settings.data_dir = dir.path() / "data";
    std::filesystem::create_directories(settings.data_dir);
    memory::MemoryManagerOptions memory_options;
    memory_options.db_path = settings.data_dir / "memory.db";
    auto opened = memory::MemoryManager::open(
        memory_options, [] { return std::shared_ptr<llm::Provider>(); }, nullptr, log.logger(), clock);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    manager = std::shared_ptr<memory::MemoryManager>(std::move(*opened));
    components.memory = make_memory_service(manager);

    llm::RouterConfig config;
    config.id = "fake";
    config.name = "Fake";
    config.base_url = service.base_url();
    config.model = "test-model";
    config.enabled = true;
    router = std::make_shared<llm::Router>(std::vector<llm::RouterConfig>{config}, std::nullopt, nullptr,
                                           zuvo::testing::test_env(clock, log.logger()));
    components.router = app::model_router(router);

    tasks = std::make_shared<core::TaskTracker>(200, zuvo::testing::test_env(clock, log.logger()));
    coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
    components.tasks = tasks;
    components.coordinator = coordinator;
  }
  ~ServiceToolsPipelineTest() override {
    stop();
    coordinator->close();
    tasks->close();
  }

  void start_agent() {
    auto registry = std::make_shared<tools::Registry>();
    tools::register_tools(*registry, tools::ToolsOptions{
                                         .workspace_dir = dir.path(),
                                         .data_dir = settings.data_dir,
                                         .task_tracker = app::task_scheduler_tracker(tasks),
                                         .task_coordinator = app::task_scheduler_coordinator(coordinator),
                                         .request_contact_id = app::context_contact_id,
                                         .usage_stats = app::usage_stats_source(router),
                                         .memory = app::memory_searcher(manager),
                                     },
                          clock);
    agent().add_gateway(webui);
    agent().set_tools(app::tool_executor(registry));
    pipeline_impl =
        std::make_unique<MessagePipeline>(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
    agent().set_message_handler(pipeline_impl->handler());
    start();
  }

  // Sends one message of the default contact and waits until `total_answers` streams ended (a turn with tool calls
  // ends its own stream).
  void say(const std::string& text, int total_answers) {
    Message m = user_message("webui", "c-zuvo-default", text);
    m.contact_id = "zuvo-default";
    ASSERT_TRUE(webui->inject(m));
    ASSERT_TRUE(eventually([&] {
      int ends = 0;
      for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
      return ends == total_answers;
    }));
  }

  TempDir dir;
  FakeOpenAIServer service;
  std::shared_ptr<FakeStreamingGateway> webui = std::make_shared<FakeStreamingGateway>("webui");
  std::shared_ptr<memory::MemoryManager> manager;
  std::shared_ptr<llm::Router> router;
  std::shared_ptr<core::TaskTracker> tasks;
  std::shared_ptr<core::TaskCoordinator> coordinator;
  std::unique_ptr<MessagePipeline> pipeline_impl;
};

TEST_F(ServiceToolsPipelineTest, ModelSchedulesATaskRecallsAnEarlierMessageAndReadsItsUsage) {
  FakeModelReply noted = FakeModelReply::text({"Noted."});
  noted.prompt_tokens = 100;
  noted.completion_tokens = 20;
  service.enqueue(noted);
  FakeModelReply calls = FakeModelReply::text({"On it."});
  calls.tool_calls = {
      FakeToolCall{
          "call_sched", "task_scheduler",
          R"({"action":"create","name":"Morning news","prompt":"Fetch the headlines","schedule":"daily 08:00"})"},
      FakeToolCall{"call_mem", "memory_search", R"({"query":"teal","scope":"messages"})"},
      FakeToolCall{"call_stats", "self_stats", R"({"action":"summary"})"},
  };
  service.enqueue(calls);
  service.enqueue(FakeModelReply::text({"All set."}));

  start_agent();
  say("remember that my favourite colour is teal", 1);
  say("schedule the news every morning, then tell me my colour and your usage", 3);
  stop();

  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const auto results = tool_results(bodies[2]);
  ASSERT_EQ(results.size(), 3u) << bodies[2];

  // The task exists in trial mode and remembers the contact of the message that asked for it.
  const std::string& sched = results.at("call_sched");
  EXPECT_TRUE(sched.starts_with("定时任务已创建并开始试运行!\nID: zuvo-sched-")) << sched;
  const auto listed = tasks->scheduled_tasks();
  const auto created = std::ranges::find_if(listed, [](const auto& t) { return t.name == "Morning news"; });
  ASSERT_NE(created, listed.end());
  EXPECT_NE(sched.find("ID: " + created->id + "\n"), std::string::npos) << sched;
  EXPECT_EQ(created->schedule, "daily 08:00");
  EXPECT_EQ(tasks->get_scheduled_task(created->id)->origin_contact_id, "zuvo-default");

  // The first round's message is found in long-term memory.
  const std::string& mem = results.at("call_mem");
  EXPECT_TRUE(mem.starts_with("Found 1 matching messages:\n\n1. [user] (chat: c-zuvo-default, via: ")) << mem;
  EXPECT_NE(mem.find("   remember that my favourite colour is teal\n"), std::string::npos) << mem;

  // The usage of the first round is in the router's statistics.
  const std::string& stats = results.at("call_stats");
  EXPECT_TRUE(stats.starts_with("📊 API Usage Summary\n\nProvider: fake\n")) << stats;
  EXPECT_NE(stats.find("  Tokens: 100 input + 20 output = 120 total\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("─── Totals ───\n"), std::string::npos) << stats;
}

// Without a vector store the model is told the search matches keywords, and a search made while a
// question is handled finds the earlier message, not the question itself.
TEST_F(ServiceToolsPipelineTest, ASearchDuringAHandlingLeavesTheQuestionOut) {
  service.enqueue(FakeModelReply::text({"Noted."}));
  FakeModelReply search = FakeModelReply::text({"Looking."});
  search.tool_calls = {FakeToolCall{"call_mem", "memory_search", R"({"query":"cat called","scope":"messages"})"}};
  service.enqueue(search);
  service.enqueue(FakeModelReply::text({"Miso."}));

  start_agent();
  say("my cat is called Miso", 1);
  say("what is my cat called", 3);
  stop();

  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string mem = tool_results(bodies[2]).at("call_mem");
  EXPECT_TRUE(mem.starts_with("Found 1 matching messages:\n\n")) << mem;
  EXPECT_NE(mem.find("   my cat is called Miso\n"), std::string::npos) << mem;

  std::string description;
  const auto offered = nlohmann::json::parse(bodies[1]);
  for (const auto& tool : offered.at("tools")) {
    const auto& function = tool.at("function");
    if (function.at("name") == "memory_search") description = function.at("description").get<std::string>();
  }
  EXPECT_NE(description.find("keywords only"), std::string::npos) << description;
  EXPECT_EQ(description.find("search by meaning"), std::string::npos) << description;
}

}  // namespace
}  // namespace zuvo::agent::testing
