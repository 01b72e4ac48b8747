// RecordFiles: a store kept as one file per record in one folder (a skill, an agent's DNA, a
// vector document, a project's meta file).
//
// A record is the file "<dir>/<name><suffix>"; its name is a plain file name (no separator, not
// empty, not starting with a dot), so outside text naming a record can never reach another folder.
// write() replaces one record atomically with the store's mode (creating the folder with its mode
// when missing), synced at once or, with ReplaceSync::kLater, by a later sync() of its name;
// remove() deletes one. load() reads every record through the store's decoder: a file
// that cannot be read or that the decoder refuses is set aside ("<file>.corrupt-YYYYMMDD-HHMMSS")
// with a warning naming it, never left to be overwritten by the next write of that record; the other
// records load. Hidden files (an interrupted write's temporary file) and files without the suffix are
// no records.
//
// Thread-safe as far as the FileSystem is; two writers of one record must be serialised by the
// caller (the store's own lock).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"

namespace zuvo {

struct RecordFilesOptions {
  std::filesystem::path dir;
  std::string what;  // how logs name one record file, e.g. "skill file"
  std::string suffix;
  mode_t mode = 0644;
  mode_t dir_mode = 0750;
};

struct RecordFilesLoad {
  int loaded = 0;     // records the decoder took
  int set_aside = 0;  // unusable files moved out of the way
  int kept = 0;       // unusable files that could not be moved: their records must not be written
  std::vector<std::string> kept_records;  // the names of those records
  std::optional<Error> list_error;  // the folder stands but could not be listed (already logged)
};

class RecordFiles {
 public:
  RecordFiles(RecordFilesOptions options, const Env& env);

  const std::filesystem::path& dir() const { return options_.dir; }
  // The file of record `name`; an error (Errc::kInvalidArgument) for a name that is no plain file name.
  Result<std::filesystem::path> path_of(std::string_view name) const;

  Status write(std::string_view name, std::string_view text, ReplaceSync sync = ReplaceSync::kNow);
  // Makes records written with ReplaceSync::kLater durable: a few named records one by one (each
  // that still exists, then the folder once; a record removed meanwhile is passed over), more with
  // one flush of the whole file system (FileSystem::sync_all) instead of one sync each.
  Status sync(std::span<const std::string> names);
  // A missing record is no error.
  Status remove(std::string_view name);
  // The record's text; nullopt when it does not exist.
  Result<std::optional<std::string>> read(std::string_view name);
  // Removes the temporary copies of records (".<name><suffix>.tmp-<id>") that a killed write left in
  // the folder, when last changed before `older_than`; other files stay. Gives how many went.
  std::size_t sweep_leftovers(Time older_than) const;
  // Removes the set-aside copies of records (load()) set aside before `older_than`; other files
  // stay. Gives how many went.
  std::size_t sweep_set_aside(Time older_than) const;
  // Calls decode(name, text) for every record file (name without the suffix), in name order.
  RecordFilesLoad load(const std::function<Status(std::string_view name, std::string_view text)>& decode);

 private:
  const RecordFilesOptions options_;
  Clock& clock_;
  Logger& log_;
  FileSystem& fs_;
};

}  // namespace zuvo
