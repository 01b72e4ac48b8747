// A message pipeline over an agent that is built but not running: a chat memory that keeps what is
// recorded as the chat's working memory, a real in-memory task tracker, fake tools, a scripted
// streaming model and the fake clock. Tests call the pipeline directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "agent/pipeline/request_preparation.h"
#include "agent/agent_fixture.h"
#include "core/identity/identity.h"
#include "core/tasks/task_tracker.h"
#include "agent/pipeline/pipeline_fakes.h"
#include "support/scripted_stream_provider.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {

using zuvo::testing::ScriptedPlainProvider;
using zuvo::testing::ScriptedStreamProvider;
using zuvo::testing::ScriptedTurn;

// Recorded messages become the chat's history (up to the one asked for); recall and the digest are
// set by the test.
class ChatMemory : public FakeMemory {
 public:
  std::vector<HistoryMessage> context_for_chat(const std::string& chat_id, const std::string& up_to_id) override {
    std::vector<HistoryMessage> out;
    for (const auto& m : preloaded) out.push_back(HistoryMessage{.id = "", .message = m});
    for (const auto& r : recorded()) {
      if (r.chat_id != chat_id) continue;
      out.push_back(HistoryMessage{.id = r.id, .message = llm::ChatMessage{.role = r.role, .content = r.content}});
      if (r.id == up_to_id) return out;
    }
    return {};
  }
  std::vector<RecalledMemory> active_recall(const Context&, const std::string&, const std::string&, int k) override {
    recall_top_k = k;
    return recalled;
  }
  std::vector<RecalledMemory> active_recall_for_system_task(const Context&, const std::string&, int) override {
    return recalled;
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context&, const std::string&, int) override {
    return episodes;
  }
  std::string format_recalled_memories(const std::vector<RecalledMemory>& m) override {
    return "RECALLED(" + std::to_string(m.size()) + ")";
  }
  std::string history_digest_for_chat(const std::string&) override { return digest; }

  std::vector<llm::ChatMessage> preloaded;
  std::vector<RecalledMemory> recalled;
  std::vector<memory::Episode> episodes;
  std::string digest;
  int recall_top_k = 0;
};

class FakeAdvisor : public EmotionAdvisor {
 public:
  std::string process_message(const Context&, const std::string& text) override {
    ++calls;
    last_text = text;
    return guidance;
  }
  std::string guidance = "Be gentle.";
  int calls = 0;
  std::string last_text;
};

class FakeSkills : public SkillLibrary {
 public:
  int64_t count() override { return 1; }
  std::vector<SkillInfo> skills() override { return {}; }
  std::string summary_brief() override { return ""; }
  std::vector<SkillInfo> match_skills(const std::string& text, int) override {
    if (text.find("deploy") == std::string::npos) return {};
    return {SkillInfo{.id = "deploy-skill", .name = "Deploy", .description = "", .category = ""}};
  }
  std::string skill_full_content(const std::vector<std::string>& ids) override {
    return "\n\n## Skill " + (ids.empty() ? std::string() : ids.front());
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  ~PipelineTest() override { pipeline_.reset(); }

  // Builds the agent and the pipeline with `model` as the model entry point (null: none).
  void build(std::shared_ptr<llm::Provider> model) {
    components.llm = std::move(model);
    components.memory = memory;
    components.tasks = tasks;
    core::Persona persona;
    persona.name = "Mimi";
    persona.system_prompt = "You are {{.Name}}, a cat.";
    components.identity = std::make_shared<core::Identity>("zuvo-1", "Mimi", Time{}, persona);
    agent_ = std::make_unique<Agent>(settings, components, clock, log.logger());
    agent_->attach_services(services);
    agent_->set_tools(tools);
    pipeline_ = std::make_unique<MessagePipeline>(*agent_, pipeline_settings, hooks, clock, log.logger());
  }
  std::shared_ptr<ScriptedStreamProvider> streaming(std::vector<ScriptedTurn> script) {
    auto p = std::make_shared<ScriptedStreamProvider>(std::move(script));
    build(p);
    return p;
  }

  Result<Response> ask(const std::string& text, const std::string& chat_id = "c-zuvo-default",
                       bool with_callback = true, Message message = {}) {
    message.id = "m1";
    message.source = "webui";
    message.chat_id = chat_id;
    message.user_id = "u1";
    message.text = text;
    return pipeline_->handle_message(Context::background(), message,
                                     with_callback ? events.callback() : StreamCallback{});
  }
  MessagePipeline& pipeline() { return *pipeline_; }
  // The agent's list of copies, which a delete walks.
  QuestionCopies& copies() { return agent_->question_copies(); }
  // The agent, answering through the pipeline.
  Agent& agent() {
    agent_->set_message_handler(pipeline_->handler());
    return *agent_;
  }

  // A journal of deleted messages (before build()), so that the owner can delete.
  void keep_journal() {
    components.pending = std::make_shared<PendingMessages>(journal_folder.path() / "pending",
                                                           zuvo::testing::test_env(clock, log.logger()));
  }
  // A message of the default chat stored before the question, under `id`.
  void store_earlier(std::string id, std::string role, std::string content) {
    ASSERT_TRUE(memory->record_message(Context::background(), {.role = std::move(role),
                                                               .content = std::move(content),
                                                               .source = "webui",
                                                               .chat_id = "c-zuvo-default",
                                                               .user_id = "u1",
                                                               .id = std::move(id)}));
  }
  // The owner deletes the stored messages `ids` as the console does: the journal withdraws them
  // (walking the list of copies), then, the stores having let go, the delete settles.
  void owner_deletes(const std::vector<std::string>& ids) {
    ASSERT_TRUE(components.pending) << "keep_journal() first";
    (void)components.pending->withdraw(ids);
    (void)copies().settled(Context::background(), {.ids = ids, .chat_id = ""});
  }

  static llm::ToolCall call(std::string id, std::string name, std::string args = "{}") {
    return llm::ToolCall{.id = std::move(id), .type = "function", .function = {.name = std::move(name), .arguments = std::move(args)}};
  }
  // The only task of the tracker.
  core::Task only_task() const {
    auto list = tasks->tasks();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? core::Task{} : tasks->get_task(list.front().id).value_or(core::Task{});
  }

  zuvo::testing::TempDir journal_folder;  // first: it outlives the journal kept in it
  FakeClock clock;
  zuvo::testing::LogCapture log;
  AgentSettings settings{.tier = 1, .tier_name = "Kitten", .max_concurrency = 2};
  AgentComponents components;
  AttachedServices services;
  PipelineSettings pipeline_settings{.relay_signup_url = "https://relay.example"};
  PipelineHooks hooks;
  std::shared_ptr<ChatMemory> memory = std::make_shared<ChatMemory>();
  std::shared_ptr<core::TaskTracker> tasks = std::make_shared<core::TaskTracker>(
      200, zuvo::testing::test_env(clock, log.logger()));
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  EventRecorder events;

 private:
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<MessagePipeline> pipeline_;
};

}  // namespace zuvo::agent::testing
