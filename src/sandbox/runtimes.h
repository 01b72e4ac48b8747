// Runtime detection: finds the language runtimes and build tools of the machine (python, pip,
// node, npm, npx, go, git, gcc, docker, make) on the search path and in their usual install
// folders, and asks each found program for its version.
//
// Free functions without state; safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/secret_masker.h"
#include "platform/process.h"

namespace zuvo::sandbox {

// One detected runtime. JSON keys in declared order: name, path, version.
struct RuntimeInfo {
  std::string name;     // the table's name ("python"), not the command found ("python3")
  std::string path;     // full path of the program
  std::string version;  // first line of its version output, at most 80 bytes; "" when the probe
                        // failed, "timeout" when it took too long

  bool operator==(const RuntimeInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RuntimeInfo& info);

// Where detection looks; the defaults are the machine's.
struct RuntimeSearch {
  // The search path (colon-separated); nullopt reads $PATH.
  std::optional<std::string> path_list{};
  // The home folder for ~/.local/bin, ~/go/bin and the nvm and pyenv folders; nullopt reads $HOME.
  std::optional<std::filesystem::path> home{};
  // Folders searched after the search path, before the home folders: /usr/local/bin, /usr/bin
  // when empty.
  std::vector<std::filesystem::path> system_dirs{};
  Duration version_timeout = std::chrono::seconds(5);
};

// Probes every row of the runtime table (in parallel, each bounded by the version time-out and
// stopped when `ctx` ends); the found ones by name.
std::map<std::string, RuntimeInfo> detect_runtimes(const RuntimeSearch& search = {},
                                                   const Context& ctx = Context::background());

// Runs `program` with `args` (stdout and stderr merged) and gives the first line of the output,
// trimmed, cut to 80 bytes; "" when it fails or exits non-zero; "timeout" when it outlives
// `timeout` (its process group is killed).
std::string probe_version(const std::string& program, const std::vector<std::string>& args, Duration timeout,
                          const Context& ctx = Context::background());

// "No runtimes detected", or one "name: path (version)" line per runtime.
std::string runtime_summary(const std::map<std::string, RuntimeInfo>& runtimes);

// A command's output text for the model, masked whole with `masker`: kept whole up to 16,000
// bytes, else its first 8,000 bytes, "\n... (output truncated) ...\n" and its last 4,000 bytes
// (cut by bytes; a secret across a cut is hidden whole).
std::string cut_project_output(std::string_view text, const SecretMasker& masker);
// How a project command's streams are captured: no more than the cut can show (16,000 bytes of
// head, 4,000 of tail per stream), and `masker`'s longest form more of the tail, so that a secret
// across the start of the tail shown is captured whole.
void bound_project_capture(platform::ProcessOptions& options, const SecretMasker& masker);
// One captured stream whole again: its head, and past a gap (the cut's marker) its tail, as
// captured with `options`.
std::string join_project_stream(std::string head, const std::string& tail, const platform::ProcessOptions& options);

}  // namespace zuvo::sandbox
