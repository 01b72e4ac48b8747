// Configuration loading and saving: the process-wide store, the search for the settings file,
// the derived paths, the sandbox port repair, the "[config]" trace and the data folders.
//
// load_config runs on the command's main thread before any other task starts; afterwards the
// process-wide store may be read and set from any thread (ConfigStore is thread-safe) and
// save_config may run at any time. The returned AppConfig is not linked to the store.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/app_config.h"
#include "config/config_store.h"

namespace zuvo::config {

// The process-wide configuration store (empty until load_config or a command sets keys).
ConfigStore& config_store();

// ".zuvolant" in the home folder ($HOME), or the relative ".zuvolant" when there is none.
std::filesystem::path default_data_dir();

struct LoadConfigOptions {
  // The file given with --config; empty searches for one.
  std::string explicit_path;
  // Where the trace lines go; null means standard output.
  std::ostream* out = nullptr;
  // Overrides for tests: the working folder and the home folder (nullopt: the process's own).
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> home;
  // False for the reports (status, doctor), which change nothing on disk: the data folders are not made.
  bool make_folders = true;
};

// Fills `store` from defaults, the settings file and ZUVO_ variables, decodes it, derives the
// paths and creates the ten data folders (unless told not to). Errors: "read config: ...", "unmarshal config: ...",
// "init data dirs: ...". The store is emptied first, so a second call starts afresh.
Result<AppConfig> load_config(ConfigStore& store, const LoadConfigOptions& options);
// The same on the process-wide store, tracing to standard output.
Result<AppConfig> load_config(const std::string& explicit_path);
// The memory store the settings choose, as the "[config] memory_db:" line names it: the database
// file, or "PostgreSQL <address>" (its password masked) when the memory lives there.
std::string memory_in_use(const MemoryConfig& memory);

// Creates the data folder, the workspace with sessions, cron, projects and screenshots, and the
// data folder's skills, uploads, genetic and logs (mode 0750), tracing each one.
Status init_data_dirs(const AppConfig& cfg, std::ostream& out);

// Writes the store's persisted settings (defaults, file values and the values set since the last
// save; never values only from the environment) to the file that was read, or to config.yaml in
// `folder` when none was read. Atomic replacement with mode 0600: the file may hold keys. The
// read-change-write is serialised across processes by a lock on "<file>.lock": the file's current
// content is read again under the lock (becoming the store's file layer), so keys another process
// set meanwhile, and what the owner changed or deleted there by hand, are kept; a value set in
// this run and saved already is not written again (ConfigStore::render_unsaved).
Status save_config(ConfigStore& store, const std::filesystem::path& folder);
// Reads the settings file the store was read from again (the file as it is now, hand edits
// included) and lets go of the values set at run time that a save already wrote there
// (ConfigStore::drop_saved_sets): what a page then shows is what the file holds, with the changes
// not saved yet laid over it. ok() when the store was read from no file; the store unchanged when
// the file cannot be read.
Status reread_settings(ConfigStore& store);
Status save_config(const std::filesystem::path& folder);
// Writes the store's settings alone as config.yaml in `folder` (the keys of an earlier file are
// not kept), after copying an earlier file to "config.yaml.bak-YYYYMMDD-HHMMSS" (local time of
// `now`, a suffix added when taken: no earlier copy is written over). Gives that copy's path, none
// when there was no earlier file. Atomic replacement with mode 0600 under the same lock as
// save_config: a failure leaves the earlier file in place.
Result<std::optional<std::filesystem::path>> replace_config(ConfigStore& store, const std::filesystem::path& folder,
                                                            Time now);

// The settings file a `start` without --config in `cwd` reads (the search load_config makes);
// none when there is none.
std::optional<std::filesystem::path> settings_file_for_start(const std::filesystem::path& cwd);

}  // namespace zuvo::config
