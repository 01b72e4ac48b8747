// StagedFiles: files that replace their targets at the next start, as one set.
//
// A restore cannot replace files that the running program keeps and writes again (its settings,
// its model list, its skills): the running copy would be written over the restored one, and a
// restore would be undone in part. The set is built in a folder of its own (each file complete
// and flushed to disk), then a manifest naming every file's target is written in one step: only
// then does the set wait. The next start, before anything reads those files, puts each one in
// place (a rename over its target) and removes the folder; a start that a kill interrupts part-way
// finishes the rest at the following start. A new set replaces one that still waits.
//
// Plain functions over files; the caller serialises the calls on one folder (one restore at a
// time, the start-up alone).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zuvo {

// Where a restore of the data folder waits for the next start.
std::filesystem::path restore_staging_folder(const std::filesystem::path& data_dir);

class StagedFiles {
 public:
  // Starts a new set in `folder` (mode 0700), dropping any earlier set there, waiting or not.
  static Result<StagedFiles> begin(std::filesystem::path folder);
  // A moved-from set owns no folder.
  StagedFiles(StagedFiles&& other) noexcept;
  StagedFiles& operator=(StagedFiles&&) = delete;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // Dropped without a commit, the folder goes with everything in it.
  ~StagedFiles();

  // A path in the set's folder for the next file to write (not yet created).
  std::filesystem::path next_file();
  // The file written at `file` (from next_file()) replaces `target`, known to the caller as `name`.
  void add(const std::filesystem::path& file, const std::filesystem::path& target, std::string name);
  // Flushes the files and writes the manifest: the set waits for the next start. Nothing added
  // leaves no set. With `companion`, the set belongs with a file staged after it by other means
  // (a database waiting beside the live one): a start that does not find it there drops the set,
  // so a restore stopped between the two stages neither.
  Status commit(const std::filesystem::path& companion = {});
  // After commit(): the set is dropped again (a later step of the same restore failed).
  void discard();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::filesystem::path file;
    std::filesystem::path target;
    std::string name;
  };
  explicit StagedFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
  std::vector<Entry> entries_;
  bool committed_ = false;
  int next_ = 0;
};

// Whether a committed set waits in `folder`.
bool staged_files_wait(const std::filesystem::path& folder);

// What applying a waiting set did.
struct StagedFilesApplied {
  std::vector<std::string> placed;       // the names of the files put in place
  std::vector<std::string> not_placed;   // "<name>: <why>" for each that could not be
  bool dropped = false;                  // its companion was missing: nothing was put in place
};
// Puts every file of the set waiting in `folder` in place (missing folders made), then removes
// the folder. Nothing waits: an empty outcome. An unreadable manifest is an error (the set stays).
Result<StagedFilesApplied> apply_staged_files(const std::filesystem::path& folder);

}  // namespace zuvo
