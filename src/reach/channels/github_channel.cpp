#include "reach/channels/github_channel.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "net/query_escape.h"
#include "reach/channels/channel_client.h"

namespace zuvo::reach {
namespace {

constexpr int64_t kGitHubMaxPage = 30;

}  // namespace

Result<std::vector<SearchResult>> parse_github_repositories(std::string_view json_text) {
  auto doc = json_parse(json_text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(Error("json: cannot unmarshal into a repository search answer", Errc::kCorrupt));
  std::vector<SearchResult> out;
  const Json* items = json_find(*doc, "items");
  if (items == nullptr || !items->is_array()) return out;
  for (const Json& item : *items) {
    std::string name;
    std::string description;
    std::string url;
    std::string language;
    int64_t stars = 0;
    Time updated{};
    json_read(item, "full_name", name);
    json_read(item, "description", description);
    json_read(item, "html_url", url);
    json_read(item, "language", language);
    json_read(item, "stargazers_count", stars);
    json_read(item, "updated_at", updated);
    SearchResult r;
    r.title = std::move(name);
    r.url = std::move(url);
    r.snippet = language.empty() ? description : fmt::format("[{}] {} (⭐ {})", language, description, stars);
    r.source = "github";
    r.published_at = updated;
    out.push_back(std::move(r));
  }
  return out;
}

GitHubChannel::GitHubChannel(std::string token, std::string api_url, std::shared_ptr<const net::HttpClient> client)
    : token_(std::move(token)), api_url_(std::move(api_url)), client_(std::move(client)) {}

Result<std::vector<SearchResult>> GitHubChannel::search(const Context& ctx, std::string_view query,
                                                        int64_t limit) const {
  if (limit <= 0) limit = kDefaultSearchLimit;
  net::HttpRequest req;
  req.url = fmt::format("{}/search/repositories?q={}&per_page={}&sort=stars", api_url_, net::query_escape(query),
                        std::min(limit, kGitHubMaxPage));
  req.headers.set("Accept", "application/vnd.github.v3+json");
  if (!token_.empty()) req.headers.set("Authorization", "Bearer " + token_);
  net::HttpOptions options = client_->defaults();
  options.max_body = kFeedReadCap;
  auto resp = client_->send(ctx, req, options);
  if (!resp) return wrap("github search", resp.error());
  if (resp->status != 200) return failf(Errc::kGeneric, "github search: status {}", resp->status);
  auto results = parse_github_repositories(resp->body);
  if (!results) return wrap("github parse", results.error());
  return results;
}

}  // namespace zuvo::reach
