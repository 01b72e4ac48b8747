// github_search: looks repositories up through GitHub's public repository search (no
// authentication) and answers a numbered list of at most ten: name, stars, language, description
// and address. Independent of the search router's own GitHub channel. Stateless.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "tools/tool.h"
#include "tools/web_client.h"

namespace zuvo::tools {

inline constexpr std::string_view kGitHubSearchName = "github_search";
// The answer is read up to this size (a search page of ten repositories is a few tens of KiB).
inline constexpr std::size_t kGitHubSearchReadCap = 4 * 1024 * 1024;

class GitHubSearchTool final : public Tool {
 public:
  explicit GitHubSearchTool(const WebToolsOptions& options);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kGitHubSearchName); }

 private:
  std::shared_ptr<const net::HttpClient> client_;
  std::string api_url_;
};

}  // namespace zuvo::tools
