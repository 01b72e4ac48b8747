// FileReplacements: files replaced together, all or none.
//
// Each new file is first written whole beside its target under a temporary name
// (".<name>.tmp-<id>", synced); nothing the owner has changes while the set is being built. commit()
// then puts every one in place (an existing target is exchanged with its new file in one rename, so
// the old one stays at the temporary name) and, when one cannot be put in place, puts back every
// target it had replaced and fails. Until finish() the old files are kept and undo() puts them back
// (for a step after the commit that fails). Dropped unfinished, the set removes what it wrote and
// the folders it made, and a committed set that was not finished is undone. One thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo {

class FileReplacements {
 public:
  FileReplacements() = default;
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;
  ~FileReplacements();

  // Copies the regular file `from` beside `target` with its permission bits (copy_file_exact), or
  // writes `text` there with `mode`. `target` must be missing or a regular file (not followed
  // through a link: the caller gives the file a link leads to); its missing folders are made (0750).
  Status stage_copy(const std::filesystem::path& from, const std::filesystem::path& target);
  Status stage_text(const std::filesystem::path& target, std::string_view text, mode_t mode);

  // Makes the folder `folder` and its missing parents (0750) now; they go again when the set is
  // dropped unfinished or undone. An existing folder is left as it is; anything else there fails.
  Status make_folder(const std::filesystem::path& folder);

  // Puts every staged file in place, or none: on a failure the targets replaced so far get their
  // old files back and the error names the target that could not be replaced.
  Status commit();
  // After commit(): every target gets its old file back (a target that was missing is removed).
  Status undo();
  // After commit(): drops the old files. The replacement is final.
  void finish();

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path temp;  // the new file until the commit, the old one after it
    bool existed = false;        // the target had a file, exchanged at the commit
    bool placed = false;
  };
  Result<Entry> prepare(const std::filesystem::path& target);
  Status make_missing_folders(const std::filesystem::path& folder);
  Status put_back(Entry& e);
  void clear();

  std::vector<Entry> entries_;
  std::vector<std::filesystem::path> made_folders_;  // outermost first
  bool committed_ = false;
};

}  // namespace zuvo
