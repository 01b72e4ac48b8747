/*
 * Finds the installed runtimes and cuts the output of project commands to size. Detection runs one
 * task per table row; each looks on the search path, then in the system and home folders, and asks
 * the first program it finds for its version. The output half works in steps that share the size
 * constants below: the capture is bounded before a command runs, each stream is joined from its
 * head and tail, and the text is masked and cut. Capture and join must use the same options.
 */
#include "sandbox/runtimes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"

namespace zuvo::sandbox {
namespace {

namespace fs = std::filesystem;

// One row of the runtime table. `home_dirs` are below the home folder; one "*" element matches
// every entry of its folder, in name order.
struct RuntimeRow {
  std::string_view name;
  std::vector<std::string_view> commands;
  std::string_view version_arg;
  std::vector<std::string_view> home_dirs;
};

// The table is built once, on first use, and lives until the program ends, so the probing tasks
// may hold pointers to its rows.
const std::vector<RuntimeRow>& runtime_table() {
  static const std::vector<RuntimeRow> rows = {
      {"python", {"python", "python3"}, "--version", {".pyenv/shims"}},
      {"pip", {"pip", "pip3"}, "--version", {".pyenv/shims"}},
      {"node", {"node"}, "--version", {".nvm/versions/node/*/bin"}},
      {"npm", {"npm"}, "--version", {".nvm/versions/node/*/bin"}},
      {"npx", {"npx"}, "--version", {".nvm/versions/node/*/bin"}},
      {"go", {"go"}, "version", {"go/bin"}},
      {"git", {"git"}, "--version", {}},
      {"gcc", {"gcc"}, "--version", {}},
      {"docker", {"docker"}, "--version", {}},
      {"make", {"make"}, "--version", {}},
  };
  return rows;
}

// Searched by every row after the search path and before the row's own folders.
constexpr std::array<std::string_view, 4> kRuntimeSystemDirs = {"/usr/local/bin", "/usr/bin", "/usr/local/go/bin",
                                                                 "/usr/lib/go/bin"};
// Searched by every row after its own folders.
constexpr std::array<std::string_view, 1> kRuntimeHomeDirs = {".local/bin"};
constexpr std::size_t kRuntimeVersionBytes = 80;
// The limit is larger than head and tail together: a text of 16,000 bytes stays whole, while one
// of 16,001 shrinks to 8,000 + 4,000 bytes and the marker, losing 4,001 bytes from its middle.
constexpr std::size_t kProjectOutputMax = 16000;
constexpr std::size_t kProjectOutputHead = 8000;
constexpr std::size_t kProjectOutputTail = 4000;
constexpr std::string_view kProjectOutputCut = "\n... (output truncated) ...\n";

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because folders usually carry the execute bit too.
bool runtime_is_program(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Expands one "*" element of `pattern`: the matching folders in name order; a pattern without a
// wildcard gives itself when it is a folder.
std::vector<fs::path> runtime_expand(const fs::path& pattern) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path prefix;
  auto it = pattern.begin();
  for (; it != pattern.end() && it->string() != "*"; ++it) prefix /= *it;
  if (it == pattern.end()) {
    if (fs::is_directory(pattern, ec)) out.push_back(pattern);
    return out;
  }
  fs::path rest;
  // Only the first "*" is a wildcard; a later one would be taken as a literal folder name.
  for (++it; it != pattern.end(); ++it) rest /= *it;
  std::vector<fs::path> entries;
  // A missing or unreadable folder sets ec, which ends the loop without throwing; the row then
  // simply has no folders here.
  for (fs::directory_iterator d(prefix, ec), end; !ec && d != end; d.increment(ec)) entries.push_back(d->path());
  // Directory iteration has no defined order; sorting makes the chosen program the same on each
  // run.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& e : entries) {
    fs::path candidate = rest.empty() ? e : e / rest;
    if (fs::is_directory(candidate, ec)) out.push_back(candidate);
  }
  return out;
}

// Returns the first program found, even when its version probe then fails: the runtime is listed
// with an empty version or "timeout", and no other candidate is tried.
std::optional<RuntimeInfo> runtime_probe(const RuntimeRow& row, const RuntimeSearch& search,
                                         const std::vector<fs::path>& system_dirs, const std::optional<fs::path>& home,
                                         const Context& ctx) {
  auto found = [&](const std::string& path) {
    return RuntimeInfo{std::string(row.name), path,
                       probe_version(path, {std::string(row.version_arg)}, search.version_timeout, ctx)};
  };
  const std::optional<std::string_view> path_list =
      search.path_list ? std::optional<std::string_view>(*search.path_list) : std::nullopt;
  // On the search path the command's name decides first: a python anywhere on it is taken before a
  // python3 in an earlier folder.
  for (std::string_view command : row.commands) {
    if (auto p = platform::look_path(command, path_list)) return found(*p);
  }
  std::vector<fs::path> folders = system_dirs;
  // Without a home folder only the system folders are searched.
  if (home) {
    for (std::string_view d : row.home_dirs) folders.push_back(*home / d);
    for (std::string_view d : kRuntimeHomeDirs) folders.push_back(*home / d);
  }
  for (const fs::path& pattern : folders) {
    for (const fs::path& dir : runtime_expand(pattern)) {
      // Here the folder decides first: python3 in an earlier folder is taken before python in a
      // later one.
      for (std::string_view command : row.commands) {
        fs::path candidate = dir / command;
        if (runtime_is_program(candidate)) return found(candidate.string());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void to_json(Json& j, const RuntimeInfo& info) {
  j = Json::object();
  j["name"] = info.name;
  j["path"] = info.path;
  j["version"] = info.version;
}

std::map<std::string, RuntimeInfo> detect_runtimes(const RuntimeSearch& search, const Context& ctx) {
  std::vector<fs::path> system_dirs = search.system_dirs;
  if (system_dirs.empty()) system_dirs.assign(kRuntimeSystemDirs.begin(), kRuntimeSystemDirs.end());
  std::optional<fs::path> home = search.home;
  if (!home) {
    // An empty HOME counts as unset; otherwise "go/bin" and the like would be looked up relative
    // to the working directory.
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = fs::path(h);
  }
  // The rows are probed at once: start-up waits for the slowest probe, not for their sum.
  std::vector<std::future<std::optional<RuntimeInfo>>> probes;
  for (const RuntimeRow& row : runtime_table()) {
    // The row's address is copied because `row` changes with each turn of the loop. The rest is
    // captured by reference, which holds because a future from std::async waits for its task when
    // destroyed, and `probes` is destroyed before the locals declared above it.
    probes.push_back(std::async(std::launch::async, [&, row_ptr = &row] {
      return runtime_probe(*row_ptr, search, system_dirs, home, ctx);
    }));
  }
  std::map<std::string, RuntimeInfo> out;
  for (auto& probe : probes) {
    // A row without a program gives nullopt and is left out of the map.
    if (auto info = probe.get()) out[info->name] = std::move(*info);
  }
  return out;
}

std::string probe_version(const std::string& program, const std::vector<std::string>& args, Duration timeout,
                          const Context& ctx) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions options;
  // Some programs print their version to stderr.
  options.merge_output = true;
  options.timeout = timeout;
  options.max_output = 64 << 10;
  auto run = platform::run(ctx, argv, options);
  if (!run) return {};
  // Tested before the error, so a time-out is reported as such even if the killed run also carries
  // an error.
  if (run->timed_out) return "timeout";
  if (run->error) return {};
  std::string_view text = trim_space(run->out);
  // Without a line break find gives npos and the whole text is kept.
  text = text.substr(0, text.find('\n'));
  // The second trim removes white space left at the end of the line or at the cut.
  return std::string(trim_space(cut_bytes(text, kRuntimeVersionBytes)));
}

std::string runtime_summary(const std::map<std::string, RuntimeInfo>& runtimes) {
  if (runtimes.empty()) return "No runtimes detected";
  std::vector<std::string> lines;
  for (const auto& [name, info] : runtimes) lines.push_back(fmt::format("{}: {} ({})", name, info.path, info.version));
  return join(lines, "\n");
}

std::string cut_project_output(std::string_view text, const SecretMasker& masker) {
  // The limit is measured on the text before masking, so the result may have a different length.
  if (text.size() <= kProjectOutputMax) return masker.masked(text);
  // The masker gets the whole text and the cut size, not a text already cut, so it can see a
  // secret that crosses the cut.
  std::string out = masker.masked_head(text, kProjectOutputHead);
  out += kProjectOutputCut;
  out += masker.masked_tail(text, kProjectOutputTail);
  return out;
}

void bound_project_capture(platform::ProcessOptions& options, const SecretMasker& masker) {
  // The full limit, not just the 8,000 bytes of the head, because a text up to that size is shown
  // uncut.
  options.max_output = kProjectOutputMax;
  options.keep_tail = kProjectOutputTail + masker.longest_form();
}

// With a longest secret form of 40 bytes, keep_tail is 4,040: a tail of 4,040 bytes gets the
// marker before it, while one of 300 bytes is joined directly to the head.
std::string join_project_stream(std::string head, const std::string& tail, const platform::ProcessOptions& options) {
  // A full tail may follow dropped bytes; a shorter one is all there was past the head.
  if (tail.size() >= options.keep_tail) head += kProjectOutputCut;
  head += tail;
  return head;
}

}  // namespace zuvo::sandbox
