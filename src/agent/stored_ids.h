// StoredIds: a set of message ids kept on disk, so that what a run recorded outlives a stop or a
// crash. One small file per write, synced before the write returns; the folder's files are read
// when it is opened. A file is kept for kKeepFor, far longer than any platform delivers a message
// again (Telegram keeps an update a day at most); older files are removed when the folder is
// opened, with the temporary copies a killed write left and the unreadable files set aside that
// long ago. A file that cannot be read is set aside with a warning, never dropped. Thread-safe; no
// lock is held while a file is written, so a slow disk delays only the write that waits for it.
//
// A file holds the time it was written under the store's `time_key` and either one id, as the
// file's name (take()), or a batch of ids, as its "ids" under a name of its own (add()). Both
// forms are read alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"

namespace zuvo::agent {

struct StoredIdsOptions {
  RecordFilesOptions files;
  std::string time_key;  // e.g. "taken_at"
};

class StoredIds {
 public:
  static constexpr auto kKeepFor = std::chrono::days(30);

  // Reads the ids kept in the folder; files older than kKeepFor go.
  StoredIds(StoredIdsOptions options, const Env& env);

  // Records `id` in a file of its own (synced); false when it was in the set already. An error when
  // it is new but cannot be written: then it leaves the set again, so the caller may act on it
  // again later.
  Result<bool> take(const std::string& id);
  // Puts `ids` in the set for this run, writing nothing (empty ids are passed over); add() writes
  // them, forget() takes out again those it noted (not those written or noted before).
  void note(std::span<const std::string> ids);
  void forget(std::span<const std::string> ids);
  // Records in one file of their own (synced) those of `ids` not written yet; empty ids are passed
  // over. They are in the set
  // even when that file cannot be written (then its error is given, and a later add() writes them
  // again in a file apart, whose failure is no failure of that add()).
  Status add(std::span<const std::string> ids);
  bool contains(const std::string& id) const;

 private:
  Status write(std::string_view name, const std::vector<std::string>* batch);
  // A new batch file's name: the time first, so that the folder lists the batches in write order.
  std::string batch_name() const;

  RecordFiles files_;
  const std::string time_key_;
  Clock& clock_;
  Logger& log_;
  mutable std::mutex mu_;
  std::set<std::string> ids_;           // guarded by mu_
  std::set<std::string> noted_;         // guarded by mu_: noted, in ids_, not given to add() yet
  std::vector<std::string> unwritten_;  // guarded by mu_: added, in ids_, not on disk yet
};

}  // namespace zuvo::agent
