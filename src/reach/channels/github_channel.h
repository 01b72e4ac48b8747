// GitHubChannel ("github"): repositories from the GitHub REST API's repository search, most stars
// first.
#pragma once

#include <memory>
#include <string>

#include "net/http_client.h"
#include "reach/channel.h"

namespace zuvo::reach {

// The hits of a repository search answer; errors for text that is not such an answer.
Result<std::vector<SearchResult>> parse_github_repositories(std::string_view json_text);

class GitHubChannel final : public Channel {
 public:
  // `token` empty: no Authorization header. `api_url`: scheme and host ("https://api.github.com").
  GitHubChannel(std::string token, std::string api_url, std::shared_ptr<const net::HttpClient> client);

  bool is_available() const override { return true; }
  std::string name() const override { return "github"; }
  // Errors: "github search: <request error>", "github search: status <n>", "github parse: <error>".
  Result<std::vector<SearchResult>> search(const Context& ctx, std::string_view query, int64_t limit) const override;

 private:
  std::string token_;
  std::string api_url_;
  std::shared_ptr<const net::HttpClient> client_;
};

}  // namespace zuvo::reach
