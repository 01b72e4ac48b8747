/*
 * Finds skill files in a GitHub repository and turns them into registry skills. Discovery parses
 * and checks the owner and repository, asks the API for the recursive file tree and makes an info
 * record for each SKILL.md. Importing takes such a record, downloads the text unless the record
 * already carries it, derives description, category and tags from that text, and adds the result
 * to the registry. Importing a whole repository chains the two steps. The three base addresses and
 * the redirect setting are fixed at construction and shared by the requests and the generated
 * links.
 */
#include "skills/github_skill_seeker.h"

#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/redact.h"
#include "base/text.h"
#include "net/http_client.h"

namespace zuvo::skills {
namespace {

// One table serves both writing and reading, so the JSON names cannot drift apart. Content is left
// out of the output when empty, as it is in records fresh from discovery.
constexpr JsonField<GitHubSkillInfo> kGitHubSkillInfoFields[] = {
    json_field<&GitHubSkillInfo::id>("id"),
    json_field<&GitHubSkillInfo::name>("name"),
    json_field<&GitHubSkillInfo::description>("description"),
    json_field<&GitHubSkillInfo::repo_url>("repo_url"),
    json_field<&GitHubSkillInfo::path>("path"),
    json_field<&GitHubSkillInfo::raw_url>("raw_url"),
    json_field<&GitHubSkillInfo::content>("content", JsonOmit::kWhenEmpty),
};

// Sent with each request here; the GitHub API rejects requests that have no User-Agent.
constexpr std::string_view kUserAgent = "zuvolant-skill-seeker/1.0";
constexpr std::size_t kMaxGitHubName = 100;

// Keyword lists shorter than eight are padded with empty views, which detect_category has to skip.
struct SeekerCategory {
  std::string_view category;
  std::array<std::string_view, 8> keywords;
};
// Order matters: on equal counts the earlier category wins. Keywords must be lower case because
// they are compared with lower-cased text.
constexpr std::array<SeekerCategory, 4> kSeekerCategories = {{
    {"workflow", {"workflow", "process", "brainstorm", "plan", "execute", "review", "debug", "git"}},
    {"development", {"code", "test", "tdd", "refactor", "implementation", "build", "compile"}},
    {"tool", {"tool", "command", "cli", "api", "integration"}},
    {"knowledge", {"reference", "documentation", "guide", "pattern", "best practice"}},
}};
constexpr std::array<std::string_view, 15> kTagWords = {
    "tdd",    "test", "debug",         "plan",     "review",   "git",      "brainstorm", "refactor",
    "deploy", "api",  "documentation", "workflow", "subagent", "parallel", "worktree"};

// Counts non-overlapping matches, also inside longer words: "test" is found once in "latest". The
// word must not be empty, since find would then match without advancing and the loop would not
// end.
std::size_t seeker_count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// Bases are later joined with an explicit "/", so a trailing slash left here would double it and
// spoil the prefix checks.
std::string seeker_trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GitHubSkillInfo& info) { j = json_object(info, kGitHubSkillInfoFields); }

// Strict reading turns a field of the wrong type into an error instead of a silently defaulted
// value.
Result<GitHubSkillInfo> decode_github_skill_info(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return fail("skill entry is not a JSON object", Errc::kInvalidArgument);
  GitHubSkillInfo info;
  if (auto s = read_json_fields(j, kGitHubSkillInfoFields, info, {.mode = JsonRead::kStrict, .where = "skill"}); !s) {
    return fail(s.error());
  }
  return info;
}

std::pair<std::string, std::string> parse_github_url(std::string_view text) {
  std::string u(trim_space(text));
  if (u.ends_with('/')) u.pop_back();
  if (u.ends_with(".git")) u.resize(u.size() - 4);
  for (std::string_view prefix : {"https://github.com/", "http://github.com/", "github.com/"}) {
    if (u.starts_with(prefix)) u.erase(0, std::string_view(prefix).size());
  }
  std::vector<std::string> parts = split(u, "/");
  if (parts.size() < 2) return {};
  return {parts[0], parts[1]};
}

// The names are pasted into URL paths unescaped, so slashes, question marks and other special
// characters are refused. "." and ".." pass the character test but are path steps, hence the
// separate comparison.
Status check_github_name(std::string_view name) {
  const bool charset = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (name.empty() || name.size() > kMaxGitHubName || !charset || name == "." || name == "..") {
    return failf(Errc::kInvalidArgument, "invalid GitHub owner or repository name {}",
                 go_quote(truncate_bytes(name, 60)));
  }
  return ok();
}

// "test-driven--dev" becomes "Test Driven Dev": the empty part between the two dashes is dropped.
// Only a first letter from a to z is raised; other bytes stay as they are.
std::string format_skill_name(std::string_view folder) {
  std::vector<std::string> words;
  for (std::string part : split(folder, "-")) {
    if (part.empty()) continue;
    if (part[0] >= 'a' && part[0] <= 'z') part[0] = static_cast<char>(part[0] - 'a' + 'A');
    words.push_back(std::move(part));
  }
  return join(words, " ");
}

std::optional<std::string> front_matter_description(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  const std::size_t end = text.find("---", 3);
  // No closing marker, or one directly after the opening as in "------", counts as having no front
  // matter.
  if (end == std::string_view::npos || end == 3) return std::nullopt;
  for (const std::string& line : split(text.substr(3, end - 3), "\n")) {
    const std::string_view t = trim_space(line);
    if (!t.starts_with("description:")) continue;
    // 12 is the length of "description:". An empty value still returns a string, not nullopt, so
    // the caller does not go on to search the body.
    std::string_view value = trim_space(t.substr(12));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::string extract_skill_description(std::string_view text) {
  if (auto described = front_matter_description(text)) return *described;
  for (const std::string& line : split(text, "\n")) {
    const std::string_view t = trim_space(line);
    // Headings, rules and lines of 20 bytes or fewer rarely describe a skill, so the first longer
    // line is taken.
    if (t.empty() || t.starts_with("#") || t.starts_with("---") || t.size() <= 20) continue;
    if (t.starts_with("```")) continue;
    return truncate_bytes(t, 200);
  }
  return {};
}

// Picks the category whose keywords occur most often. "Run the test, then test the API" scores 2
// for development and 1 for tool, so development wins. With no match at all the result stays
// "workflow".
std::string detect_category(std::string_view text) {
  const std::string lower = to_lower(text);
  std::string_view best = "workflow";
  std::size_t best_count = 0;
  for (const SeekerCategory& c : kSeekerCategories) {
    std::size_t n = 0;
    for (std::string_view k : c.keywords) {
      if (!k.empty()) n += seeker_count(lower, k);
    }
    if (n > best_count) {
      best_count = n;
      best = c.category;
    }
  }
  return std::string(best);
}

// Words of the name come first, so they take precedence when the limit of ten tags is reached;
// known words found in the text fill the rest in table order.
std::vector<std::string> extract_tags(std::string_view text, std::string_view name) {
  std::vector<std::string> tags;
  std::set<std::string> seen;
  auto add = [&](std::string tag) {
    // insert reports whether the tag is new, which drops duplicates while the vector keeps the
    // order of first appearance.
    if (tags.size() < 10 && seen.insert(tag).second) tags.push_back(std::move(tag));
  };
  for (const std::string& word : split(to_lower(name), " ")) {
    if (word.size() > 2) add(word);
  }
  const std::string lower = to_lower(text);
  for (std::string_view k : kTagWords) {
    if (contains(lower, k)) add(std::string(k));
  }
  return tags;
}

// guarded() reads options_.redirects while http_ is being initialized, so options_ must be
// declared before http_ in the class; members are initialized in declaration order, not in the
// order written here.
GitHubSkillSeeker::GitHubSkillSeeker(std::shared_ptr<Registry> registry, GitHubSeekerOptions options, Logger& log)
    : registry_(std::move(registry)),
      options_{seeker_trim_slash(std::move(options.api_base)), seeker_trim_slash(std::move(options.raw_base)),
               seeker_trim_slash(std::move(options.web_base)), std::move(options.redirects)},
      log_(log),
      http_(std::make_unique<net::HttpClient>(guarded(net::HttpOptions{
          .timeout = std::chrono::seconds(30), .connect_timeout = std::chrono::seconds(10), .max_redirects = 5}))) {}

// Per-request options go through this as well as the client's own, so both carry the same redirect
// setting.
net::HttpOptions GitHubSkillSeeker::guarded(net::HttpOptions options) const {
  net::guard_client_keeping_limit(options, options_.redirects);
  return options;
}

GitHubSkillSeeker::~GitHubSkillSeeker() = default;

// An error means that the repository could not be read; a repository without skill files gives an
// empty list.
Result<std::vector<GitHubSkillInfo>> GitHubSkillSeeker::discover_skills(const Context& ctx,
                                                                        std::string_view repo) const {
  const auto [owner, name] = parse_github_url(repo);
  if (owner.empty() || name.empty()) {
    return failf(Errc::kInvalidArgument, "invalid GitHub URL: {} (expected owner/repo)", repo);
  }
  if (auto s = check_github_name(owner); !s) return fail(s.error());
  if (auto s = check_github_name(name); !s) return fail(s.error());

  auto tree_request = [&](std::string_view branch) {
    net::HttpRequest req{
        .method = "GET",
        .url = fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", options_.api_base, owner, name, branch)};
    req.headers.set("Accept", "application/vnd.github.v3+json");
    req.headers.set("User-Agent", kUserAgent);
    return req;
  };
  const net::HttpOptions tree_options = guarded({.timeout = std::chrono::seconds(30), .max_body = kMaxTreeBytes});
  std::string branch = "main";
  auto answer = http_->send(ctx, tree_request(branch), tree_options);
  if (!answer) return wrap("fetch repo tree", answer.error());
  // Any status but 200 for main leads to one try with master. A transport failure returns at once,
  // without that second try. The branch that answered is kept because the raw links need it.
  if (answer->status != 200) {
    branch = "master";
    answer = http_->send(ctx, tree_request(branch), tree_options);
    if (!answer) return wrap("fetch repo tree (master)", answer.error());
    if (answer->status != 200) return failf(Errc::kGeneric, "GitHub API returned {}", answer->status);
  }
  // Checked before parsing, so an oversized answer is reported as such and not as broken JSON.
  if (answer->body_truncated)
    return failf(Errc::kInvalidArgument, "decode tree: answer larger than {} bytes", kMaxTreeBytes);
  auto doc = json_parse(answer->body);
  if (!doc) return wrap("decode tree", doc.error());
  if (!doc->is_object()) return fail("decode tree: not a JSON object", Errc::kInvalidArgument);

  std::vector<GitHubSkillInfo> found;
  const Json* tree = nullptr;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (equal_fold(it.key(), "tree")) tree = &it.value();
  }
  // A missing or null tree is accepted and yields no skills; any other non-list value is an error.
  if (tree && !tree->is_null() && !tree->is_array())
    return fail("decode tree: tree is not a list", Errc::kInvalidArgument);
  for (const Json& entry : tree ? *tree : Json::array()) {
    std::string path, type;
    if (!entry.is_object()) continue;
    if (!json_read_field(entry, "path", path, {.mode = JsonRead::kStrict, .where = "tree entry"}) ||
        !json_read_field(entry, "type", type, {.mode = JsonRead::kStrict, .where = "tree entry"})) {
      return fail("decode tree: entry with a value of the wrong type", Errc::kInvalidArgument);
    }
    const std::string lower = to_lower(path);
    // The slash in the suffix keeps "myskill.md" out, while a SKILL.md in the root is matched by
    // the equality test. Only the comparison uses lower case; links keep the original path because
    // GitHub paths are case-sensitive.
    if (type != "blob" || !(lower == "skill.md" || lower.ends_with("/skill.md"))) continue;
    const std::vector<std::string> parts = split(path, "/");
    // "skills/tdd/SKILL.md" gives the folder "tdd", and so an id ending in "-tdd" and the name
    // "Tdd". A file in the root has no folder and becomes "root-skill".
    const std::string folder = parts.size() >= 2 ? parts[parts.size() - 2] : std::string("root-skill");
    found.push_back(GitHubSkillInfo{
        .id = fmt::format("github-{}-{}-{}", owner, name, folder),
        .name = format_skill_name(folder),
        .repo_url = fmt::format("{}/{}/{}", options_.web_base, owner, name),
        .path = path,
        .raw_url = fmt::format("{}/{}/{}/{}/{}", options_.raw_base, owner, name, branch, path),
    });
  }
  log_.info("discovered skills from GitHub", {{"repo", owner + "/" + name}, {"skills_found", found.size()}});
  return found;
}

Result<std::string> GitHubSkillSeeker::fetch_skill_content(const Context& ctx, const std::string& url) const {
  // Only the configured raw-content address: a text from the page must not send us elsewhere.
  if (!url.starts_with(options_.raw_base + "/")) {
    return failf(Errc::kInvalidArgument, "refused skill address {}: not on {}", go_quote(truncate_bytes(url, 200)),
                 options_.raw_base);
  }
  net::HttpRequest req{.method = "GET", .url = url};
  req.headers.set("User-Agent", kUserAgent);
  auto answer = http_->send(
      ctx, req,
      guarded({.timeout = std::chrono::seconds(30), .max_redirects = 0, .max_body = kMaxSkillFileBytes + 1}));
  if (!answer) return wrap("fetch skill content", answer.error());
  if (answer->status != 200) {
    return failf(Errc::kGeneric, "GitHub returned {} for {}", answer->status, truncate_bytes(url, 200));
  }
  if (answer->body_truncated || answer->body.size() > kMaxSkillFileBytes) {
    return failf(Errc::kInvalidArgument, "skill file larger than {} bytes", kMaxSkillFileBytes);
  }
  // A member of answer is not moved implicitly on return, so the explicit move avoids copying the
  // text.
  return std::move(answer->body);
}

// Content already in the record is used as it is and saves the download; otherwise raw_url must
// pass the address check in fetch_skill_content.
Result<SkillPtr> GitHubSkillSeeker::import_skill(const Context& ctx, const GitHubSkillInfo& info) const {
  std::string content = info.content;
  if (content.empty()) {
    auto fetched = fetch_skill_content(ctx, info.raw_url);
    if (!fetched) return wrap("fetch content", fetched.error());
    content = std::move(*fetched);
  }
  Skill skill;
  skill.id = info.id;
  skill.name = info.name;
  skill.description = extract_skill_description(content);
  // The text's own description comes first, then the record's, then a generated sentence, so the
  // field is never left empty.
  if (skill.description.empty()) skill.description = info.description;
  if (skill.description.empty()) skill.description = fmt::format("Skill imported from {}", info.repo_url);
  skill.category = detect_category(content);
  skill.tags = extract_tags(content, info.name);
  const std::string web_prefix = options_.web_base + "/";
  // A repo_url under the web base is shortened to owner/repo after the source prefix; any other
  // address is kept whole.
  skill.source = std::string(kSourceGitHubPrefix) +
                 (info.repo_url.starts_with(web_prefix) ? info.repo_url.substr(web_prefix.size()) : info.repo_url);
  // Moved only now, because the description, category and tags above are read from content.
  skill.content = std::move(content);
  skill.enabled = true;
  if (auto s = registry_->add(skill); !s) return wrap("add skill", s.error());
  log_.info("imported skill from GitHub", {{"id", skill.id}, {"name", skill.name}, {"source", skill.source}});
  return registry_->get(skill.id);
}

// Only a failed discovery fails the call. A skill that cannot be imported is logged and skipped,
// so the returned list may be shorter than what was found, or even empty.
Result<std::vector<SkillPtr>> GitHubSkillSeeker::import_repo(const Context& ctx, std::string_view repo) const {
  auto found = discover_skills(ctx, repo);
  if (!found) return fail(found.error());
  std::vector<SkillPtr> imported;
  for (const GitHubSkillInfo& info : *found) {
    auto skill = import_skill(ctx, info);
    if (!skill) {
      log_.warn("failed to import skill", {{"id", info.id}, {"error", skill.error()}});
      continue;
    }
    imported.push_back(std::move(*skill));
  }
  return imported;
}

}  // namespace zuvo::skills
