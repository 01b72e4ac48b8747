/*
 * Asks the repository search for one page and turns the JSON answer into hits. Two field tables
 * tie the JSON names to plain records; the strict read fills those, and parse_github_repositories
 * then turns them into SearchResult values in the order the answer gave. The search checks
 * transport, status and then content, each with its own error text.
 */
#include "reach/channels/github_channel.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "net/query_escape.h"
#include "reach/channels/channel_client.h"

namespace zuvo::reach {
namespace {

// A limit of 50 asks for 30; no second page is fetched, so that is the most requested.
constexpr int64_t kGitHubMaxPage = 30;

// The members of a repository search answer that are used; a member of the wrong type fails the
// whole answer, as a typed decoder does.
struct GitHubRepoItem {
  std::string full_name;
  std::string description;
  std::string html_url;
  std::string language;
  int64_t stargazers_count = 0;
  Time updated_at{};
};

struct GitHubRepoAnswer {
  std::vector<GitHubRepoItem> items;
};

// Nested into the answer's table below, so it has to be declared first.
constexpr JsonField<GitHubRepoItem> kGitHubRepoItemFields[] = {
    json_field<&GitHubRepoItem::full_name>("full_name"),
    json_field<&GitHubRepoItem::description>("description"),
    json_field<&GitHubRepoItem::html_url>("html_url"),
    json_field<&GitHubRepoItem::language>("language"),
    json_field<&GitHubRepoItem::stargazers_count>("stargazers_count"),
    json_field<&GitHubRepoItem::updated_at>("updated_at"),
};

constexpr JsonField<GitHubRepoAnswer> kGitHubRepoAnswerFields[] = {
    json_nested<&GitHubRepoAnswer::items, kGitHubRepoItemFields>("items"),
};

}  // namespace

Result<std::vector<SearchResult>> parse_github_repositories(std::string_view json_text) {
  auto doc = json_parse(json_text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(Error("json: cannot unmarshal into a repository search answer", Errc::kCorrupt));
  GitHubRepoAnswer answer;
  // In strict mode a star count sent as a string, for one, fails the call, and no partial list is
  // returned.
  if (auto st = read_json_fields(*doc, kGitHubRepoAnswerFields, answer, {.mode = JsonRead::kStrict, .where = "answer"});
      !st) {
    return fail(st.error());
  }
  std::vector<SearchResult> out;
  out.reserve(answer.items.size());
  for (GitHubRepoItem& item : answer.items) {
    SearchResult r;
    r.title = std::move(item.full_name);
    r.url = std::move(item.html_url);
    // With a language the snippet reads like "[Go] small parser (⭐ 42)"; without one it is the
    // description alone and the stars are left out.
    r.snippet = item.language.empty()
                    ? item.description
                    : fmt::format("[{}] {} (⭐ {})", item.language, item.description, item.stargazers_count);
    r.source = "github";
    r.published_at = item.updated_at;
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
  // Checked before parsing, so that an error answer is reported by its status and not by what its
  // body holds.
  if (resp->status != 200) return failf(Errc::kGeneric, "github search: status {}", resp->status);
  auto results = parse_github_repositories(resp->body);
  if (!results) return wrap("github parse", results.error());
  return results;
}

}  // namespace zuvo::reach
