// A router over in-process fake providers: each provider id has its own script, created on first
// use; ids listed in `plain_` get a provider that cannot stream. The health monitor, rate limiter
// and quota manager run on a fake clock and are attached only when a test asks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "llm/router.h"
#include "router_fake_provider.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zuvo::llm::testing {

class RouterFixture : public ::testing::Test {
 protected:
  std::shared_ptr<FakeScript> script(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& s = scripts_[id];
    if (!s) s = std::make_shared<FakeScript>();
    return s;
  }

  static RouterConfig cfg(const std::string& id, bool enabled = true) {
    return RouterConfig{.id = id, .name = "Name " + id, .api_type = "openai", .model = "model-" + id, .enabled = enabled};
  }

  std::unique_ptr<Router> make_router(const std::vector<RouterConfig>& configs,
                                      const std::optional<RouteTable>& routes = std::nullopt,
                                      RouterOptions options = {}) {
    ProviderFactory factory = [this](const RouterConfig& c) -> std::shared_ptr<Provider> {
      std::shared_ptr<FakeScript> s = script(c.id);
      std::lock_guard lock(mu_);
      built_.push_back(c);
      if (plain_.contains(c.id)) return std::make_shared<FakeProvider>(s, c.model);
      return std::make_shared<FakeStreamingProvider>(s, c.model);
    };
    options.factory = std::move(factory);
    return std::make_unique<Router>(configs, routes, nullptr, zuvo::testing::test_env(clock_, log_.logger()),
                                    std::move(options));
  }

  // The fixture's rate limiter, health monitor and quota manager.
  RouterOptions attached() const {
    return RouterOptions{.rate_limiter = rate_, .health_monitor = health_, .quota_manager = quota_};
  }

  void make_unhealthy(const std::string& id) {
    for (int i = 0; i < 3; ++i) health_->record_failure(id, Error("503 service unavailable"));
  }

  std::vector<RouterConfig> built() {
    std::lock_guard lock(mu_);
    return built_;
  }

  static CompletionRequest hello() { return CompletionRequest{.messages = {ChatMessage{.role = "user", .content = "hi"}}}; }

  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  std::set<std::string> plain_;
  std::shared_ptr<HealthMonitor> health_ = std::make_shared<HealthMonitor>(clock_, log_.logger());
  std::shared_ptr<RateLimiter> rate_ = std::make_shared<RateLimiter>(clock_);
  std::shared_ptr<QuotaManager> quota_ = std::make_shared<QuotaManager>("", zuvo::testing::test_env(clock_, log_.logger()));

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeScript>> scripts_;  // guarded by mu_
  std::vector<RouterConfig> built_;                             // guarded by mu_
};

}  // namespace zuvo::llm::testing
