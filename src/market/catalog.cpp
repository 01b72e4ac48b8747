/*
 * Holds the marketplace list in memory and mirrors it in one JSON file. load() fills the list from
 * the file or from the seeds; add(), replace_remote() and count_install() change it under the
 * exclusive lock and mark the file as changed. save() has the file writer flush, and the writer
 * fetches the text through the callback set up in the constructor, which locks the list itself.
 * Lookups scan the list from the front, so the order of entries decides which one wins when two
 * share a key.
 */
#include "market/catalog.h"

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::market {
namespace {

// The seed texts are the complete skill bodies. They end up in the content field of the seed
// entries, which is why installing a seed needs no download.
constexpr std::string_view kSeedWebResearch =
    "# Web Research Assistant\n\nResearch a topic across several web sources and return a validated summary.\n\n"
    "## Workflow\n1. Parse the query and identify its key topics\n2. Search multiple sources using the web_fetch tool\n"
    "3. Extract the relevant information from each source\n4. Cross-check the findings between sources\n"
    "5. Write a structured summary with citations\n\n## Parameters\n- query: the research question\n"
    "- depth: shallow (3 sources), medium (5 sources), deep (10 sources)\n"
    "- format: bullet points, narrative or report\n";
constexpr std::string_view kSeedCodeReviewer =
    "# Code Review Helper\n\nReview source code for best practices and suggest concrete improvements.\n\n"
    "## Workflow\n1. Read the target files using the read_file tool\n2. Analyze structure, naming and complexity\n"
    "3. Look for common anti-patterns\n4. Check error handling\n5. Suggest improvements with examples\n\n"
    "## Checks\n- Naming conventions\n- Function length (over 50 lines is a warning)\n- Error handling\n"
    "- Input validation\n- Security weaknesses (SQL injection, XSS)\n- Performance bottlenecks\n";
constexpr std::string_view kSeedGitChangelog =
    "# Git Changelog Generator\n\nTurn git commit history into a readable, categorized changelog.\n\n"
    "## Workflow\n1. Run git log --oneline over the requested range\n"
    "2. Sort commits into feat, fix, docs, refactor, test and chore\n3. Group them under emoji prefixes\n"
    "4. Write a Markdown changelog\n5. Optionally write CHANGELOG.md\n\n## Categories\n- ✨ feat: new features\n"
    "- 🐛 fix: bug fixes\n- 📝 docs: documentation\n- ♻️ refactor: code changes without new behavior\n"
    "- ✅ test: tests\n- 🔧 chore: maintenance\n";
constexpr std::string_view kSeedDailyDigest =
    "# Daily News Digest\n\nCollect and summarize the day's news on chosen topics.\n\n## Workflow\n"
    "1. Search each configured topic\n2. Keep items from the last 24 hours\n"
    "3. Rank by relevance and source authority\n4. Summarize each item in 3-5 sentences\n5. Compile the digest\n"
    "6. Deliver it on the configured channel\n\n## Configuration\n- topics: list of topics to follow\n"
    "- sources: preferred news sources\n- time: when to run (cron expression)\n- max_items: items per digest "
    "(default 5)\n";
constexpr std::string_view kSeedApiDocs =
    "# API Documentation Generator\n\nGenerate API documentation by analyzing the source code.\n\n## Workflow\n"
    "1. Find the HTTP handler files\n2. Extract routes with their paths and methods\n"
    "3. Analyze request and response types\n4. Produce an OpenAPI specification\n5. Produce readable Markdown\n\n"
    "## Supported Frameworks\n- Go: net/http, Gin, Echo\n- Python: Flask, FastAPI\n- Node.js: Express\n"
    "- Java: Spring Boot\n";
constexpr std::string_view kSeedScaffold =
    "# Project Scaffolder\n\nCreate complete project structures with best practices built in.\n\n## Templates\n"
    "- API service: REST server with routing, configuration and logging\n"
    "- Web app: single-page application with a build setup\n- CLI tool: command-line program with flags and help\n"
    "- Full stack: API and web app together with container composition\n\n## Features\n- .gitignore\n"
    "- README template\n- CI configuration\n- Dockerfile and compose file\n- Test scaffolding\n- Lint configuration\n";

// Builds one seed entry. The fields not set here keep their defaults: price 0, an empty
// download_url and a zero updated_at.
CatalogEntry seed(std::string_view gene_id, std::string_view id, std::string_view name, std::string_view description,
                  std::string_view version, std::string_view category, std::vector<std::string> tags, int64_t min_tier,
                  double rating, int64_t installs, std::string_view content) {
  CatalogEntry e;
  e.gene_id = gene_id;
  e.id = id;
  e.name = name;
  e.description = description;
  e.author = "zuvolant-team";
  e.version = version;
  e.category = category;
  e.tags = std::move(tags);
  e.min_tier = min_tier;
  e.price_model = "free";
  e.rating = rating;
  e.installs = installs;
  e.content = content;
  // This mark is what lets the entry survive replace_remote(), which drops entries that are
  // neither seed nor local.
  e.source = kSourceSeed;
  return e;
}

}  // namespace

// Builds a fresh list on each call, so load() can take it over without sharing state. The order
// here is the order in which listings and searches show the seeds.
std::vector<CatalogEntry> seed_catalog() {
  return {
      seed("zuvo-gene-web-research", "web-research", "Web Research Assistant",
           "Automated web research with source validation and summary generation", "1.2.0", "tool",
           {"research", "web", "summary"}, 0, 4.5, 1250, kSeedWebResearch),
      seed("zuvo-gene-code-reviewer", "code-reviewer", "Code Review Helper",
           "Automated code review with best practice checks and improvement suggestions", "2.0.0", "tool",
           {"code", "review", "quality"}, 1, 4.7, 890, kSeedCodeReviewer),
      seed("zuvo-gene-git-changelog", "git-changelog", "Git Changelog Generator",
           "Generate changelogs from git commit history with semantic categorization", "1.0.0", "workflow",
           {"git", "changelog", "release"}, 0, 4.3, 567, kSeedGitChangelog),
      seed("zuvo-gene-daily-digest", "daily-digest", "Daily News Digest",
           "Curated daily news digest on specified topics with AI summary", "1.1.0", "workflow",
           {"news", "digest", "daily", "automation"}, 1, 4.6, 2340, kSeedDailyDigest),
      seed("zuvo-gene-api-docs-gen", "api-docs-generator", "API Documentation Generator",
           "Auto-generate API documentation from source code analysis", "1.0.0", "tool",
           {"api", "documentation", "openapi"}, 1, 4.4, 445, kSeedApiDocs),
      seed("zuvo-gene-project-scaffold", "project-scaffolder", "Project Scaffolder",
           "Generate complete project structures with best practices built-in", "1.5.0", "project",
           {"scaffold", "template", "project", "boilerplate"}, 0, 4.8, 3100, kSeedScaffold),
  };
}

// file_ is declared last in the class, so the lock and the entries exist before the callback can
// run. They also outlive file_ on destruction, when a pending change may still be written through
// the callback.
Catalog::Catalog(const std::filesystem::path& data_dir, const Env& env)
    : clock_(env.clock),
      file_(
          StateFileOptions{.path = data_dir.empty() ? std::filesystem::path() : data_dir / kCatalogFile,
                           .what = "market catalog",
                           .mode = 0644,
                           .write_failed_log = "failed to write market catalog",
                           .rename_failed_log = "failed to rename market catalog"},
          [this] {
            // The mutators call mark_changed() while they hold mu_ exclusively. The encoding
            // therefore has to wait for a flush made outside the lock, because a shared_mutex must
            // not be locked again by the thread that already holds it.
            std::shared_lock read(mu_);
            return encode_catalog_entries(entries_);
          },
          env) {}

// Reads and decodes into a local vector without holding mu_, then installs the result in one step.
// The local is assigned only after the whole document has decoded, so readers see either the old
// list or a complete new one.
void Catalog::load() {
  std::vector<CatalogEntry> loaded;
  const StateFileLoad result = file_.load([&](std::string_view text) -> Status {
    auto doc = json_parse(text);
    if (!doc) return fail(doc.error());
    auto entries = decode_catalog_entries(*doc);
    if (!entries) return fail(entries.error());
    loaded = std::move(*entries);
    return ok();
  });
  std::unique_lock lock(mu_);
  // Tests presence, not emptiness: a file holding [] leaves the catalog empty, while a missing
  // file brings the seeds.
  entries_ = result.present ? std::move(loaded) : seed_catalog();
}

void Catalog::save() {
  // Marking first makes the save independent of earlier changes, so seeds that were just loaded
  // reach the disk too. The flush result is dropped, and callers of save() learn nothing of a
  // failure.
  file_.mark_changed();
  (void)file_.flush();
}

// Applies the cheap filters first and the text match last. An empty query or category and a
// negative max_price each switch their filter off: -1 accepts any price, while 0 keeps only
// entries that cost nothing.
std::vector<CatalogEntry> Catalog::search(std::string_view query, std::string_view category, double max_price) const {
  const std::string q = to_lower(query);
  std::shared_lock lock(mu_);
  std::vector<CatalogEntry> out;
  for (const CatalogEntry& e : entries_) {
    if (!category.empty() && e.category != category) continue;
    if (max_price >= 0 && e.price > max_price) continue;
    if (!q.empty()) {
      // The query is matched as one piece, not word by word: "web research" hits the name "Web
      // Research Assistant", but "research web" does not. Tags are looked at only when the other
      // three fields missed.
      bool hit = contains(to_lower(e.name), q) || contains(to_lower(e.description), q) || contains(to_lower(e.id), q);
      for (std::size_t i = 0; !hit && i < e.tags.size(); ++i) hit = contains(to_lower(e.tags[i]), q);
      if (!hit) continue;
    }
    out.push_back(e);
  }
  return out;
}

// Returns a copy, so the caller can go on using the entry during a long download even if a refresh
// drops it from the list meanwhile.
std::optional<CatalogEntry> Catalog::get_by_gene_id(std::string_view gene_id) const {
  std::shared_lock lock(mu_);
  for (const CatalogEntry& e : entries_) {
    if (e.gene_id == gene_id) return e;
  }
  return std::nullopt;
}

std::vector<CatalogEntry> Catalog::entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::size_t Catalog::count() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// Either key is enough for a match, and the scan stops at the first one. The new entry takes over
// the old position and all its fields, so the previous install count and source go with the old
// entry.
void Catalog::add(CatalogEntry entry) {
  std::unique_lock lock(mu_);
  for (CatalogEntry& e : entries_) {
    if (e.gene_id == entry.gene_id || e.id == entry.id) {
      e = std::move(entry);
      file_.mark_changed();
      // Leaving here is required: entry has been moved from, and falling through would append its
      // emptied remains.
      return;
    }
  }
  entries_.push_back(std::move(entry));
  file_.mark_changed();
}

// Rebuilds the list instead of editing it, so old remote entries vanish simply by not being
// carried over. With seed A, remote B and local C in the list, receiving D gives A, C, D. Keys are
// not compared: if D shares a gene id with A, both stay and get_by_gene_id() finds A first.
void Catalog::replace_remote(std::vector<CatalogEntry> entries) {
  std::unique_lock lock(mu_);
  std::vector<CatalogEntry> merged;
  for (CatalogEntry& e : entries_) {
    // Moving out of entries_ is fine because the exclusive lock is held and the whole vector is
    // replaced below.
    if (e.source == kSourceLocal || e.source == kSourceSeed) merged.push_back(std::move(e));
  }
  for (CatalogEntry& e : entries) {
    // Overwrites whatever source the caller's data carried. An entry that arrived marked "seed" or
    // "local" would otherwise be kept by later refreshes even after the registry had dropped it.
    e.source = kSourceRemote;
    merged.push_back(std::move(e));
  }
  entries_ = std::move(merged);
  merged_at_ = clock_.now();
  file_.mark_changed();
}

// Changes only memory and marks the file; the caller has to save. A false result leaves the file
// unmarked, as happens when a refresh removed the entry after the caller looked it up.
bool Catalog::count_install(std::string_view gene_id) {
  std::unique_lock lock(mu_);
  for (CatalogEntry& e : entries_) {
    if (e.gene_id == gene_id) {
      e.installs += 1;
      file_.mark_changed();
      return true;
    }
  }
  return false;
}

}  // namespace zuvo::market
