/*
 * Turns one search request into a text answer. execute decodes the arguments, fills in defaults,
 * settles the starting folder and hands over to one function per action. Each of those passes a
 * visitor to search_walk, which lists folders with read_dir_sorted and calls the visitor entry by
 * entry. The visitor gathers what fits in local variables, and the action formats it afterwards.
 * Access is checked by execute for the starting folder, by locate for its own roots, and by grep
 * again for each file it reads.
 */
#include "tools/file_search.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/call_secrets.h"
#include "base/files.h"
#include "base/text.h"
#include "tools/file_listing.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSearchDescription =
    "Search for files on the local filesystem by name pattern, content, or both.\n"
    "Actions:\n"
    "- find: search for files by name or extension pattern (like find/fd)\n"
    "- grep: search inside files for text or a regular expression (like grep -r)\n"
    "- locate: find files by name substring anywhere on accessible drives\n"
    "- tree: show the directory tree structure\n"
    "- recent: find recently modified files\n"
    "This tool is your PRIMARY method for finding files. Use it FIRST before trying shell commands.";

// Argument names, action names and defaults are repeated by hand here: execute decodes the same
// names and compares the same action strings, and the numbers 10 and 50 must agree with
// kDefaultDepth and kDefaultResults.
constexpr std::string_view kSearchSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["find", "grep", "locate", "tree", "recent"],
			"description": "Search action to perform"
		},
		"pattern": {
			"type": "string",
			"description": "For find/locate: filename or glob pattern (e.g. '*.go', 'config.yaml', 'README*'). For grep: text or regex to search inside files."
		},
		"path": {
			"type": "string",
			"description": "Starting directory for search (default: workspace root). Use absolute path for searching outside workspace."
		},
		"file_pattern": {
			"type": "string",
			"description": "For grep: only search in files matching this glob (e.g. '*.go', '*.py')"
		},
		"max_depth": {
			"type": "integer",
			"description": "Maximum directory depth to search (default: 10)"
		},
		"max_results": {
			"type": "integer",
			"description": "Maximum number of results to return (default: 50)"
		},
		"case_sensitive": {
			"type": "boolean",
			"description": "Case-sensitive search (default: false)"
		}
	},
	"required": ["action"]
})json";

// Depths count from 0 for the entries of the starting folder, so a depth limit of 10 shows eleven
// levels and kTreeMaxDepth of 5 shows six.
constexpr int64_t kDefaultDepth = 10;
constexpr int64_t kDefaultResults = 50;
constexpr int64_t kMaxResults = 200;
constexpr int64_t kLocateDepth = 6;
constexpr int64_t kTreeMaxDepth = 5;
constexpr int64_t kTreeMaxEntries = 500;
constexpr int64_t kRecentMaxFiles = 100;
constexpr uint64_t kGrepMaxFileBytes = 2u << 20;
constexpr std::size_t kGrepBinaryProbe = 512;
constexpr std::size_t kGrepLineBytes = 200;

// Folders the walker never enters (besides every folder whose name begins with ".").
constexpr std::array<std::string_view, 18> kSkippedDirs = {
    ".git",   ".svn",  ".hg",    "node_modules", "__pycache__", ".cache",       ".tox",
    "vendor", ".venv", "venv",   "dist",         "build",       ".next",        ".nuxt",
    "$RECYCLE.BIN", "System Volume Information", ".vs", ".idea"};

// Extensions grep never reads.
constexpr std::array<std::string_view, 41> kBinaryExts = {
    ".exe", ".dll", ".so",  ".dylib", ".bin", ".dat", ".db",  ".sqlite", ".zip",  ".tar", ".gz",
    ".7z",  ".rar", ".png", ".jpg",   ".jpeg", ".gif", ".bmp", ".ico",   ".webp", ".mp3", ".mp4",
    ".avi", ".mkv", ".wav", ".flac",  ".pdf", ".doc", ".docx", ".xls",   ".xlsx", ".ppt", ".class",
    ".pyc", ".pyo", ".o",   ".obj",   ".woff", ".woff2", ".ttf", ".eot"};

// Folders of the home folder that locate also searches, in this order.
constexpr std::array<std::string_view, 7> kLocateHomeDirs = {"Desktop", "Documents", "Downloads", "Projects",
                                                             "repos",   "src",       "dev"};

struct SearchArgs {
  std::string action;
  std::string pattern;
  std::string path;
  std::string file_pattern;
  int64_t max_depth = 0;
  int64_t max_results = 0;
  bool case_sensitive = false;
};

enum class SearchVisit { kContinue, kStop };
using SearchVisitor = std::function<SearchVisit(const fs::path& full, const DirEntry& entry, int64_t depth)>;

// Names are compared with case, so `Build` is entered while `build` is not. search_walk asks this
// only about folders it meets below the start, so a search that starts inside `build` works.
bool search_skip_dir(const std::string& name) {
  if (name.starts_with('.')) return true;
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

// Walks `dir` in name order; the entries of the starting folder are at depth 0. Returns false once
// a visitor asked to stop (every enclosing folder stops too), or the context's error.
Result<bool> search_walk(const Context& ctx, const fs::path& dir, int64_t depth, int64_t max_depth,
                         const SearchVisitor& visit) {
  if (depth > max_depth) return true;
  // Checked once per folder, so an ended context takes effect when the next folder is entered, not
  // within a long listing.
  if (auto alive = ctx.check(); !alive) return fail(alive.error());
  auto entries = read_dir_sorted(dir);
  if (!entries) return true;  // an unreadable folder is passed over
  for (const DirEntry& e : *entries) {
    if (e.is_dir && search_skip_dir(e.name)) continue;
    if (!e.has_details) continue;
    const fs::path full = dir / e.name;
    // A folder is visited before its contents; search_tree needs this order to print a parent
    // above its children.
    if (visit(full, e, depth) == SearchVisit::kStop) return false;
    // A link to a folder has `is_dir` false because the listing does not follow links, so it is
    // visited as a plain entry and link cycles cannot trap the walk.
    if (e.is_dir) {
      auto more = search_walk(ctx, full, depth + 1, max_depth, visit);
      if (!more) return more;
      if (!*more) return false;
    }
  }
  return true;
}

// The glob must cover the whole name: `*.go` takes `main.go` but not `main.go.bak`. An fnmatch
// error counts as no match.
bool search_glob(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// A name fits as a glob or as a plain substring: `conf` as a glob fits only a file called `conf`,
// but the substring test finds `config.yaml`. Without case sensitivity both sides are lowered
// first, so `*.GO` finds `main.go`.
bool search_name_matches(const std::string& name, const std::string& pattern, bool case_sensitive) {
  if (case_sensitive) return search_glob(pattern, name) || contains(name, pattern);
  const std::string n = to_lower(name);
  const std::string p = to_lower(pattern);
  return search_glob(p, n) || contains(n, p);
}

// Works on the path text alone, without touching the disk: `/w/src/a.go` under `/w` gives
// `src/a.go`. When the two paths cannot be related, lexically_relative returns an empty path and
// the full one is shown.
std::string search_relative(const fs::path& full, const fs::path& root) {
  fs::path rel = full.lexically_relative(root);
  return rel.empty() ? full.string() : rel.string();
}

std::string search_find(const Context& ctx, const fs::path& root, const SearchArgs& a) {
  if (a.pattern.empty()) {
    return error_text("pattern is required for find action (e.g. '*.go', 'config*', 'README.md')");
  }
  std::vector<std::string> lines;
  auto walked = search_walk(ctx, root, 0, a.max_depth, [&](const fs::path& full, const DirEntry& e, int64_t) {
    // The cap is tested before the entry is looked at, so the list never grows past `max_results`
    // and the walk ends at the first entry after the last match.
    if (static_cast<int64_t>(lines.size()) >= a.max_results) return SearchVisit::kStop;
    if (!search_name_matches(e.name, a.pattern, a.case_sensitive)) return SearchVisit::kContinue;
    const std::string when = format_time(e.mod_time, "2006-01-02 15:04");
    if (e.is_dir) {
      lines.push_back(fmt::format("[DIR]  {}  ({})", search_relative(full, root), when));
    } else {
      lines.push_back(fmt::format("[FILE] {}  ({}, {})", search_relative(full, root), format_size(e.size), when));
    }
    return SearchVisit::kContinue;
  });
  // Unlike in locate, tree and recent, an ended context here discards the lines found so far and
  // answers with the error.
  if (!walked) return fmt::format("Error walking directory: {}", walked.error().text());
  if (lines.empty()) {
    return fmt::format("No files matching '{}' found in {} (searched up to depth {})", a.pattern, root.string(),
                       a.max_depth);
  }
  std::string out = fmt::format("Found {} match(es) for '{}' in {}:\n\n", lines.size(), a.pattern, root.string());
  for (const std::string& line : lines) out += line + "\n";
  if (static_cast<int64_t>(lines.size()) >= a.max_results) {
    out += fmt::format("\n(results capped at {}, use more specific pattern or path)", a.max_results);
  }
  return out;
}

struct GrepResult {
  std::string file;
  std::size_t line = 0;
  std::string content;
};

// The pattern is tried as an expression first and then quoted: `foo(` does not compile, so the
// second attempt uses `(?i)foo\(`. The prefix stays outside QuoteMeta, or it would be searched for
// as text. The second attempt is returned unchecked, so the caller must still test ok().
std::unique_ptr<RE2> grep_compile(const std::string& pattern, bool case_sensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  const std::string prefix = case_sensitive ? "" : "(?i)";
  auto re = std::make_unique<RE2>(prefix + pattern, options);
  if (re->ok()) return re;
  // Not a valid expression: look for the text itself.
  return std::make_unique<RE2>(prefix + RE2::QuoteMeta(pattern), options);
}

bool grep_binary_ext(const std::string& name) {
  const std::string ext = lower_extension(name);
  return std::find(kBinaryExts.begin(), kBinaryExts.end(), ext) != kBinaryExts.end();
}

// Tests run roughly from cheap to costly: listed name, size and extension, then access, opening
// and reading. A file that fails one is passed over without a trace in the answer. Matches of one
// file are added in a row, which the formatting needs to print each heading once.
std::string search_grep(const Context& ctx, const fs::path& root, const SearchArgs& a,
                        const FileAccessPolicy& access) {
  if (a.pattern.empty()) {
    return error_text("pattern is required for grep action (e.g. 'TODO', 'func main', 'import.*fmt')");
  }
  const std::unique_ptr<RE2> re = grep_compile(a.pattern, a.case_sensitive);
  if (!re->ok()) return error_text("cannot search for '{}': {}", a.pattern, re->error());

  // A line is masked whole before it is cut, so a secret across the cut is hidden whole.
  const SecretMasker masker = call_masker(ctx);
  std::vector<GrepResult> matches;
  auto full_enough = [&] { return static_cast<int64_t>(matches.size()) >= a.max_results; };
  auto walked = search_walk(ctx, root, 0, a.max_depth, [&](const fs::path& full, const DirEntry& e, int64_t) {
    if (full_enough()) return SearchVisit::kStop;
    if (e.is_dir) return SearchVisit::kContinue;
    // Compared with case whatever `case_sensitive` says, as that governs only the content pattern
    // here: `*.go` leaves out `MAIN.GO`.
    if (!a.file_pattern.empty() && !search_glob(a.file_pattern, e.name)) return SearchVisit::kContinue;
    if (e.size > kGrepMaxFileBytes || e.size == 0 || grep_binary_ext(e.name)) return SearchVisit::kContinue;
    const fs::path canonical = canonical_form(full);
    if (!access.check_read(canonical)) return SearchVisit::kContinue;
    auto file = platform::open_regular_file(canonical, platform::OpenFor::kRead);
    if (!file || !access.check_opened_read(*file)) return SearchVisit::kContinue;
    auto data = file->read_all(kGrepMaxFileBytes);
    if (!data) return SearchVisit::kContinue;
    std::string_view probe = std::string_view(*data).substr(0, kGrepBinaryProbe);
    // Up to two zero bytes in the first 512 are tolerated; a third marks the file as binary.
    if (std::count(probe.begin(), probe.end(), '\0') > 2) return SearchVisit::kContinue;
    const std::string rel = search_relative(full, root);
    std::size_t number = 0;
    std::size_t start = 0;
    std::string_view text = *data;
    while (start <= text.size() && !full_enough()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++number;
      std::string_view line = text.substr(start, end - start);
      // The pattern sees the whole line; trimming is applied only to what is shown. A line gives
      // one result however many times it matches.
      if (RE2::PartialMatch(line, *re)) {
        matches.push_back({rel, number, truncate_bytes(masker.masked(trim_space(line)), kGrepLineBytes)});
      }
      start = end + 1;
    }
    return SearchVisit::kContinue;
  });
  if (!walked) return fmt::format("Error walking directory: {}", walked.error().text());
  if (matches.empty()) {
    std::string where = root.string();
    if (!a.file_pattern.empty()) where += " (files: " + a.file_pattern + ")";
    return fmt::format("No matches for '{}' in {}", a.pattern, where);
  }
  std::string out = fmt::format("Found {} match(es) for '{}':\n\n", matches.size(), a.pattern);
  const std::string* current = nullptr;
  for (const GrepResult& m : matches) {
    if (current == nullptr || *current != m.file) {
      if (current != nullptr) out += "\n";
      out += fmt::format("--- {} ---\n", m.file);
      current = &m.file;
    }
    out += fmt::format("  L{}: {}\n", m.line, m.content);
  }
  if (full_enough()) out += fmt::format("\n(results capped at {}, use file_pattern or narrower search)", a.max_results);
  return out;
}

// Searches the starting folder and then the usual home folders to kLocateDepth; the caller's
// `max_depth` is not used. Refused roots are left out without an error. One result cap covers all
// roots together, so earlier roots have the first claim on it.
std::string search_locate(const Context& ctx, const fs::path& root, const SearchArgs& a,
                          const FileAccessPolicy& access) {
  if (a.pattern.empty()) return error_text("pattern is required for locate action");
  std::vector<fs::path> roots;
  if (access.check_read(canonical_form(root))) roots.push_back(root);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    for (std::string_view sub : kLocateHomeDirs) {
      fs::path dir = fs::path(home) / sub;
      std::error_code ec;
      if (fs::is_directory(dir, ec) && access.check_read(canonical_form(dir))) roots.push_back(dir);
    }
  }
  std::vector<std::string> lines;
  std::set<std::string> seen;
  auto full_enough = [&] { return static_cast<int64_t>(lines.size()) >= a.max_results; };
  for (const fs::path& r : roots) {
    if (full_enough()) break;
    // An ended context only ends the search early.
    (void)search_walk(ctx, r, 0, kLocateDepth, [&](const fs::path& full, const DirEntry& e, int64_t) {
      if (full_enough()) return SearchVisit::kStop;
      if (!search_name_matches(e.name, a.pattern, a.case_sensitive)) return SearchVisit::kContinue;
      std::error_code ec;
      const std::string abs = fs::absolute(full, ec).lexically_normal().string();
      // Roots can overlap: with a workspace of `~/src/app`, its files turn up again below `~/src`.
      // The normalized absolute path is the key that lists them once.
      if (!seen.insert(abs).second) return SearchVisit::kContinue;
      lines.push_back(e.is_dir ? abs : fmt::format("{} ({})", abs, format_size(e.size)));
      return SearchVisit::kContinue;
    });
  }
  if (lines.empty()) return fmt::format("No files matching '{}' found in workspace or common directories", a.pattern);
  std::string out = fmt::format("Located {} file(s) matching '{}':\n\n", lines.size(), a.pattern);
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Builds the text while walking, so an ended context just leaves a shorter tree. `max_depth` can
// lower the depth below kTreeMaxDepth but not raise it, and kTreeMaxEntries limits the output
// instead of `max_results`.
std::string search_tree(const Context& ctx, const fs::path& root, const SearchArgs& a) {
  std::string out = root.string() + "\n";
  int64_t count = 0;
  (void)search_walk(ctx, root, 0, std::min(a.max_depth, kTreeMaxDepth),
                    [&](const fs::path& full, const DirEntry& e, int64_t) {
                      if (count >= kTreeMaxEntries) return SearchVisit::kStop;
                      const fs::path rel = full.lexically_relative(root);
                      // The level comes from the number of path parts: `src/a.go` has two, giving
                      // level 1 and an indent of two spaces. The floor of 0 covers an empty
                      // relative path, where -1 cast to size_t would be enormous.
                      const auto level = std::distance(rel.begin(), rel.end()) - 1;
                      const std::string indent(static_cast<std::size_t>(std::max<std::ptrdiff_t>(level, 0)) * 2, ' ');
                      if (e.is_dir) {
                        out += fmt::format("{}+-- {}/\n", indent, e.name);
                      } else {
                        out += fmt::format("{}|-- {} ({})\n", indent, e.name, format_size(e.size));
                      }
                      ++count;
                      return SearchVisit::kContinue;
                    });
  if (count >= kTreeMaxEntries) out += fmt::format("\n... (tree truncated at {} entries)", kTreeMaxEntries);
  out += fmt::format("\n({} entries)", count);
  return out;
}

// Never stops the walk early, because the newest file may be the last one met. Memory stays
// bounded all the same: at most kRecentMaxFiles are kept, even though `max_results` may reach 200.
std::string search_recent(const Context& ctx, const fs::path& root, const SearchArgs& a) {
  struct Found {
    fs::path path;
    uint64_t size;
    Time mod_time;
  };
  const auto keep = static_cast<std::size_t>(std::min(a.max_results, kRecentMaxFiles));
  // The newest `keep` files, newest first; among equal times the one walked first stays first.
  std::vector<Found> newest;
  (void)search_walk(ctx, root, 0, a.max_depth, [&](const fs::path& full, const DirEntry& e, int64_t) {
    if (e.is_dir) return SearchVisit::kContinue;
    if (!a.file_pattern.empty() && !search_glob(a.file_pattern, e.name)) return SearchVisit::kContinue;
    // Finds the first kept file older than this one. With times 9, 7, 7, 3 a new 7 goes to index
    // 3, behind its equals.
    auto at = std::upper_bound(newest.begin(), newest.end(), e.mod_time,
                               [](Time t, const Found& f) { return t > f.mod_time; });
    // With `keep` at 2 and times 9, 7 held, a 5 lands at index 2 and is dropped here, while an 8
    // lands at index 1 and pushes the 7 out below.
    if (static_cast<std::size_t>(at - newest.begin()) >= keep) return SearchVisit::kContinue;
    newest.insert(at, Found{full, e.size, e.mod_time});
    if (newest.size() > keep) newest.pop_back();
    return SearchVisit::kContinue;
  });
  if (newest.empty()) return fmt::format("No files found in {}", root.string());
  std::string out = fmt::format("Most recently modified files in {}:\n\n", root.string());
  for (const Found& f : newest) {
    out += fmt::format("  {}  {}  {}\n", format_time(f.mod_time, "2006-01-02 15:04:05"), format_size(f.size),
                       search_relative(f.path, root));
  }
  return out;
}

}  // namespace

// Each unit starts at its exact power of 1024: 1023 gives `1023 B` and 1024 gives `1.0 KB`.
// Rounding comes after the unit is chosen, so 1048575 is shown as `1024.0 KB`.
std::string format_size(uint64_t bytes) {
  const auto b = static_cast<double>(bytes);
  if (bytes > 1073741823) return fmt::format("{:.1f} GB", b / 1073741824.0);
  if (bytes > 1048575) return fmt::format("{:.1f} MB", b / 1048576.0);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", b / 1024.0);
}

// execute uses `access_` without testing it, so a null policy is replaced here by a default one.
FileSearchTool::FileSearchTool(fs::path work_dir, std::shared_ptr<const FileAccessPolicy> access)
    : work_dir_(std::move(work_dir)), access_(std::move(access)) {
  if (!access_) access_ = FileAccessPolicy::for_data_dir({});
}

llm::ToolDef FileSearchTool::definition() const {
  return make_tool_def(name(), std::string(kSearchDescription), std::string(kSearchSchema));
}

// Arguments that cannot be decoded come back as an error, while refused folders, failed walks and
// an unknown action are answered as text. Defaults must be set before an action runs, and the
// folder settled before it is checked.
Result<std::string> FileSearchTool::execute(const Context& ctx, std::string_view arguments) const {
  SearchArgs a;
  if (auto s = decode_args(arguments, {{"action", &a.action},
                                       {"pattern", &a.pattern},
                                       {"path", &a.path},
                                       {"file_pattern", &a.file_pattern},
                                       {"max_depth", &a.max_depth},
                                       {"max_results", &a.max_results},
                                       {"case_sensitive", &a.case_sensitive}});
      !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (a.max_depth <= 0) a.max_depth = kDefaultDepth;
  if (a.max_results <= 0) a.max_results = kDefaultResults;
  if (a.max_results > kMaxResults) a.max_results = kMaxResults;

  fs::path root = work_dir_;
  if (!a.path.empty()) {
    fs::path given = a.path;
    // A relative path may climb out of the workspace: `../lib` from `/w/app` becomes `/w/lib`. The
    // access check below decides whether that is allowed.
    root = given.is_absolute() ? given : (work_dir_ / given).lexically_normal();
  }

  // The folder searched must be one the owner allows, as for a read: a refused folder is an error,
  // never an empty result. (locate also searches the home folder's usual folders, each checked.)
  if (a.action != "locate") {
    if (auto allowed = access_->check_read(canonical_form(root)); !allowed) return error_text("{}", allowed.error().text());
  }
  if (a.action == "find") return search_find(ctx, root, a);
  if (a.action == "grep") return search_grep(ctx, root, a, *access_);
  if (a.action == "locate") return search_locate(ctx, root, a, *access_);
  if (a.action == "tree") return search_tree(ctx, root, a);
  if (a.action == "recent") return search_recent(ctx, root, a);
  return error_text("unknown action. Use: find, grep, locate, tree, recent");
}

}  // namespace zuvo::tools
