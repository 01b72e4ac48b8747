// FakeChannels: the agent's channel list and hot start for console tests, over a settings store of
// the test's own saved to a folder of its own. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_store.h"
#include "console_fixture.h"

namespace zuvo::gateway::webui::testing {

// The agent's channel list and hot start, over a settings store of the test's own.
class FakeChannels : public ConsoleChannels {
 public:
  explicit FakeChannels(std::filesystem::path dir) : dir_(std::move(dir)) { config::register_config_keys(store_); }
  ~FakeChannels() override { stop(); }
  // Ends every started gateway and waits for it: before the peers a test made go away.
  void stop() {
    ctx_.cancel();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::shared_ptr<agent::Gateway>> running() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  Status hot_start(std::shared_ptr<agent::Gateway> gateway) override {
    std::lock_guard lock(mu_);
    for (auto& g : running_) {
      if (g->name() == gateway->name()) return failf("gateway {} already active", gateway->name());
    }
    running_.push_back(gateway);
    threads_.emplace_back([this, gateway] { (void)gateway->start(ctx_, inbound); });
    return {};
  }
  config::ConfigStore& settings() override { return store_; }
  Status save_settings() override { return config::save_config(store_, dir_); }
  config::GatewayConfig started_with() override { return {}; }

  void add_running(std::shared_ptr<agent::Gateway> g) {
    std::lock_guard lock(mu_);
    running_.push_back(std::move(g));
  }

  agent::InboundQueue inbound{agent::kInboundQueueCapacity, discard_logger()};

 private:
  std::filesystem::path dir_;
  config::ConfigStore store_;
  Context ctx_ = Context::background().with_cancel();
  std::mutex mu_;
  std::vector<std::shared_ptr<agent::Gateway>> running_;  // guarded by mu_
  std::vector<std::thread> threads_;                      // guarded by mu_
};

}  // namespace zuvo::gateway::webui::testing
