// StateFileWriter: everything a store does with its state file, written once.
//
// It owns the file's path and mode; load() reads it through the store's decoder and sets an
// unusable file aside ("<path>.corrupt-YYYYMMDD-HHMMSS"); when that file cannot be moved the
// writer is blocked and never overwrites it. After a change the store calls mark_changed(): with a
// save delay the file is written once per burst, `save_delay` after the last change (a DelayTimer),
// and with a save ceiling also during a burst that never pauses, at least that often; without one the store calls flush() itself. flush() writes a pending change at once, close()
// (also run by the destructor) stops the timer and flushes. Every write goes through a FileSystem
// as one atomic replacement; a failed write keeps the change pending for the next flush.
//
// The file's text comes from the store's snapshot callback, called with the writer's save lock
// held, never with another writer lock held: it takes the store's own lock (shared) itself.
// Lock order: save lock, then the store's lock. So a store must never call flush() or close()
// while holding its own lock; mark_changed(), blocked() and set_path() are safe under it.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/delay_timer.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/files.h"
#include "base/logger.h"

namespace zuvo {

struct StateFileOptions {
  std::filesystem::path path;  // empty: the store lives in memory only
  std::string what;            // how logs name the file, e.g. "tasks file"
  mode_t mode = 0644;
  mode_t dir_mode = 0750;       // for a missing folder, created at the first write
  Duration save_delay{0};       // above zero: one write per burst of changes, this long after the last
  Duration save_ceiling{0};     // above zero (with a save delay): a burst is written at least this often
  std::string write_failed_log{};   // warning for a failed write; default "failed to write <what>"
  std::string rename_failed_log{};  // warning for a failed rename; default "failed to rename <what>"
};

// The store's whole file as text; see the locking note above.
using StateSnapshot = std::function<std::string()>;

// Loads a state file through `fs`: a missing or blank file counts as empty; otherwise `decode`
// reads the text into the caller's temporaries. A file that cannot be read or that `decode`
// refuses is set aside and logged, never left to be overwritten by the next save.
StateFileLoad load_state_file(FileSystem& fs, const std::filesystem::path& path, std::string_view what,
                              Logger& log, Time now, const std::function<Status(std::string_view text)>& decode);

// For a store's decoder, called while load_state_file runs it: a record that cannot be read
// whole and is left out. `record` names it (its id or position). The load then logs a warning
// naming the file and the record and sets the file aside before any save could make the loss
// permanent; the records that were read load as usual. Outside a load it does nothing.
void note_unreadable_record(std::string record, std::string_view why);

// Moves an unusable file out of the way ("<path>.corrupt-YYYYMMDD-HHMMSS", never over an earlier
// copy) and logs a warning naming `what` and `why`. True when nothing stands at `path` any more;
// false when the file could not be moved (saving over it would destroy it).
bool set_aside_unparsable(FileSystem& fs, const std::filesystem::path& path, std::string_view what,
                          const Error& why, Logger& log, Time now);

// A store's count of its changes against what its file holds, so that a change can be made over
// the file as it is now: while every change reached the file (file_current()), the store reads the
// file again before it changes anything, and what the owner wrote there by hand stays. After a
// load that failed the file is never current again: the store keeps its changes in memory (an
// unusable file that stayed in place is never read as the store's). changed() under the store's
// lock held alone, snapshot_taken() in the snapshot callback under the store's lock, saved() after
// a save that succeeded, loaded() after a load that succeeded, unusable() after one that failed.
class FileChangeCount {
 public:
  void changed() { ++changes_; }
  void snapshot_taken() { snapshot_ = changes_; }
  void saved() {
    if (file_ >= 0) file_ = snapshot_.load();
  }
  void loaded() { file_ = changes_; }
  void unusable() { file_ = -1; }
  bool file_current() const { return file_ == changes_; }

 private:
  int64_t changes_ = 0;  // guarded by the store's lock
  std::atomic<int64_t> snapshot_{0};
  std::atomic<int64_t> file_{0};  // -1: the file was unusable
};

class StateFileWriter {
 public:
  StateFileWriter(StateFileOptions options, StateSnapshot snapshot, const Env& env);
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Points the writer at another file (empty: memory only) and clears the blocked state; drops a
  // pending change. Does not load.
  void set_path(std::filesystem::path path);
  std::filesystem::path path() const;

  // Reads the file (see load_state_file); an unusable file that stays in place blocks the writer.
  // `decode` runs on the caller's thread; the caller may hold its own lock.
  StateFileLoad load(const std::function<Status(std::string_view text)>& decode);
  // An unusable file could not be set aside: nothing is written until set_path().
  bool blocked() const;

  // Records a change: with a save delay the write is scheduled; without one the next flush() writes.
  // Ignored in memory-only and blocked mode, and (scheduling only) after close().
  void mark_changed();
  // Writes a pending change now and drops the scheduled write. Ok when nothing was pending or the
  // writer is memory-only or blocked; the write's error otherwise (already logged; still pending).
  Status flush();
  // Stops the timer and flushes. Later changes stay pending until the next flush(). Idempotent.
  void close();

  // Completed writes, and a bounded wait for a number of them (diagnostics, tests).
  int64_t saves_completed() const;
  bool wait_for_saves(int64_t count, std::chrono::milliseconds timeout) const;

 private:
  const StateFileOptions options_;
  const StateSnapshot snapshot_;
  Clock& clock_;
  Logger& log_;
  FileSystem& fs_;

  // Serialises snapshot and write. Lock order: save_mu_, the store's lock, then state_mu_.
  std::mutex save_mu_;
  mutable std::mutex state_mu_;
  mutable std::condition_variable state_cv_;
  std::filesystem::path path_;  // guarded by state_mu_
  bool blocked_ = false;        // guarded by state_mu_
  int64_t saves_ = 0;           // guarded by state_mu_
  // Set by mark_changed(); cleared by a write before it takes its snapshot, set again when it fails.
  std::atomic<bool> dirty_{false};
  std::unique_ptr<DelayTimer> timer_;  // only with a save delay
};

}  // namespace zuvo
