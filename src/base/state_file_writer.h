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
// while holding its own lock; mark_changed(), blocked(), set_path() and reread_for_change() are
// safe under it.
//
// A store's change is made over the file as it is now: the writer counts the store's changes
// against what reached the file, and while every change did, reread_for_change() hands the store
// the file again before it changes anything (a missing file holds nothing). So what the owner
// changed or deleted there by hand stays so, and nothing is written back from memory.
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

  // Before a change: when every change the store made reached the file (none pending or failed,
  // and the last load read the whole file), reads the file as it is now; `decode` reads its text
  // into the caller's temporaries (not called for a missing or blank file, which holds nothing),
  // then `take` puts them in the store's place. Otherwise the store's memory stands and neither is
  // called. An error (nothing taken; the caller changes nothing, the file is left as it is) when
  // the file cannot be read, `decode` refuses it, or leaves a record out (note_unreadable_record).
  // Call with the store's lock held alone, then make the change and mark_changed().
  Status reread_for_change(const std::function<Status(std::string_view text)>& decode,
                           const std::function<void()>& take);

  // Records a change, whose save is then due: with a save delay the write is scheduled; without one
  // the next flush() writes. Call after the change, under the store's lock. Not written in
  // memory-only and blocked mode, and (scheduling only) after close().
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
  // The store's changes, counted by mark_changed(), and how many of them the file holds: the count
  // at the last load that read the whole file, or before the snapshot of the last write (a change
  // made while a write runs may miss it). -1: the file is not the store's (unusable, another path).
  std::atomic<int64_t> changes_{0};
  std::atomic<int64_t> file_holds_{0};
  std::unique_ptr<DelayTimer> timer_;  // only with a save delay
};

}  // namespace zuvo
