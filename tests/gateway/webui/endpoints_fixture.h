// A console served for real with real services behind its endpoint groups (task tracker, router
// and its stores, memory on SQLite in a temp folder, growth tracker, sandbox, workspace, identity,
// a settings store of its own) and a sentinel secret planted in every place a key can live. Every
// call checks that the sentinel is not in the answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "agent/question_copies.h"
#include "agent/stored_copies.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "console_fixture.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"
#include "core/tasks/task_tracker.h"
#include "evolution/hardware_profile.h"
#include "llm/provider.h"
#include "llm/provider_store.h"
#include "llm/router.h"
#include "memory/memory_manager.h"
#include "platform/opener.h"
#include "sandbox/sandbox_manager.h"
#include "support/fake_embedding_server.h"
#include "support/scripted_provider.h"
#include "support/test_env.h"
#include "workspace/workspace.h"

namespace zuvo::gateway::webui::testing {

// Planted as every secret; must never come back.
inline constexpr std::string_view kSentinel = "sk-SENTINEL-5e1f0c77";

// A channel whose health check answers as told.
class HealthGateway final : public agent::Gateway {
 public:
  HealthGateway(std::string name, std::string error) : name_(std::move(name)), error_(std::move(error)) {}
  Status start(const Context&, agent::InboundQueue&) override { return ok(); }
  Status health_check(const Context&) override { return error_.empty() ? ok() : fail(error_); }
  std::string name() const override { return name_; }
  Status send(const Context&, const std::string&, const std::string&) override { return ok(); }

 private:
  std::string name_;
  std::string error_;
};

// The console agent with what the system endpoints read.
class FakeSystem final : public FakeConsoleAgent {
 public:
  agent::AgentStatus status() override { return status_; }
  std::shared_ptr<llm::Provider> model() override { return llm_; }
  std::vector<std::shared_ptr<agent::Gateway>> gateways() override { return gateways_; }
  std::shared_ptr<const evolution::HardwareProfile> hw_profile() override { return hw_; }
  std::shared_ptr<const config::AppConfig> config() override { return config_; }
  int64_t tool_count() override { return 21; }
  int64_t skill_count() override { return 7; }

  agent::AgentStatus status_;
  std::shared_ptr<llm::Provider> llm_;
  std::vector<std::shared_ptr<agent::Gateway>> gateways_;
  std::shared_ptr<const evolution::HardwareProfile> hw_;
  std::shared_ptr<const config::AppConfig> config_;
};

// One request of a table and the answer it must get.
struct RouteCase {
  enum class Match { kWhole, kPrefix, kContains };
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
  Match match = Match::kWhole;
};
inline constexpr auto kPrefix = RouteCase::Match::kPrefix;
inline constexpr auto kContains = RouteCase::Match::kContains;

// A desktop opener that records what it was asked to open.
class RecordingOpener final : public platform::Opener {
 public:
  platform::OpenResult open(std::string_view target) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(target);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

class EndpointFixture : public ConsoleFixture {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  EndpointFixture() {
    config::register_config_keys(settings_);
    (void)settings_.set("version", "1.2.3");
    data_ = dir_.path() / "data";
    std::filesystem::create_directories(data_);
  }
  ~EndpointFixture() override {
    stop();
    if (coordinator_) coordinator_->close();
    if (tracker_) tracker_->close();
    if (memory_manager_) (void)memory_manager_->close();
  }

  // The services every group test uses; a test may change them before start().
  void build_services() {
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->zuvo.name = "Zuvo";
    cfg->zuvo.data_dir = data_.string();
    cfg->llm.api_key = std::string(kSentinel);
    cfg->llm.model = "gpt-test";
    cfg->gateway.telegram.token = std::string(kSentinel);
    cfg->gateway.slack = config::SlackConfig{};
    cfg->gateway.slack->bot_token = std::string(kSentinel);
    cfg->memory.embedding_api_key = std::string(kSentinel);
    cfg->memory.postgres_url = "postgres://u:" + std::string(kSentinel) + "@db/x";
    cfg->memory.db_path = (data_ / "memory.db").string();
    system_->config_ = cfg;
    system_->status_.name = "Zuvo";
    system_->status_.zuvo_id = "id-1";
    system_->status_.llm_provider = "router";
    system_->status_.llm_model = "gpt-test";
    system_->status_.uptime = std::chrono::seconds(3723) + std::chrono::milliseconds(600);
    system_->gateways_ = {std::make_shared<HealthGateway>("webui", "never asked"),
                          std::make_shared<HealthGateway>("telegram", ""),
                          std::make_shared<HealthGateway>("discord", "discord down")};

    auto identity = core::load_identity(data_, "", clock_);
    ASSERT_TRUE(identity) << identity.error().text();
    identity_ = std::move(*identity);

    memory::MemoryManagerOptions mo;
    mo.db_path = data_ / "memory.db";
    if (vectors_on_disk_) {
      auto vectors = memory::VectorStore::open(
          data_ / "vectors",
          [](const Context&, std::string_view text) -> Result<std::vector<float>> {
            return zuvo::testing::bag_of_words_embedding(text, 64);
          },
          zuvo::testing::test_env(clock_, logs_.logger(), files_));
      ASSERT_TRUE(vectors) << vectors.error().text();
      vectors_ = *vectors;
    }
    auto mm = memory::MemoryManager::open(mo, [] { return std::shared_ptr<llm::Provider>(); }, vectors_,
                                          logs_.logger(), clock_);
    ASSERT_TRUE(mm) << mm.error().text();
    memory_manager_ = std::move(*mm);

    tracker_ = tasks_on_disk_ ? std::shared_ptr<core::TaskTracker>(core::TaskTracker::open(
                                    data_ / "tasks.json", zuvo::testing::test_env(clock_, logs_.logger(), files_), 100))
                              : std::make_shared<core::TaskTracker>(100, zuvo::testing::test_env(clock_, logs_.logger()));
    patrol_ = std::make_shared<core::TaskPatrol>(tracker_.get(), clock_, logs_.logger());
    growth_ = core::GrowthTracker::open(data_ / "growth.json", zuvo::testing::test_env(clock_, logs_.logger()));

    provider_store_ = std::make_shared<llm::ProviderConfigStore>(data_ / "llm_router.json",
                                                                 zuvo::testing::test_env(clock_, logs_.logger()));
    llm::RouterOptions ro = router_options_;
    ro.factory = [this](const llm::RouterConfig& c) -> std::shared_ptr<llm::Provider> {
      made_keys_.push_back(c.api_key);
      if (real_model_clients_) {
        return llm::build_provider_client(c, nullptr, logs_.logger(), clock_, {}, router_options_.findings);
      }
      return std::make_shared<zuvo::testing::ScriptedProvider>(zuvo::testing::ScriptedProvider::texts({polish_reply_}));
    };
    router_ = std::make_shared<llm::Router>(std::vector<llm::RouterConfig>{}, std::nullopt, nullptr,
                                            zuvo::testing::test_env(clock_, logs_.logger()), std::move(ro));

    auto ws = workspace::Workspace::create(dir_.path() / "workspace");
    ASSERT_TRUE(ws) << ws.error().text();
    workspace_ = std::make_shared<workspace::Workspace>(std::move(*ws));

    sandbox::SandboxOptions so;
    so.base_dir = dir_.path() / "projects";
    so.port_min = 24900;
    so.port_max = 24910;
    so.detect_runtimes = false;
    so.opener = opener_;
    sandbox_ = std::make_shared<sandbox::SandboxManager>(so, zuvo::testing::test_env(clock_, logs_.logger()));

    agent_ = system_;  // start() hands it to the console
    services_.identity = identity_;
    services_.memory_manager = memory_manager_;
    services_.router = router_;
    services_.model = [this]() -> std::shared_ptr<llm::Provider> { return router_; };  // as the agent's model
    services_.provider_store = provider_store_;
    services_.tasks = tracker_;
    services_.task_patrol = patrol_;
    services_.growth = growth_;
    services_.workspace = workspace_;
    services_.sandbox = sandbox_;
    services_.config_store = &settings_;
    // The copies a delete reaches, on the list as the program puts them there.
    agent::keep_memory_copies(copies_, memory_manager_);
    agent::keep_task_copies(copies_, tracker_);
    services_.forget_copies = [this](const Context& ctx, const agent::DeletedMessages& deleted) {
      return copies_.settled(ctx, deleted);
    };
  }

  // Builds the services and serves the console.
  void start_with_services() {
    build_services();
    if (::testing::Test::HasFatalFailure()) return;
    start();
  }

  // One request sent as the console's page sends it (a JSON body type unless `headers` name
  // another). The answer never holds the sentinel.
  zuvo::testing::RawResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                                  Headers headers = {}) {
    bool typed = false;
    for (const auto& [k, v] : headers) typed = typed || k == "Content-Type";
    if (!typed) headers.push_back({"Content-Type", "application/json"});
    auto r = zuvo::testing::http_request(port_, method, target, body, headers);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().text());
    if (!r) return {};
    EXPECT_EQ(r->body.find(kSentinel), std::string::npos) << method << " " << target << " leaked: " << r->body;
    return *r;
  }
  Json call_json(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = call(method, target, body);
    auto j = json_parse(r.body);
    EXPECT_TRUE(j) << method << " " << target << ": " << r.body;
    return j ? *j : Json();
  }
  void run_cases(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      auto r = call(c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status);
      switch (c.match) {
        case RouteCase::Match::kWhole:
          EXPECT_EQ(r.body, c.answer);
          break;
        case RouteCase::Match::kPrefix:
          EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
          break;
        case RouteCase::Match::kContains:
          EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
          break;
      }
    }
  }
  // No log line holds the sentinel.
  void expect_logs_clean() {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(kSentinel), std::string::npos) << line;
  }

  std::filesystem::path data_;
  config::ConfigStore settings_;
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  std::shared_ptr<core::Identity> identity_;
  std::shared_ptr<memory::MemoryManager> memory_manager_;
  std::shared_ptr<core::TaskTracker> tracker_;
  agent::QuestionCopies copies_{logs_.logger()};
  std::shared_ptr<core::TaskPatrol> patrol_;
  std::shared_ptr<core::TaskCoordinator> coordinator_;
  std::shared_ptr<core::GrowthTracker> growth_;
  std::shared_ptr<llm::ProviderConfigStore> provider_store_;
  llm::RouterOptions router_options_{};  // the stores build_services() attaches to the router
  std::shared_ptr<llm::Router> router_;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<sandbox::SandboxManager> sandbox_;
  std::string polish_reply_ = "  Polished persona.  \n";
  std::vector<std::string> made_keys_;
  // build_services() gives the router the real model clients (recording in router_options_.findings)
  bool real_model_clients_ = false;
  bool tasks_on_disk_ = false;       // build_services() keeps the tasks in data_/tasks.json, on files_
  bool vectors_on_disk_ = false;     // build_services() gives the memory a vector store in data_/vectors, on files_
  std::shared_ptr<memory::VectorStore> vectors_;  // that store
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

}  // namespace zuvo::gateway::webui::testing
