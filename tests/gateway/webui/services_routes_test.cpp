// The service group over real sockets: marketplace pass-through, search channels, security status,
// audit trail and the folder allow-list, with and without the services behind them.
#include <gtest/gtest.h>

#include <mutex>

#include "endpoints_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

class FakeMarket final : public MarketCatalog {
 public:
  std::string get_catalog_json() override { return R"([{"id":"g1","note":"<b>"}])"; }
  std::string search_json(const std::string& query) override { return query == "none" ? "null" : R"([{"id":"g1"}])"; }
};

class FakeSecurity final : public SecurityReports, public FolderAllowList, public SearchChannels {
 public:
  std::string status_json() override { return R"({"file_guard":"on"})"; }
  std::string audit_events_json(int count) override { return "[{\"n\":" + std::to_string(count) + "}]"; }
  std::vector<std::string> available_channels() override { return {"duckduckgo", "github"}; }
  std::vector<std::string> allowed_dirs() override {
    std::lock_guard lock(mu_);
    return dirs_;
  }
  bool is_enabled() override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  void add_allowed_dir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    dirs_.push_back(dir);
  }
  void remove_allowed_dir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    std::erase(dirs_, dir);
  }
  void set_allowed_dirs(const std::vector<std::string>& dirs) override {
    std::lock_guard lock(mu_);
    dirs_ = dirs;
  }
  void set_enabled(bool enabled) override {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
  bool enabled_ = true;
};

class ServiceRoutesTest : public EndpointFixture {};

TEST_F(ServiceRoutesTest, WithoutTheServices) {
  start_with_services();
  run_cases({
      {"GET", "/api/market/catalog", "", 200, "[]\n"},
      {"GET", "/api/market/search?q=x", "", 200, "[]\n"},
      {"GET", "/api/reach/channels", "", 200, "{\"channels\":[]}\n"},
      {"GET", "/api/security/status", "", 200, "{\"status\":\"not configured\"}\n"},
      {"GET", "/api/security/audit", "", 200, "[]\n"},
      {"GET", "/api/security/folders", "", 200, "{\"error\":\"folder management not available\"}\n"},
      {"POST", "/api/security/folders", R"({"action":"add","dir":"/x"})", 200,
       "{\"error\":\"folder management not available\"}\n"},
  });
}

TEST_F(ServiceRoutesTest, WithTheServices) {
  build_services();
  auto security = std::make_shared<FakeSecurity>();
  services_.market = std::make_shared<FakeMarket>();
  services_.security = security;
  services_.folders = security;
  services_.search_channels = security;
  start();
  run_cases({
      {"GET", "/api/market/catalog", "", 200, R"([{"id":"g1","note":"<b>"}])"},
      {"GET", "/api/market/search?q=none", "", 200, "null"},
      {"GET", "/api/reach/channels", "", 200, "{\"channels\":[\"duckduckgo\",\"github\"]}\n"},
      {"GET", "/api/security/status", "", 200, "{\"file_guard\":\"on\"}\n"},
      {"GET", "/api/security/audit", "", 200, "[{\"n\":50}]\n"},
      {"GET", "/api/security/folders", "", 200, "{\"allowed_dirs\":[],\"enabled\":true}\n"},
      {"POST", "/api/security/folders", R"({"action":"add","dir":"/home/me"})", 200,
       "{\"status\":\"ok\",\"allowed_dirs\":[\"/home/me\"],\"enabled\":true}\n"},
      {"POST", "/api/security/folders", R"({"action":"add"})", 400, "dir required\n"},
      {"POST", "/api/security/folders", R"({"action":"toggle"})", 200,
       "{\"status\":\"ok\",\"allowed_dirs\":[\"/home/me\"],\"enabled\":true}\n"},
      {"POST", "/api/security/folders", R"({"action":"toggle","enabled":false})", 200,
       "{\"status\":\"ok\",\"allowed_dirs\":[\"/home/me\"],\"enabled\":false}\n"},
      {"POST", "/api/security/folders", R"({"action":"set","dirs":["/a","/b"]})", 200,
       "{\"status\":\"ok\",\"allowed_dirs\":[\"/a\",\"/b\"],\"enabled\":false}\n"},
      {"POST", "/api/security/folders", R"({"action":"remove","dir":"/a"})", 200,
       "{\"status\":\"ok\",\"allowed_dirs\":[\"/b\"],\"enabled\":false}\n"},
      {"POST", "/api/security/folders", R"({"action":"set"})", 200,
       "{\"status\":\"ok\",\"allowed_dirs\":[],\"enabled\":false}\n"},
      {"POST", "/api/security/folders", R"({"action":"delete"})", 400, "unknown action: delete\n"},
      {"POST", "/api/security/folders", R"({"action":"set","dirs":[1]})", 400, "invalid JSON\n"},
      {"POST", "/api/security/folders", "{", 400, "invalid JSON\n"},
      {"PUT", "/api/security/folders", "{}", 200, ""},
  });
  auto raw = call("GET", "/api/market/catalog");
  EXPECT_EQ(raw.headers.value("Content-Type"), "application/json");
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
