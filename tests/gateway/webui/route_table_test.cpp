// Every path the console registers, with its methods, against the route table the console is
// written to: a path added, dropped or answering other methods than the table says fails here.
#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "config/config_store.h"
#include "console_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

// A channel page without channels: only so that its paths are registered.
class NoChannels final : public ConsoleChannels {
 public:
  std::vector<std::shared_ptr<agent::Gateway>> running() override { return {}; }
  Status hot_start(std::shared_ptr<agent::Gateway>) override { return fail("not here"); }
  config::ConfigStore& settings() override { return store_; }
  Status save_settings() override { return ok(); }
  config::GatewayConfig started_with() override { return {}; }

 private:
  config::ConfigStore store_;
};

// The route table: path, and its methods ("*" for every other method; "(WebSocket)" for the
// upgrade). What acts takes a POST (or PUT, PATCH, DELETE): no GET changes anything.
struct Row {
  const char* path;
  const char* methods;
};
constexpr Row kRouteTable[] = {
      {"/api/status", "*"},
      {"/api/version-info", "*"},
      {"/api/config", "PUT *"},
      {"/api/profile", "POST *"},
      {"/api/profile/polish", "POST"},
      {"/api/memory", "*"},
      {"/api/hardware", "*"},
      {"/api/health", "*"},
      {"/api/workspace", "*"},
      {"/api/messages", "GET DELETE"},
      {"/api/chat/history", "*"},
      {"/api/tasks", "GET PATCH DELETE"},
      {"/api/tasks/scheduled", "GET POST PATCH DELETE"},
      {"/api/growth", "*"},
      {"/api/growth/stats", "*"},
      {"/api/sandbox/projects", "*"},
      {"/api/sandbox/runtimes", "*"},
      {"/api/sandbox/serve", "POST"},
      {"/api/sandbox/open-folder", "POST"},
      {"/api/sandbox/port-info", "*"},
      {"/api/sandbox/delete", "POST"},
      {"/api/ephemeral/pages", "*"},
      {"/api/ephemeral/callback", "POST"},
      {"/api/router/providers", "*"},
      {"/api/router/catalog", "*"},
      {"/api/router/routes", "PUT *"},
      {"/api/router/stats", "*"},
      {"/api/router/provider", "DELETE POST PUT"},
      {"/api/router/test", "POST"},
      {"/api/router/free-providers", "*"},
      {"/api/router/free-provider/enable", "POST"},
      {"/api/router/free-provider/disable", "POST"},
      {"/api/router/free-provider/key", "POST"},
      {"/api/router/health", "*"},
      {"/api/router/catalog/update", "POST"},
      {"/api/router/quotas", "PUT *"},
      {"/api/router/daily-usage", "*"},
      {"/api/tasks/patrol", "*"},
      {"/api/skills", "*"},
      {"/api/skills/detail", "*"},
      {"/api/skills/toggle", "POST"},
      {"/api/skills/delete", "POST"},
      {"/api/skills/create", "POST"},
      {"/api/skills/github/discover", "*"},
      {"/api/skills/github/import", "POST"},
      {"/api/skills/github/import-repo", "POST"},
      {"/api/skills/generate", "POST"},
      {"/api/skills/categories", "*"},
      {"/api/skills/hubs", "GET POST DELETE"},
      {"/api/skills/hubs/browse", "*"},
      {"/api/skills/translate", "POST"},
      {"/api/skills/upgrade", "POST"},
      {"/api/skills/tovalux/install", "POST"},
      {"/api/market/catalog", "*"},
      {"/api/market/search", "*"},
      {"/api/reach/channels", "*"},
      {"/api/gateways", "*"},
      {"/api/gateways/test", "POST"},
      {"/api/gateways/save", "POST"},
      {"/api/security/status", "*"},
      {"/api/security/audit", "*"},
      {"/api/security/folders", "GET POST *"},
      {"/api/browse-dirs", "*"},
      {"/api/upload", "POST"},
      {"/api/growth/export", "POST"},
      {"/api/memory/episodes", "*"},
      {"/api/memory/files", "*"},
      {"/api/memory/decay", "POST"},
      {"/api/memory/consolidate", "POST"},
      {"/api/memory/cognitive-stats", "*"},
      {"/api/genetic/dna", "GET"},
      {"/api/genetic/spawn", "POST"},
      {"/api/genetic/import", "POST"},
      {"/api/portable/export-brain", "POST"},
      {"/api/portable/import-brain", "POST"},
      {"/api/contacts", "GET POST PUT DELETE"},
      {"/api/contacts/generate", "POST"},
      {"/api/groups", "GET POST PUT DELETE"},
      {"/api/group/trigger", "POST"},
      {"/api/update/check", "*"},
      {"/api/update/apply", "POST"},
      {"/api/update/status", "*"},
      {"/api/onboarding", "GET POST"},
      {"/api/backup/list", "GET"},
      {"/api/backup/create", "POST"},
      {"/api/backup/restore", "POST"},
      {"/api/backup/delete", "POST"},
      {"/api/backup/download", "GET"},
      {"/api/member/login", "POST"},
      {"/api/member/register", "POST"},
      {"/api/member/send-code", "POST"},
      {"/api/member/quota", "*"},
      {"/api/member/checkin", "GET POST"},  // state changes by POST only (another site can send a GET)
      {"/api/member/plans", "*"},
      {"/api/member/logout", "POST"},
      {"/api/member/status", "*"},
      {"/ws", "GET (WebSocket)"},
};

// "GET POST *": the methods a registration names, "*" last.
std::string method_text(std::vector<std::string> methods, bool websocket) {
  std::sort(methods.begin(), methods.end(), [](const std::string& a, const std::string& b) {
    if ((a == "*") != (b == "*")) return b == "*";
    return a < b;
  });
  std::string out = join(methods, " ");
  if (websocket) out += " (WebSocket)";
  return out;
}

class RouteTableTest : public ConsoleFixture {};

TEST_F(RouteTableTest, RegisteredPathsAndMethodsAreTheRouteTable) {
  services_.channels = std::make_shared<NoChannels>();
  start();
  std::set<std::string> table;
  for (const Row& r : kRouteTable) {
    std::vector<std::string> methods = split(r.methods, " ");
    const bool websocket = std::string_view(r.methods).ends_with("(WebSocket)");
    if (websocket) methods.resize(1);
    EXPECT_TRUE(table.insert(std::string(r.path) + " " + method_text(methods, websocket)).second) << r.path;
  }
  ASSERT_EQ(table.size(), 97u);
  std::set<std::string> registered;
  std::vector<std::string> files;
  for (const auto& r : console_->routes()) {
    using Kind = WebUIGateway::RecordedRoute::Kind;
    if (r.kind == Kind::kFiles) {
      files.push_back(r.path);
      continue;
    }
    EXPECT_TRUE(registered.insert(r.path + " " + method_text(r.methods, r.kind == Kind::kWebSocket)).second) << r.path;
  }
  std::vector<std::string> missing, extra;
  std::ranges::set_difference(table, registered, std::back_inserter(missing));
  std::ranges::set_difference(registered, table, std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{}) << "in the table, not registered so";
  EXPECT_EQ(extra, std::vector<std::string>{}) << "registered, not in the table so";
  // The folders after the table, the page last.
  EXPECT_EQ(files, (std::vector<std::string>{"/api/uploads/", "/api/screenshots/", "/project/", "/"}));
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
