// The multi-source search and the web tools' settings, built from the settings: every outside
// host is a setting with its public default, so tests point them at fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/ports/search_services.h"
#include "base/logger.h"
#include "config/app_config.h"
#include "reach/search_router.h"
#include "tools/web_client.h"

namespace zuvo::app {

// Settings read beside the configuration tree (empty: the public default).
inline constexpr std::string_view kGitHubApiUrlKey = "hosts.github_api";
inline constexpr std::string_view kGitHubRawUrlKey = "hosts.github_raw";
inline constexpr std::string_view kGitHubWebHostKey = "hosts.github_web";
inline constexpr std::string_view kArxivUrlKey = "hosts.arxiv";
inline constexpr std::string_view kWebSearchUrlKey = "hosts.web_search";

struct SearchHosts {
  std::string github_api = "https://api.github.com";
  std::string github_raw = "https://raw.githubusercontent.com";
  std::string github_web = "github.com";
  std::string arxiv = "http://export.arxiv.org";
  std::string web_search = "https://html.duckduckgo.com";
  // The keyed web-search endpoint (used only with a key, which nothing sets).
  std::string keyed_web_search = "https://api.search.brave.com/res/v1/web/search";
};

// The hosts with each non-empty setting `lookup(key)` applied.
SearchHosts search_hosts(const std::function<std::string(std::string_view key)>& lookup);

// The web tools' options: the hosts, and redirects kept off the console's own address.
// The console guard's rules for clients that fetch addresses from the model, a page or a list:
// the console's configured host and port (none when the console is off).
net::RedirectRules console_rules(const config::WebUIConfig& console);

tools::WebToolsOptions web_tools_options(const SearchHosts& hosts, const config::WebUIConfig& console);

// One router with the channels "web", "github" and "arxiv"; logs "reach search initialized".
std::shared_ptr<reach::SearchRouter> build_search_router(const SearchHosts& hosts, const config::WebUIConfig& console,
                                                         Logger& log);

// The agent's narrow views of the router (all three served by it).
agent::SearchServices agent_search_services(std::shared_ptr<reach::SearchRouter> router);

}  // namespace zuvo::app
