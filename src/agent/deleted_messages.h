// DeletedMessages: the stored ids of the messages the owner deleted, kept on disk so that a delete
// outlives a crash. A platform that delivers a deleted message again (it never heard that it was
// taken, because the run that took it was killed) finds its id here and the message is not taken
// a second time.
//
// One small file per delete (a message, or every question of a chat), synced before add() returns,
// in the folder of the pending messages. A delete is kept for `kKeptFor`: platforms deliver again
// only what a recent run took (Telegram keeps an update a day at most); older files are removed
// when the folder is opened. A file that cannot be read is set aside with a warning, never
// dropped. Thread-safe.
#pragma once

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

class DeletedMessages {
 public:
  static constexpr auto kKeptFor = std::chrono::hours(24 * 30);

  // Reads the deletes kept in `folder`; those older than kKeptFor go.
  DeletedMessages(std::filesystem::path folder, const Env& env);

  // Records `record_ids` as deleted: on disk (synced) before it returns, in memory even when the
  // file cannot be written (then the error is given: the delete holds for this run until a later
  // add() writes it with its own).
  Status add(std::span<const std::string> record_ids);
  bool contains(const std::string& record_id) const;

 private:
  RecordFiles files_;
  Env env_;
  mutable std::mutex mu_;
  std::set<std::string> ids_;           // guarded by mu_
  std::vector<std::string> unwritten_;  // guarded by mu_: in ids_, not on disk yet
};

}  // namespace zuvo::agent
