// GitHubSkillSeeker: finds SKILL.md files in a GitHub repository, fetches them and stores each as
// a skill, deriving a description, a category and tags from the text.
//
// The API and raw-content addresses are settings (tests point them at loopback fakes). Owner and
// repository names are checked against [A-Za-z0-9._-]{1,100} (not "." or "..") before they go into
// a request path; a skill's text is fetched only from the configured raw-content address, must
// answer 200 and is capped. Every request runs under the console guard (net::guard_client). The web console makes one seeker per request and passes the
// request's context. Holds only its registry, client and settings: calls may run in parallel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/redirect_guard.h"
#include "skills/registry.h"

namespace zuvo::skills {

inline constexpr std::size_t kMaxSkillFileBytes = 102400;
inline constexpr std::size_t kMaxTreeBytes = 16 * 1024 * 1024;

struct GitHubSeekerOptions {
  std::string api_base = "https://api.github.com";
  std::string raw_base = "https://raw.githubusercontent.com";
  std::string web_base = "https://github.com";
  // The console guard every request runs under (repositories come from the model, a page or a hub
  // list): no connection to the console, no redirect there or from a public address to a local one.
  net::RedirectRules redirects{};
};

// One discovered SKILL.md. JSON keys in declared order; content left out when empty.
struct GitHubSkillInfo {
  std::string id{};  // "github-<owner>-<repo>-<folder>"
  std::string name{};
  std::string description{};
  std::string repo_url{};  // "<web base>/<owner>/<repo>"
  std::string path{};
  std::string raw_url{};  // "<raw base>/<owner>/<repo>/<branch>/<path>"
  std::string content{};

  bool operator==(const GitHubSkillInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const GitHubSkillInfo& info);
Result<GitHubSkillInfo> decode_github_skill_info(const nlohmann::ordered_json& j);

// Owner and repository of a repository text ("owner/repo", a web address, ".git" and a trailing
// "/" allowed); empty names when there are fewer than two parts.
std::pair<std::string, std::string> parse_github_url(std::string_view text);
// ok() for a name that may go into a request path.
Status check_github_name(std::string_view name);
// "systematic-debugging" gives "Systematic Debugging".
std::string format_skill_name(std::string_view folder);
std::string extract_skill_description(std::string_view text);
// The value of the "description:" line of a text's front matter (between a leading "---" and the
// next one), quotes trimmed; nullopt when there is no front matter or no such line.
std::optional<std::string> front_matter_description(std::string_view text);
// The category whose keywords occur most often ("workflow" when none does).
std::string detect_category(std::string_view text);
// The name's words of more than two bytes and the known keywords found in the text; at most ten.
std::vector<std::string> extract_tags(std::string_view text, std::string_view name);

class GitHubSkillSeeker {
 public:
  GitHubSkillSeeker(std::shared_ptr<Registry> registry, GitHubSeekerOptions options, Logger& log);
  ~GitHubSkillSeeker();

  Result<std::vector<GitHubSkillInfo>> discover_skills(const Context& ctx, std::string_view repo) const;
  Result<std::string> fetch_skill_content(const Context& ctx, const std::string& url) const;
  Result<SkillPtr> import_skill(const Context& ctx, const GitHubSkillInfo& info) const;
  Result<std::vector<SkillPtr>> import_repo(const Context& ctx, std::string_view repo) const;

 private:
  // `options` with the console guard of options_.redirects (its redirect limit kept).
  net::HttpOptions guarded(net::HttpOptions options) const;

  std::shared_ptr<Registry> registry_;
  GitHubSeekerOptions options_;
  Logger& log_;
  std::unique_ptr<net::HttpClient> http_;
};

}  // namespace zuvo::skills
