// The whole road of one message over the real OpenAI-compatible client: a running agent, a fake
// model service on 127.0.0.1 and a fake streaming gateway.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "agent/pipeline/request_preparation.h"
#include "agent/agent_fixture.h"
#include "agent/ports/memory_adapter.h"
#include "core/tasks/task_tracker.h"
#include "base/json.h"
#include "llm/openai_compat_provider.h"
#include "agent/pipeline/pipeline_fakes.h"
#include "memory/memory_manager.h"
#include "support/fake_openai_server.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/thread_count.h"
#include "support/waits.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::Delivery;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::FakeToolCall;

class PipelineOverWireTest : public AgentFixture {
 protected:
  // The agent's model: the real OpenAI-compatible client, talking to `service`.
  void use_model(const FakeOpenAIServer& service) {
    components.llm = std::make_shared<llm::OpenAICompatProvider>(service.base_url(), "", "test-model",
                                                                  std::chrono::seconds(10), nullptr, log.logger(),
                                                                  zuvo::real_clock());
  }
  // The real memory manager over a database in `dir`.
  std::shared_ptr<memory::MemoryManager> open_memory(const std::filesystem::path& dir) {
    auto manager = memory::MemoryManager::open({.db_path = dir / "memory.db", .max_working = 50},
                                               memory::compression::fixed_provider(nullptr), nullptr, log.logger(),
                                               clock);
    EXPECT_TRUE(manager) << manager.error().text();
    if (!manager) return nullptr;
    return std::move(*manager);
  }
};

// The real memory, except that a user message's recording returns only once `together` user
// messages are recorded: every request then reads its history after all of them are in.
class RecordedTogether final : public MemoryService {
 public:
  RecordedTogether(std::shared_ptr<MemoryService> inner, int together) : inner_(std::move(inner)), together_(together) {}

  Status record_message(const Context& ctx, const memory::MessageToRecord& message) override {
    Status st = inner_->record_message(ctx, message);
    if (message.role == "user") {
      std::unique_lock lock(mu_);
      ++users_;
      cv_.notify_all();
      cv_.wait_for(lock, zuvo::testing::kWait, [&] { return users_ >= together_; });
    }
    return st;
  }
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context& ctx, const std::string& chat_id,
                                                                     int limit) override {
    return inner_->get_messages_by_chat_id(ctx, chat_id, limit);
  }
  Result<bool> has_message(const Context& ctx, const std::string& chat_id, const std::string& id) override {
    return inner_->has_message(ctx, chat_id, id);
  }
  std::vector<RecalledMemory> active_recall(const Context& ctx, const std::string& query, const std::string& chat_id,
                                            int top_k) override {
    return inner_->active_recall(ctx, query, chat_id, top_k);
  }
  std::vector<RecalledMemory> active_recall_for_system_task(const Context& ctx, const std::string& query,
                                                            int top_k) override {
    return inner_->active_recall_for_system_task(ctx, query, top_k);
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context& ctx, const std::string& query, int n) override {
    return inner_->retrieve_relevant(ctx, query, n);
  }
  std::string format_recalled_memories(const std::vector<RecalledMemory>& memories) override {
    return inner_->format_recalled_memories(memories);
  }
  std::vector<HistoryMessage> context_for_chat(const std::string& chat_id, const std::string& up_to_id) override {
    return inner_->context_for_chat(chat_id, up_to_id);
  }
  std::string history_digest_for_chat(const std::string& chat_id) override {
    return inner_->history_digest_for_chat(chat_id);
  }
  memory::MemoryStats stats(const Context& ctx) override { return inner_->stats(ctx); }
  Result<std::string> get_kv(const Context& ctx, const std::string& key) override { return inner_->get_kv(ctx, key); }
  Status set_kv(const Context& ctx, const std::string& key, const std::string& value) override {
    return inner_->set_kv(ctx, key, value);
  }
  Status run_maintenance(const Context& ctx) override { return inner_->run_maintenance(ctx); }
  Result<ConsolidationResult> run_consolidation(const Context& ctx) override { return inner_->run_consolidation(ctx); }
  Status close() override { return inner_->close(); }

 private:
  std::shared_ptr<MemoryService> inner_;
  const int together_;
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;  // guarded by mu_
};

// The content of the last user message of a request body sent to the model.
std::string last_user_message(const std::string& body) {
  auto request = json_parse(body);
  if (!request || !request->contains("messages")) return "";
  std::string last;
  for (const auto& m : (*request)["messages"]) {
    if (m.value("role", "") == "user") last = m.value("content", "");
  }
  return last;
}

// Six messages of one chat sent in quick succession run side by side, each in its own slot, and
// all are recorded before any request reads its history (a replayed backlog does the same). Each
// call still asks the model its own question, with the history up to its own message.
TEST_F(PipelineOverWireTest, QuickMessagesOfOneChatEachAskTheirOwnQuestion) {
  constexpr int kQuick = 6;
  FakeOpenAIServer service;
  service.set_default(FakeModelReply::text({"An answer."}));
  use_model(service);
  zuvo::testing::TempDir dir;
  auto manager = open_memory(dir.path());
  ASSERT_TRUE(manager);
  components.memory = std::make_shared<RecordedTogether>(make_memory_service(manager), kQuick);
  settings.max_concurrency = kQuick;
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  std::vector<std::string> asked;
  for (int i = 1; i <= kQuick; ++i) {
    asked.push_back("question " + std::to_string(i));
    ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", asked.back())));
  }
  ASSERT_TRUE(eventually([&] {
    int ends = 0;
    for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
    return ends == kQuick;
  }));
  stop();

  std::vector<std::string> sent;
  for (const auto& body : service.request_bodies()) sent.push_back(last_user_message(body));
  std::ranges::sort(sent);
  EXPECT_EQ(sent, asked);
}

// A question handed over again after a crash that came after it was stored (its waiting record not
// yet settled) is answered again but stored once, under its own id; the log says so.
TEST_F(PipelineOverWireTest, AQuestionHandedOverAgainIsStoredOnceUnderItsId) {
  FakeOpenAIServer service;
  service.set_default(FakeModelReply::text({"An answer."}));
  use_model(service);
  zuvo::testing::TempDir dir;
  std::shared_ptr<memory::MemoryManager> memory_manager = open_memory(dir.path());
  ASSERT_TRUE(memory_manager);
  components.memory = make_memory_service(memory_manager);
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  Message asked = user_message("webui", "c-zuvo-default", "what time is it?");
  asked.record_id = "0b6c1f1e-3f5d-4a8e-9a77-5b2f5d1c0e01";
  const auto answers = [&] {
    int ends = 0;
    for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
    return ends;
  };
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(webui->inject(asked));
    ASSERT_TRUE(eventually([&] { return answers() == round; }));
  }
  auto stored = memory_manager->get_messages_by_chat_id(Context::background(), "c-zuvo-default", 50);
  stop();
  ASSERT_TRUE(stored) << stored.error().text();
  std::vector<std::string> questions;
  for (const auto& m : *stored) {
    if (m.role == "user") questions.push_back(m.id);
  }
  EXPECT_EQ(questions, std::vector<std::string>{asked.record_id});
  EXPECT_EQ(log.count({"user message already stored under its id", "id=" + asked.record_id}), 1);
  EXPECT_EQ(log.count({"user message not stored under its id"}), 0);
  EXPECT_EQ(log.count({"CRITICAL: failed to record user message"}), 0);
}

TEST_F(PipelineOverWireTest, StreamedToolCallRunsTheToolAndStreamsTheFinalAnswer) {
  FakeOpenAIServer service;
  FakeModelReply first = FakeModelReply::text({"Let me ", "read the file."});
  first.tool_calls = {FakeToolCall{"call_1", "read_file", R"({"path":"notes.txt"})"}};
  service.enqueue(first);
  service.enqueue(FakeModelReply::text({"The notes say: ", "buy milk."}));

  use_model(service);
  auto tools = std::make_shared<FakeTools>();
  tools->add("read_file", returns("buy milk"));
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  agent().set_tools(tools);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "what do my notes say?")));
  ASSERT_TRUE(eventually([&] {
    int ends = 0;
    for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
    return ends == 2;
  }));
  stop();

  EXPECT_EQ(tools->calls(), (std::vector<std::pair<std::string, std::string>>{{"read_file", R"({"path":"notes.txt"})"}}));
  std::string shown;
  std::vector<std::string> kinds;
  for (const auto& d : webui->deliveries()) {
    EXPECT_EQ(d.chat_id, "c-zuvo-default");
    EXPECT_NE(d.kind, zuvo::testing::kDeliverySend);  // the answer went out as a stream only
    if (d.kind == kEventChatStream) shown += d.content;
    if (d.kind != kEventThinking) kinds.push_back(d.kind);
  }
  EXPECT_EQ(shown, "Let me read the file.The notes say: buy milk.");
  EXPECT_EQ(kinds.back(), kEventChatStreamEnd);
  EXPECT_EQ(kinds[kinds.size() - 2], kEventChatStream);
  EXPECT_EQ(kinds[kinds.size() - 3], kEventChatStreamStart);

  // The second request carried the call and its result back to the service.
  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("\"tool_call_id\":\"call_1\""), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("buy milk"), std::string::npos);
  EXPECT_NE(bodies[0].find("\"stream\":true"), std::string::npos);

  const auto rec = memory->recorded();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().role, "assistant");
  EXPECT_EQ(rec.back().content, "The notes say: buy milk.");
}

// Quick messages leave nothing running behind them: after 300 answers over the wire the process
// has as many threads as after the first one.
TEST_F(PipelineOverWireTest, ThreeHundredMessagesLeaveTheThreadCountFlat) {
  FakeOpenAIServer service;
  service.set_default(FakeModelReply::text({"Quick ", "answer."}));
  use_model(service);
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  auto answered = [&](int n) {
    return eventually([&] {
      int ends = 0;
      for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
      return ends >= n;
    });
  };
  ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "warm up")));
  ASSERT_TRUE(answered(1));
  const int before = zuvo::testing::process_thread_count();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "quick question " + std::to_string(i))));
    ASSERT_TRUE(answered(i + 2)) << i;
  }
  // Work that ends with its message (the message's own task) may still be winding down.
  EXPECT_TRUE(eventually([&] { return zuvo::testing::process_thread_count() <= before + 2; }))
      << "before " << before << ", after " << zuvo::testing::process_thread_count();
  stop();
}

// The task title written after each answer runs on the pipeline's follow-up tasks, which stay: a
// stream of answers does not start a thread per answer.
TEST_F(PipelineOverWireTest, FollowUpsOfManyAnswersRunOnThreadsThatStay) {
  FakeOpenAIServer service;
  service.set_default(FakeModelReply::text({"Quick ", "answer."}));
  use_model(service);
  components.tasks = std::make_shared<core::TaskTracker>(200, zuvo::testing::test_env(clock, log.logger()));
  std::mutex mu;
  std::set<pid_t> title_threads;  // guarded by mu; kernel thread ids, not reused soon after a thread ends
  int titles = 0;                 // guarded by mu
  PipelineHooks hooks;
  hooks.generate_task_title = [&](const Message&, const std::string&, const std::string&, const std::string&) {
    std::lock_guard lock(mu);
    title_threads.insert(::gettid());
    ++titles;
  };
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  agent().add_gateway(webui);
  MessagePipeline pipeline_impl(agent(), PipelineSettings{}, hooks, clock, log.logger());
  agent().set_message_handler(pipeline_impl.handler());
  start();

  constexpr int kAnswers = 20;
  for (int i = 1; i <= kAnswers; ++i) {
    ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", "question " + std::to_string(i))));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return titles == i;
    })) << i;
  }
  stop();
  std::lock_guard lock(mu);
  EXPECT_LE(title_threads.size(), 2u) << "a thread per answer";
}

}  // namespace
}  // namespace zuvo::agent::testing
