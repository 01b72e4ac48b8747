// An agent built but not running, for the background-job tests: a real task tracker on the fake
// clock, a memory whose chats keep what is recorded, the fake pipeline, a streaming console and a
// plain chat platform, and a data folder of its own. Tests call the jobs directly.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "core/tasks/task_tracker.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {

using zuvo::testing::Delivery;
using zuvo::testing::FakeGateway;
using zuvo::testing::FakeStreamingGateway;

// Recorded messages (plus preset ones) are what a chat holds, newest first.
class ChatLogMemory : public FakeMemory {
 public:
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context&, const std::string& chat_id,
                                                                     int limit) override {
    std::vector<memory::StoredMessage> out;
    for (const auto& r : recorded()) {
      if (r.chat_id != chat_id) continue;
      memory::StoredMessage m;
      m.role = r.role;
      m.content = r.content;
      m.chat_id = r.chat_id;
      m.created_at = recorded_at;
      out.insert(out.begin(), std::move(m));
    }
    if (auto it = preset.find(chat_id); it != preset.end()) out.push_back(it->second);
    if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
    return out;
  }
  std::map<std::string, memory::StoredMessage> preset;  // one older message per chat
  Time recorded_at{};                                  // the time stamp recorded messages get
};

class BackgroundTest : public ::testing::Test {
 protected:
  BackgroundTest() {
    settings.data_dir = dir.path();
    components.memory = memory;
    components.tasks = tasks;
  }
  ~BackgroundTest() override { agent_.reset(); }

  // Builds the agent (once) with both gateways registered.
  Agent& agent() {
    if (!agent_) {
      agent_ = std::make_unique<Agent>(settings, components, clock, log.logger());
      agent_->set_message_handler(pipeline.handler());
      agent_->attach_services(services);
      agent_->add_gateway(console);
      agent_->add_gateway(chat);
    }
    return *agent_;
  }
  // Deliveries of one kind to the console.
  std::vector<Delivery> console_events(std::string_view kind) const {
    std::vector<Delivery> out;
    for (const auto& d : console->deliveries()) {
      if (d.kind == kind) out.push_back(d);
    }
    return out;
  }
  // A scheduled task in "active" that is due now.
  std::string due_task(const std::string& name, const std::string& prompt, const std::string& contact = "",
                       const std::string& schedule = "every 1m") {
    const std::string id = tasks->create_scheduled_task(
        {.name = name, .prompt = prompt, .schedule = schedule}, contact);
    EXPECT_TRUE(tasks->approve_scheduled_task(id));
    clock.advance(std::chrono::minutes(1) + std::chrono::seconds(1));
    return id;
  }

  zuvo::testing::TempDir dir;
  FakeClock clock;
  LogCapture log;
  AgentSettings settings{.tier = 1, .tier_name = "Kitten", .max_concurrency = 2, .shutdown_wait = std::chrono::seconds(2)};
  AgentComponents components;
  AttachedServices services;
  std::shared_ptr<ChatLogMemory> memory = std::make_shared<ChatLogMemory>();
  std::shared_ptr<core::TaskTracker> tasks = std::make_shared<core::TaskTracker>(
      200, zuvo::testing::test_env(clock, log.logger()));
  FakePipeline pipeline;
  std::shared_ptr<FakeStreamingGateway> console = std::make_shared<FakeStreamingGateway>("webui");
  std::shared_ptr<FakeGateway> chat = std::make_shared<FakeGateway>("telegram");

 private:
  std::unique_ptr<Agent> agent_;
};

}  // namespace zuvo::agent::testing
