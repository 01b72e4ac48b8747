// PendingMessages: the inbound messages a channel has taken (and acknowledged) that are not stored
// yet, kept on disk so that a crash loses none of them.
//
// One small file per message in its own folder, written before the message joins the inbound queue
// and removed once the message is stored as the user's message or answered. A record is complete
// and in place when add() returns, so it survives a crash of the program from then on; it is synced
// to the disk (against a power cut) right after, by a task of its own, so that no sync stands
// between a message and its answer. Its removal is not synced: one that a power cut undoes hands a
// stored message over once more, it never loses one. The next start takes over what is left: each
// record is handed to the run loop again, oldest first; one that has already been handed over
// `kMaxReplays` times without being stored is set aside as an unhandled message instead, so a
// message that brings the program down cannot do so at every start. A record that cannot be read
// is moved aside with a warning, never dropped. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/message.h"
#include "base/bounded_queue.h"
#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"
#include "base/task_group.h"

namespace zuvo::agent {

class PendingMessages {
 public:
  static constexpr int kMaxReplays = 3;

  // A record a previous run left: the message (its `pending_key` set) and how often it was handed
  // over before this start.
  struct Entry {
    Message message;
    int replays = 0;
  };

  // `folder` is created (0700) at the first write.
  PendingMessages(std::filesystem::path folder, const Env& env);
  // Syncs the records still waiting for it (bounded), then stops.
  ~PendingMessages();
  PendingMessages(const PendingMessages&) = delete;
  PendingMessages& operator=(const PendingMessages&) = delete;

  // Writes the message's record and sets `message.pending_key` to it. Fails (the message is not
  // kept) when the record cannot be written: a full disk, a folder that cannot be written.
  Status add(Message& message);
  // Removes the record of `key`; an empty or unknown key is ignored.
  void settle(const std::string& key);
  // The records left by earlier runs, oldest first, each counted as handed over once more (on disk
  // before it is returned).
  std::vector<Entry> take_over();
  // How many records are on disk (diagnostics, tests).
  std::size_t count() const;

  const std::filesystem::path& folder() const { return records_.dir(); }

 private:
  // Syncs the records named on `unsynced_`, as many at a time as have come in, until it closes.
  void sync_records(const Context& ctx);

  RecordFiles records_;
  Env env_;
  mutable std::mutex mu_;  // one folder change at a time
  uint64_t added_ = 0;     // guarded by mu_
  BoundedQueue<std::string> unsynced_;  // keys written but not synced yet
  TaskGroup syncer_;                    // runs sync_records; declared last, so it stops first
};

}  // namespace zuvo::agent
