/*
 * Turns host settings and the console's address into web tool options and a search router.
 * search_hosts lays the settings over the defaults, and its result is what web_tools_options and
 * build_search_router take. Both get their redirect rules from console_rules, so the tools and the
 * channels follow the same guard. agent_search_services then wraps a finished router for the
 * agent.
 */
#include "app/search_setup.h"

#include "base/text.h"
#include "reach/channels/arxiv_channel.h"
#include "reach/channels/channel_client.h"
#include "reach/channels/github_channel.h"
#include "reach/channels/web_channel.h"

namespace zuvo::app {
namespace {

// The router as the agent's three search views.
class AgentSearchAdapter final : public agent::ChannelLister, public agent::ChannelSearcher, public agent::JsonSearcher {
 public:
  explicit AgentSearchAdapter(std::shared_ptr<reach::SearchRouter> router) : router_(std::move(router)) {}
  std::vector<std::string> available_channels() override { return router_->available_channels(); }
  std::string search_channel_json(const Context& ctx, const std::string& channel, const std::string& query,
                                  int max_results) override {
    return router_->search_channel_json(ctx, channel, query, max_results);
  }
  std::string search_json(const Context& ctx, const std::string& query, int max_results) override {
    return router_->search_json(ctx, query, max_results);
  }

 private:
  std::shared_ptr<reach::SearchRouter> router_;
};

}  // namespace

net::RedirectRules console_rules(const config::WebUIConfig& console) {
  net::RedirectRules rules;
  rules.console_host = console.host;
  // Port 0 stands for no console, so a disabled one passes 0 even when its settings still name a
  // port.
  rules.console_port = console.enabled ? static_cast<int>(console.port) : 0;
  return rules;
}

SearchHosts search_hosts(const std::function<std::string(std::string_view key)>& lookup) {
  SearchHosts hosts;
  // Each key is paired with the field of the local hosts that it overwrites. keyed_web_search has
  // no key here and keeps its default.
  const std::pair<std::string_view, std::string*> keys[] = {
      {kGitHubApiUrlKey, &hosts.github_api}, {kGitHubRawUrlKey, &hosts.github_raw},
      {kGitHubWebHostKey, &hosts.github_web}, {kArxivUrlKey, &hosts.arxiv},
      {kWebSearchUrlKey, &hosts.web_search},
  };
  for (const auto& [key, field] : keys) {
    // Spaces go before slashes, so "host// " becomes "host"; with a space still at the end,
    // ends_with would miss the slashes. A value of only slashes, such as "/", ends up empty and
    // leaves the default in place.
    std::string value(trim_space(lookup(key)));
    while (value.ends_with('/')) value.pop_back();
    if (!value.empty()) *field = std::move(value);
  }
  return hosts;
}

tools::WebToolsOptions web_tools_options(const SearchHosts& hosts, const config::WebUIConfig& console) {
  tools::WebToolsOptions options;
  options.redirects = console_rules(console);
  options.github_web_host = hosts.github_web;
  options.github_raw_url = hosts.github_raw;
  options.github_api_url = hosts.github_api;
  return options;
}

std::shared_ptr<reach::SearchRouter> build_search_router(const SearchHosts& hosts, const config::WebUIConfig& console,
                                                         Logger& log) {
  auto router = std::make_shared<reach::SearchRouter>(reach::ResultRanker(reach::default_source_weights()), log);
  const net::RedirectRules rules = console_rules(console);
  router->register_channel(std::make_shared<reach::WebChannel>(
      reach::WebChannelOptions{.api_key = {}, .keyed_url = hosts.keyed_web_search, .page_url = hosts.web_search},
      reach::make_channel_client(reach::kChannelTimeout, rules)));
  router->register_channel(std::make_shared<reach::GitHubChannel>(
      "", hosts.github_api, reach::make_channel_client(reach::kChannelTimeout, rules)));
  router->register_channel(
      std::make_shared<reach::ArxivChannel>(hosts.arxiv, reach::make_channel_client(reach::kChannelTimeout, rules)));
  // Logged after the last registration, so the list can name all the channels added above.
  log.info("reach search initialized", {{"channels", join(router->available_channels(), ",")}});
  return router;
}

agent::SearchServices agent_search_services(std::shared_ptr<reach::SearchRouter> router) {
  if (!router) return {};
  auto adapter = std::make_shared<AgentSearchAdapter>(std::move(router));
  // One adapter fills all three slots, so they share one router, which lives at least as long as
  // any of them is held.
  return agent::SearchServices{adapter, adapter, adapter};
}

}  // namespace zuvo::app
