// The program's own secret files, in one place, and the checks that recognise them whatever name
// reaches them: by canonical path, by device and inode (a hard link has another name but the same
// inode), and the entries of this process's /proc folder that expose its environment or memory.
// Every function is thread-safe; nothing here keeps state between calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zuvo::platform {

// The names of the agent's secret files inside its data folder.
const std::vector<std::string_view>& agent_secret_file_names();

// The secret files of `data_dir` (agent_secret_file_names()) plus `extra`, each SQLite database
// ("*.db") with its -wal and -shm companions. An empty `data_dir` contributes nothing.
std::vector<std::filesystem::path> secret_files_of(const std::filesystem::path& data_dir,
                                                   const std::vector<std::filesystem::path>& extra = {});

// A file as the kernel knows it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` leads to (links followed); nothing when it does not exist.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// True for `canonical` (absolute, links resolved) naming an entry of this process's /proc folder
// that holds its environment, memory or arguments: /proc/<pid>/environ, mem, cmdline, auxv, maps,
// ... for the process and each of its threads, also under task/<tid>/.
bool is_own_process_secret(const std::filesystem::path& canonical);

// Makes this process not dumpable: no core file, and other processes of the same user (a shell
// command the model runs) can neither attach to it nor read its /proc entries (environ, mem).
// Returns false when the kernel refused.
bool make_process_undumpable();

}  // namespace zuvo::platform
