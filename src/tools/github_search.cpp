/*
 * Sends one repository search to GitHub's REST API and turns the JSON reply into a numbered list.
 * The constructor builds a single HTTP client with time, size and redirect limits, and every
 * execute call shares it. execute escapes the arguments into the URL, rejects a failed, cut or
 * non-200 reply in that order, and only then parses and formats it.
 */
#include "tools/github_search.h"

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "net/query_escape.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kGitHubDescription =
    "Search GitHub for repositories. Returns repo name, description, stars, language, and URL. Use this when the "
    "user asks about GitHub projects, wants to find open-source software, or mentions project names.";

constexpr std::string_view kGitHubSchema = R"json({
	"type": "object",
	"properties": {
		"query": {
			"type": "string",
			"description": "Search query (e.g. 'openclaw', 'langchain', 'autogpt')"
		},
		"sort": {
			"type": "string",
			"enum": ["stars", "updated", "forks", "best-match"],
			"description": "Sort order (default: best-match)"
		}
	},
	"required": ["query"]
})json";

// Matches the `per_page=10` of the request, and holds even if the reply carries more items.
constexpr std::size_t kGitHubShown = 10;
constexpr std::size_t kGitHubDescriptionBytes = 120;

}  // namespace

GitHubSearchTool::GitHubSearchTool(const WebToolsOptions& options) : api_url_(options.github_api_url) {
  net::HttpOptions http;
  http.timeout = options.github_timeout;
  // A connection attempt must not outlast the whole request, so the shorter of the two times is
  // used.
  http.connect_timeout = std::min<Duration>(options.github_timeout, http.connect_timeout);
  http.max_body = kGitHubSearchReadCap;
  // The client's usual redirect limit, under the console guard of the web tools: a redirect never
  // leads to the console, nor from a public address to a loopback or link-local one.
  net::guard_client_keeping_limit(http, options.redirects);
  client_ = std::make_shared<const net::HttpClient>(http);
}

llm::ToolDef GitHubSearchTool::definition() const {
  return make_tool_def(name(), std::string(kGitHubDescription), std::string(kGitHubSchema));
}

Result<std::string> GitHubSearchTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string query;
  std::string sort;
  if (auto st = decode_args(arguments, {{"query", &query}, {"sort", &sort}}); !st) return wrap(kParseArgsStep, st.error());
  if (query.empty()) return error_text("query is required");

  net::HttpRequest req;
  req.url = fmt::format("{}/search/repositories?q={}&per_page=10", api_url_, net::query_escape(query));
  // The default order `best-match` is expressed by sending no `sort` at all.
  if (!sort.empty() && sort != "best-match") req.url += "&sort=" + net::query_escape(sort);
  req.headers.set("Accept", "application/vnd.github.v3+json");
  req.headers.set("User-Agent", kToolUserAgent);
  auto resp = client_->send(ctx, req);
  if (!resp) return error_text("GitHub API request failed: {}", resp.error().text());
  // Tested before parsing: a reply cut at the cap would otherwise be reported as broken JSON.
  if (resp->body_truncated) return error_text("read response failed: answer larger than {} bytes", kGitHubSearchReadCap);
  if (resp->status != 200) {
    return error_text("GitHub API returned status {}: {}", resp->status, quote_outside_body(resp->body));
  }
  auto doc = json_parse(resp->body);
  if (!doc || !doc->is_object()) {
    return error_text("parse response failed: {}", doc ? "not a JSON object" : doc.error().text());
  }
  // The preset 0 stands if no count is read, and is answered as no repositories found. The number
  // counts hits on GitHub, so it can be far above the ten listed.
  int64_t total = 0;
  json_read(*doc, "total_count", total);
  if (total == 0) return fmt::format("No repositories found for query '{}'.", query);
  std::string out = fmt::format("Found {} repositories for '{}':\n\n", total, query);
  const Json* items = json_find(*doc, "items");
  if (items == nullptr || !items->is_array()) return out;
  const SecretMasker masker = call_masker(ctx);
  std::size_t shown = 0;
  for (const Json& item : *items) {
    if (shown == kGitHubShown) break;
    // Declared inside the loop so that a field missing from one repository cannot show the value
    // of the one before.
    std::string name;
    std::string description;
    std::string url;
    std::string language;
    int64_t stars = 0;
    json_read(item, "full_name", name);
    json_read(item, "description", description);
    json_read(item, "html_url", url);
    json_read(item, "language", language);
    json_read(item, "stargazers_count", stars);
    if (description.empty()) description = "(no description)";
    // Masked before it is cut, or a secret crossing byte 120 could be left half shown.
    description = truncate_bytes(masker.masked(description), kGitHubDescriptionBytes);
    ++shown;
    out += fmt::format("{}. **{}** ⭐{} | {}\n   {}\n   {}\n\n", shown, name, stars, language, description, url);
  }
  return out;
}

}  // namespace zuvo::tools
