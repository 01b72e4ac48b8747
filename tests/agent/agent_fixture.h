// Shared pieces of the agent tests: fakes of the services the agent holds, a logger that keeps its
// records, and a fixture that runs an agent on a fake clock with fake gateways.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "agent/agent.h"
#include "agent/request_context.h"
#include "agent/resend_pauses.h"
#include "base/clock.h"
#include "base/logger.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace zuvo::agent::testing {

using namespace std::chrono_literals;

// One bound for every wait that must succeed, sized for a machine busy with other work.
using zuvo::testing::eventually;

using zuvo::testing::LogCapture;

// A memory that records what the agent stores and counts the jobs it runs.
class FakeMemory : public MemoryService {
 public:
  using Recorded = memory::MessageToRecord;

  Status record_message(const Context&, const memory::MessageToRecord& message) override {
    std::lock_guard lock(mu_);
    recorded_.push_back(message);
    if (fail_record) return fail("record message: disk full", fail_record_code.load());
    return ok();
  }
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context&, const std::string&, int) override {
    return std::vector<memory::StoredMessage>{};
  }
  Result<bool> has_message(const Context&, const std::string&, const std::string&) override { return false; }
  std::vector<RecalledMemory> active_recall(const Context&, const std::string&, const std::string&, int) override {
    return {};
  }
  std::vector<RecalledMemory> active_recall_for_system_task(const Context&, const std::string&, int) override {
    return {};
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context&, const std::string&, int) override {
    return std::vector<memory::Episode>{};
  }
  std::string format_recalled_memories(const std::vector<RecalledMemory>&) override { return ""; }
  std::vector<HistoryMessage> context_for_chat(const std::string&, const std::string&) override { return {}; }
  std::string history_digest_for_chat(const std::string&) override { return ""; }
  memory::MemoryStats stats(const Context&) override { return memory::MemoryStats{.message_count = 42}; }
  Result<std::string> get_kv(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    if (fail_kv) return fail("get kv: database is locked");
    const auto it = kv_.find(key);
    return it == kv_.end() ? std::string() : it->second;
  }
  Status set_kv(const Context&, const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    kv_[key] = value;
    return ok();
  }
  Status run_maintenance(const Context&) override {
    ++maintenance_runs;
    if (fail_maintenance) return fail("compress: database is locked");
    return ok();
  }
  Result<ConsolidationResult> run_consolidation(const Context& ctx) override {
    ++consolidation_runs;
    consolidation_ctx_done.store(ctx.done());
    return ConsolidationResult{.episodes_merged = 2, .triples_created = 5, .errors = 1};
  }
  Status close() override {
    ++close_calls;
    return ok();
  }

  std::vector<Recorded> recorded() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }

  std::atomic<bool> fail_record{false};
  std::atomic<Errc> fail_record_code{Errc::kGeneric};  // the code of a refused record
  std::atomic<bool> fail_kv{false};
  std::atomic<bool> fail_maintenance{false};
  std::atomic<int> maintenance_runs{0};
  std::atomic<int> consolidation_runs{0};
  std::atomic<bool> consolidation_ctx_done{false};
  std::atomic<int> close_calls{0};

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> recorded_;
  std::map<std::string, std::string> kv_;
};

class FakeProvider : public llm::Provider {
 public:
  explicit FakeProvider(std::string name, std::vector<std::string> models = {})
      : name_(std::move(name)), models_(std::move(models)) {}
  Result<llm::CompletionResponse> complete(const Context&, const llm::CompletionRequest&) override {
    return llm::CompletionResponse{};
  }
  Status health_check(const Context&) override { return ok(); }
  std::vector<std::string> models() override { return models_; }
  std::string name() override { return name_; }

 private:
  std::string name_;
  std::vector<std::string> models_;
};

class FakeRouter : public ModelRouter {
 public:
  std::shared_ptr<llm::Provider> as_provider() override {
    ++adoptions;
    return provider;
  }
  bool has_any_provider() override { return has_provider; }
  ActiveModelInfo active_model_info() override {
    std::lock_guard lock(mu);
    return active;
  }
  bool has_quota_manager() override { return quotas; }
  Status save_quotas() override {
    ++quota_saves;
    if (fail_saves) return fail("write llm_daily_usage.json: read-only file system");
    return ok();
  }
  bool has_stats() override { return stats; }
  Status save_stats(const std::filesystem::path& path) override {
    std::lock_guard lock(mu);
    stats_paths.push_back(path);
    if (fail_saves) return fail("write llm_stats.json: read-only file system");
    return ok();
  }

  int64_t total_tokens() override { return stats ? 1234 : 0; }
  std::vector<ProviderUsage> provider_usage() override {
    std::lock_guard lock(mu);
    return usage;
  }

  std::shared_ptr<llm::Provider> provider = std::make_shared<FakeProvider>("router");
  ActiveModelInfo active;
  std::vector<ProviderUsage> usage;
  std::atomic<bool> has_provider{false};
  std::atomic<int> adoptions{0};
  bool quotas = true;
  bool stats = true;
  bool fail_saves = false;
  std::atomic<int> quota_saves{0};
  std::mutex mu;
  std::vector<std::filesystem::path> stats_paths;
};

class FakeSandbox : public SandboxService {
 public:
  void stop_all_servers() override { ++stops; }
  std::string summary() override { return "0 projects"; }
  std::atomic<int> stops{0};
};

// A pipeline whose behaviour each test sets; it counts calls and how many run at once.
class FakePipeline {
 public:
  using Behaviour =
      std::function<Result<Response>(const Context& ctx, const Message& message, const StreamCallback& on_event)>;

  void set(Behaviour behaviour) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(behaviour);
  }
  MessageHandler handler() {
    return [this](const Context& ctx, const Message& message, const StreamCallback& on_event) -> Result<Response> {
      Behaviour behaviour;
      {
        std::lock_guard lock(mu_);
        behaviour = behaviour_;
        seen_.push_back(message);
        seen_ids_.push_back({request_chat_id(ctx), request_contact_id(ctx)});
        ++running_;
        max_running_ = std::max(max_running_, running_);
      }
      auto result = behaviour ? behaviour(ctx, message, on_event) : Result<Response>(Response{.text = "ok", .metadata = {}});
      {
        std::lock_guard lock(mu_);
        --running_;
        ++finished_;
      }
      return result;
    };
  }
  std::vector<Message> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::pair<std::string, std::string>> seen_ids() const {
    std::lock_guard lock(mu_);
    return seen_ids_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(seen_.size());
  }
  int finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::vector<Message> seen_;
  std::vector<std::pair<std::string, std::string>> seen_ids_;
  int running_ = 0;
  int max_running_ = 0;
  int finished_ = 0;
};

// A gate a test opens to let blocked handlers or jobs go on.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (really, bounded) until opened; true when it was.
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A test's own thread that ends before the test returns, whatever ends the test: a failed check
// included. `let_go` frees whatever the thread may wait for (opens a latch, moves a fake clock,
// cancels a context); it runs, again and again, only when the thread is to end without having
// ended by itself. Nothing a test waits for here is unbounded.
class EndedThread {
 public:
  explicit EndedThread(std::function<void()> body, std::function<void()> let_go)
      : let_go_(std::move(let_go)), thread_([this, body = std::move(body)] {
          body();
          done_.store(true);
        }) {}
  // A failed check ended the test early: the thread is let go at once.
  ~EndedThread() { end(); }
  EndedThread(const EndedThread&) = delete;
  EndedThread& operator=(const EndedThread&) = delete;
  // Waits (bounded) for the thread to end by itself, then joins it; false (after letting it go)
  // when it did not end within the bound.
  bool join() {
    if (!thread_.joinable()) return true;
    const bool by_itself = eventually([&] { return done_.load(); });
    end();
    return by_itself;
  }

 private:
  void end() {
    if (!thread_.joinable()) return;
    const bool ended = eventually([&] {
      if (done_.load()) return true;
      let_go_();
      return false;
    });
    if (!ended) {
      // Better a failed binary than a hanging one.
      std::fputs("a test thread did not end after it was let go\n", stderr);
      std::abort();
    }
    thread_.join();
  }

  std::function<void()> let_go_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it runs with the members above
};

inline Message user_message(std::string source, std::string chat_id, std::string text) {
  Message m;
  m.id = "m-" + text;
  m.source = std::move(source);
  m.chat_id = std::move(chat_id);
  m.user_id = "u1";
  m.user_name = "Owner";
  m.text = std::move(text);
  return m;
}

// Waits until `done`, moving `clock` past the longest resend pause whenever more than one agent's
// timers sleep on it and each sleeper waits for a time ahead: a kept answer's sender waits out a
// pause. The timers take each move as a tick.
inline bool eventually_resent(FakeClock& clock, const std::function<bool()>& done) {
  return eventually([&] {
    if (done()) return true;
    if (clock.wait_for_settled(kTimerJobCount + 1, std::chrono::milliseconds(0))) clock.advance(ResendPauses::kMax);
    return false;
  });
}

// Runs an agent on a fake clock. Tests configure `settings`, `components`, gateways, jobs and the
// pipeline, then call start(); the fixture cancels and joins on tear-down.
class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() { components.memory = memory; }
  ~AgentFixture() override { stop(); }

  // Builds the agent (once) so set-up calls can be made before start().
  Agent& agent() {
    if (!agent_) {
      agent_ = std::make_unique<Agent>(settings, components, clock, log.logger());
      agent_->set_message_handler(pipeline.handler());
    }
    return *agent_;
  }
  // Starts run() on a thread and waits until the agent is ready and all eight timers sleep.
  void start() {
    Agent& a = agent();
    runner_ = std::thread([this, &a] { run_status_ = a.run(run_ctx_); });
    ASSERT_TRUE(eventually([&] { return log.count({"agent ready"}) == 1; }));
    ASSERT_TRUE(clock.wait_for_settled(kTimerJobCount, zuvo::testing::kWait));
  }
  // Cancels the run and waits for run() to return.
  void stop() {
    run_ctx_.cancel();
    if (runner_.joinable()) runner_.join();
  }
  // Stops and destroys the agent: what its run left going (a send the stop's bound cuts, and what
  // its worker then records) has ended, as when the program goes.
  void stop_and_end() {
    stop();
    agent_.reset();
  }
  // Moves the fake clock and waits until the timers handled their ticks.
  void advance(Duration d) {
    clock.advance(d);
    ASSERT_TRUE(clock.wait_for_settled(kTimerJobCount, zuvo::testing::kWait));
  }

  AgentSettings settings{.data_dir = "/tmp/zuvo-agent-test", .consolidation_hour = 3, .tier = 1,
                         .tier_name = "Kitten", .max_concurrency = 2, .shutdown_wait = 2s};
  AgentComponents components;
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  FakeClock clock;
  LogCapture log;
  FakePipeline pipeline;
  Status run_status_ = ok();

 private:
  Context run_ctx_ = Context::background().with_cancel();
  std::unique_ptr<Agent> agent_;
  std::thread runner_;
};

}  // namespace zuvo::agent::testing
