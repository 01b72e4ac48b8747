/*
 * Checks how the search hosts are read from settings, passed on to the web tools' options, and
 * built into a router behind the agent's search services. The lookup is a callable from key to
 * text, so a lambda or a map can stand in for the settings.
 */
#include "app/search_setup.h"

#include <map>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zuvo::app {
namespace {

TEST(SearchSetupTest, HostsComeFromTheSettingsWithPublicDefaults) {
  // An empty answer means the key is not set, so each host falls back to its default.
  const SearchHosts defaults = search_hosts([](std::string_view) { return std::string(); });
  EXPECT_EQ(defaults.github_api, "https://api.github.com");
  EXPECT_EQ(defaults.arxiv, "http://export.arxiv.org");

  // The values differ in form on purpose: a trailing slash, spaces around, no scheme.
  // `std::less<>` lets `find` take the string_view key directly.
  const std::map<std::string, std::string, std::less<>> settings = {
      {"hosts.github_api", "http://127.0.0.1:9001/"}, {"hosts.web_search", " http://127.0.0.1:9002 "},
      {"hosts.github_web", "127.0.0.1:9003"}};
  const SearchHosts set = search_hosts([&](std::string_view key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  });
  // The closing slash is dropped, and on the next line the outer spaces.
  EXPECT_EQ(set.github_api, "http://127.0.0.1:9001");
  EXPECT_EQ(set.web_search, "http://127.0.0.1:9002");
  // This host has no entry in the map, so setting others must leave its default alone.
  EXPECT_EQ(set.github_raw, defaults.github_raw);

  config::WebUIConfig console;
  console.enabled = true;
  console.host = "127.0.0.1";
  console.port = 24088;
  const tools::WebToolsOptions web = web_tools_options(set, console);
  EXPECT_EQ(web.github_web_host, "127.0.0.1:9003");
  EXPECT_EQ(web.redirects.console_port, 24088);
  EXPECT_EQ(web.redirects.max_requests, 5);
}

TEST(SearchSetupTest, TheRouterHasItsThreeChannelsAndServesTheAgent) {
  zuvo::testing::LogCapture log;
  auto router = build_search_router(SearchHosts{}, config::WebUIConfig{}, log.logger());
  EXPECT_EQ(router->available_channels(), (std::vector<std::string>{"arxiv", "github", "web"}));
  EXPECT_TRUE(log.has({"reach search initialized", "channels=arxiv,github,web"}));
  const agent::SearchServices services = agent_search_services(router);
  ASSERT_NE(services.lister, nullptr);
  EXPECT_EQ(services.lister->available_channels().size(), 3u);
  // An unknown channel is answered with an error as JSON text, which the caller can pass on like a
  // result.
  EXPECT_EQ(services.channel_searcher->search_channel_json(Context::background(), "rss", "q", 3),
            R"({"error": "channel not found: rss"})");
  // Without a router the service pointer stays null, so callers can test for it.
  EXPECT_EQ(agent_search_services(nullptr).json_searcher, nullptr);
}

}  // namespace
}  // namespace zuvo::app
