// One running program per data folder.
//
// `zuvolant start` takes an exclusive lock (flock) on `zuvolant.lock` in its data folder and holds
// it for the whole run; the kernel drops it when the process ends in any way, kill -9 included,
// so a stale file never blocks the next start. The file holds the holder's process id, for the
// message a second start gives before it stops.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/files.h"

namespace zuvo::app {

inline constexpr std::string_view kDataFolderLockName = "zuvolant.lock";

// Creates the data folder when missing and locks it without waiting. Errors: "data folder <path>
// is in use by another zuvolant (pid <n>)" when another process holds it; the operating system's
// refusal otherwise.
Result<FileLock> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace zuvo::app
