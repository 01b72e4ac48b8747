// The secrets kept in the program's own backups: the settings, model providers, free keys and
// skill hubs that each console archive ("backups/zuvolant-backup-*.zip") and each pre-update
// folder ("backups/pre-update-*/") holds, and the settings onboard kept ("config.yaml.bak-<time>",
// and "config.yaml.bak" of earlier versions). A
// key replaced or removed since, or held only by an earlier run, is still hidden wherever such a
// copy shows it; a value no current place holds is named "old-key-<n>", counted in the order the
// backups are read (by their names).
//
// Each backup file is read once for each version of it (its size and time of change). The folders
// are listed again only when one of them, or a file of the last listing, changed (a few stats), so
// a call where nothing changed reads and lists nothing. Not thread-safe: its owner serialises the
// calls.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/redact.h"

namespace zuvo::app {

class BackupSecrets {
 public:
  explicit BackupSecrets(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Adds to `out` the secrets of every backup file not read before in this version.
  void gather_new(KnownSecrets& out);

 private:
  // Whether the file at `path` in this version is still to be read (and marks it read).
  bool first_look(const std::filesystem::path& path);
  // Adds the secrets of the backed-up file `name` (its text, when read) not held yet.
  void add_file(std::string_view name, const Result<std::string>& text, KnownSecrets& out);

  // What the folders and the files of the last listing look like now.
  std::string watched_stamp() const;

  std::filesystem::path data_dir_;
  std::set<std::string> read_;  // "<path>|<size>|<time of change>"
  std::vector<std::filesystem::path> watched_;  // the folders and the files of the last listing
  std::optional<std::string> last_stamp_;       // watched_stamp() after the last listing
  int old_keys_ = 0;             // the old keys named so far
};

}  // namespace zuvo::app
