// A web console served for real on 127.0.0.1 (port 0) with fake services, a fake clock for its
// timers, and helpers to open pages (live-channel connections) and read their frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "agent/gateway.h"
#include "agent/pending_messages.h"
#include "agent/ports/memory_service.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "gateway/webui/web_ui_gateway.h"
#include "support/faulty_file_system.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::gateway::webui::testing {

using namespace std::chrono_literals;
using zuvo::testing::LoopbackWebSocket;

// One bound for every wait that must succeed, sized for a machine busy with other work.
using zuvo::testing::eventually;

class FakeConsoleAgent : public ConsoleAgent {
 public:
  bool has_model() override { return has_model_.load(); }
  Duration idle_duration() override {
    std::lock_guard lock(mu_);
    return idle_;
  }
  void generate_idle_greeting(const Context&, int64_t idle_minutes) override {
    std::lock_guard lock(mu_);
    greetings_.push_back(idle_minutes);
    idle_ = Duration::zero();  // as the agent marks the last message time
  }
  std::string status_json() override { return R"({"name":"zuvo","tier":2})"; }
  // What the system endpoints read: nothing here (the endpoint tests' FakeSystem fills it in).
  agent::AgentStatus status() override { return {}; }
  std::shared_ptr<llm::Provider> model() override { return nullptr; }
  std::vector<std::shared_ptr<agent::Gateway>> gateways() override { return {}; }
  std::shared_ptr<const evolution::HardwareProfile> hw_profile() override { return nullptr; }
  std::shared_ptr<const config::AppConfig> config() override { return nullptr; }
  int64_t tool_count() override { return 0; }
  std::vector<llm::ToolDef> tool_definitions() override { return tools; }
  int64_t skill_count() override { return 0; }

  std::vector<llm::ToolDef> tools;  // set before the console starts

  void set_idle(Duration d) {
    std::lock_guard lock(mu_);
    idle_ = d;
  }
  std::vector<int64_t> greetings() const {
    std::lock_guard lock(mu_);
    return greetings_;
  }
  std::atomic<bool> has_model_{true};

 private:
  mutable std::mutex mu_;
  Duration idle_{};                // guarded by mu_
  std::vector<int64_t> greetings_;  // guarded by mu_
};

// A memory that serves chat histories (newest first, as the store does) and nothing else.
class HistoryMemory : public agent::MemoryService {
 public:
  void add(const std::string& chat_id, const std::string& id, const std::string& role, const std::string& content,
           Time at, const std::string& source = "webui") {
    std::lock_guard lock(mu_);
    messages_.push_back({id, "", role, content, source, chat_id, "", at, ""});
  }
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context&, const std::string& chat_id,
                                                                     int limit) override {
    std::lock_guard lock(mu_);
    ++reads_;
    last_limit_ = limit;
    if (fail_) return fail("database is locked");
    std::vector<memory::StoredMessage> out;
    for (auto it = messages_.rbegin(); it != messages_.rend() && static_cast<int>(out.size()) < limit; ++it) {
      if (it->chat_id == chat_id) out.push_back(*it);
    }
    return out;
  }
  Result<bool> has_message(const Context&, const std::string& chat_id, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail("database is locked");
    return std::ranges::any_of(messages_, [&](const memory::StoredMessage& m) { return m.chat_id == chat_id && m.id == id; });
  }
  void set_failing(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  int last_limit() const {
    std::lock_guard lock(mu_);
    return last_limit_;
  }

  Status record_message(const Context&, const memory::MessageToRecord&) override {
    return ok();
  }
  std::vector<agent::RecalledMemory> active_recall(const Context&, const std::string&, const std::string&,
                                                   int) override {
    return {};
  }
  std::vector<agent::RecalledMemory> active_recall_for_system_task(const Context&, const std::string&, int) override {
    return {};
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context&, const std::string&, int) override {
    return std::vector<memory::Episode>{};
  }
  std::string format_recalled_memories(const std::vector<agent::RecalledMemory>&) override { return ""; }
  std::vector<agent::HistoryMessage> context_for_chat(const std::string&, const std::string&) override { return {}; }
  std::string history_digest_for_chat(const std::string&) override { return ""; }
  memory::MemoryStats stats(const Context&) override { return {}; }
  Result<std::string> get_kv(const Context&, const std::string&) override { return std::string(); }
  Status set_kv(const Context&, const std::string&, const std::string&) override { return ok(); }
  Status run_maintenance(const Context&) override { return ok(); }
  Result<agent::ConsolidationResult> run_consolidation(const Context&) override {
    return agent::ConsolidationResult{};
  }
  Status close() override { return ok(); }

 private:
  mutable std::mutex mu_;
  std::vector<memory::StoredMessage> messages_;  // guarded by mu_; oldest first
  bool fail_ = false;                            // guarded by mu_
  int reads_ = 0;                                // guarded by mu_
  int last_limit_ = 0;                           // guarded by mu_
};

// One console per fixture; start() serves it on a thread of its own until the fixture ends.
class ConsoleFixture : public ::testing::Test {
 protected:
  ConsoleFixture() { options_.data_dir = dir_.path() / "data"; options_.port = 0; }
  ~ConsoleFixture() override { stop(); }

  // Serves the console; its messages go to the fixture's queue, or with a journal to a queue that
  // keeps them in it first (journaled_).
  void start(std::shared_ptr<agent::PendingMessages> journal = nullptr) {
    services_.agent = agent_;
    services_.memory = memory_;
    console_ = std::make_unique<WebUIGateway>(options_, services_, zuvo::testing::test_env(clock_, logs_.logger(), files_));
    if (journal) journaled_ = std::make_unique<agent::InboundQueue>(agent::kInboundQueueCapacity, logs_.logger(), journal);
    agent::InboundQueue& queue = journal ? *journaled_ : inbound_;
    runner_ = std::thread([this, &queue] { start_result_ = console_->start(ctx_, queue); });
    port_ = console_->wait_serving(10s);
    ASSERT_NE(port_, 0) << "the console did not start";
  }
  // Serves the console on every interface (the token required) with "console.lan" among the
  // allowed names; gives the token.
  std::string start_off_loopback() {
    options_.host = "0.0.0.0";
    options_.allowed_hosts = {"console.lan"};
    start();
    std::string token;
    std::ifstream(options_.data_dir / "webui_token") >> token;
    return token;
  }
  void stop() {
    ctx_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  Result<LoopbackWebSocket> open_page(const std::string& target = "/ws",
                                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return LoopbackWebSocket::connect(port_, target, headers);
  }
  // The next frame of a page as a JSON object (empty when reading failed).
  static Json next_frame(LoopbackWebSocket& page) {
    auto text = page.read_text();
    if (!text) return Json::object();
    auto j = json_parse(*text);
    return j && j->is_object() ? *j : Json::object();
  }
  // Frames of a page until one of `type` (returned), skipping others; empty when reading failed or
  // none came within the wait (a page also hears periodic frames and pings, so reading alone never
  // ends: the wait bounds every read).
  static Json frame_of_type(LoopbackWebSocket& page, const std::string& type) {
    page.conn().set_deadline(std::chrono::steady_clock::now() + zuvo::testing::kWait);
    Json found = Json::object();
    for (int i = 0; i < 1000; ++i) {
      Json f = next_frame(page);
      if (f.empty() || f.value("type", "") == type) {
        found = std::move(f);
        break;
      }
    }
    page.conn().set_deadline(std::nullopt);
    return found;
  }
  // Opens a page and reads its "connected" and "chat_history" frames.
  Result<LoopbackWebSocket> open_settled_page(const std::string& target = "/ws") {
    auto page = open_page(target);
    if (!page) return page;
    if (next_frame(*page).value("type", "") != "connected") return fail("no connected frame");
    if (next_frame(*page).value("type", "") != "chat_history") return fail("no history frame");
    return page;
  }
  bool wait_clients(std::size_t n) {
    return eventually([&] { return console_->client_count() == n; });
  }

  zuvo::testing::TempDir dir_;
  FakeClock clock_;
  zuvo::testing::LogCapture logs_;
  // The console's disk: the real one, with switches that make a step fail.
  zuvo::testing::FaultyFileSystem files_;
  std::shared_ptr<FakeConsoleAgent> agent_ = std::make_shared<FakeConsoleAgent>();
  std::shared_ptr<HistoryMemory> memory_ = std::make_shared<HistoryMemory>();
  WebUIOptions options_;
  WebUIServices services_;
  agent::InboundQueue inbound_{agent::kInboundQueueCapacity, logs_.logger()};
  std::unique_ptr<agent::InboundQueue> journaled_;
  Context ctx_ = Context::background().with_cancel();
  std::unique_ptr<WebUIGateway> console_;
  std::thread runner_;
  Status start_result_;
  int port_ = 0;
};

}  // namespace zuvo::gateway::webui::testing
