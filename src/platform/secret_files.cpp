#include "platform/secret_files.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

// Entries of /proc/<pid>/ through which a process's keys can be read.
constexpr std::array<std::string_view, 11> kOwnProcessSecrets = {
    "environ", "mem", "cmdline", "auxv", "maps", "smaps", "pagemap", "stack", "syscall", "numa_maps", "smaps_rollup"};

bool secret_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when `id` is this process or one of its threads (threads have /proc/<tid> folders too,
// though they are not listed).
bool is_own_task(std::string_view id) {
  if (!secret_all_digits(id)) return false;
  if (id == std::to_string(::getpid())) return true;
  struct stat st {};
  return ::stat(("/proc/self/task/" + std::string(id)).c_str(), &st) == 0;
}

}  // namespace

const std::vector<std::string_view>& agent_secret_file_names() {
  // "webui_token": the console's access token (the console names it kTokenFile); "skill_hubs.json":
  // the skill hubs, whose addresses may carry passwords.
  static const std::vector<std::string_view> names = {"config.yaml",  "llm_router.json", "free_llm_keys.json",
                                                      "memory.db",    "webui_token",     "skill_hubs.json"};
  return names;
}

std::vector<fs::path> secret_files_of(const fs::path& data_dir, const std::vector<fs::path>& extra) {
  std::vector<fs::path> files;
  if (!data_dir.empty()) {
    for (std::string_view name : agent_secret_file_names()) files.push_back(data_dir / name);
  }
  files.insert(files.end(), extra.begin(), extra.end());
  // A SQLite database keeps recent writes in two companion files.
  const std::size_t n = files.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (files[i].extension() == ".db") {
      files.push_back(files[i].string() + "-wal");
      files.push_back(files[i].string() + "-shm");
    }
  }
  return files;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool is_own_process_secret(const fs::path& canonical) {
  // /proc/<id>/<entry> or /proc/<id>/task/<tid>/<entry>
  std::vector<std::string> parts;
  for (const fs::path& p : canonical.relative_path()) parts.push_back(p.string());
  if (parts.size() < 3 || parts[0] != "proc" || !is_own_task(parts[1])) return false;
  std::size_t entry = 2;
  if (parts.size() >= 5 && parts[2] == "task") entry = 4;
  for (std::string_view name : kOwnProcessSecrets) {
    if (parts[entry] == name) return true;
  }
  return false;
}

bool make_process_undumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace zuvo::platform
