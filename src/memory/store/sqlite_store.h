// SQLiteStore: the CognitiveStore kept in one SQLite file, memory.db, in write-ahead-log mode with
// FTS5 full-text indexes over message texts and episodes.
//
// Opening creates the folder and the file (mode 0600: the memory holds what the owner said,
// tokens included; its -wal and -shm companions take the same mode), applies the connection
// PRAGMAs, creates the schema, adds the extended episode columns to older files and rebuilds the
// episode full-text index. Every statement binds its values; no SQL is built from input.
//
// Thread-safe: every operation may run at the same time as any other. The store keeps no lock or
// cache of its own; two pools of at most four connections each (every connection with the
// PRAGMAs), one for the writes and one for the reads, and SQLite serialises the writers. A read
// never waits for a connection behind writes that wait for the write lock, and in write-ahead-log
// mode not for the lock itself: it is answered while another program writes. A file another
// program keeps to itself fails a read after a 1 s busy wait (after SQLite's own retries, about
// 10 s, when it holds the log's read locks, for a write too) and a write after 5 s (Errc::kTimeout).
// After a read that failed so, or any call that found the log unreadable, every call, reads and
// writes, fails at once with the same error until a read the store tries every second gets through.
// A folder the program may not write to fails the open naming the folder.
// The write-ahead log is copied into the file (a checkpoint, which syncs the disk) by a task of the
// store's own, from open to close, never inside the commit of a caller. A delete overwrites the rows
// and every page it frees with zeros; after a delete of messages or episodes that task merges the
// full-text indexes whole (their older parts keep deleted words until then) in short steps it takes
// only while none of the store's writes runs, then copies the whole log and cuts its file to
// nothing once no reader uses it, so deleted text leaves the disk soon after; none of it holds a
// write of the store's for longer than one step, and a reader of another program delays only the
// cut. What a reader or a failure (a full disk) held up is tried again every second while the store
// is open. Copies of the file are cleared the same way before they are handed over
// (internal/deleted_bytes.h). A write of several
// statements (a row with its CJK index pieces, a batch of episode accesses) runs in one
// transaction that takes the write lock as it begins and waits its turn under the busy time-out; a
// busy database fails the write only once that wait is over (Errc::kTimeout). DeleteMessages and
// the statistics are not atomic.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "memory/store/cognitive_store.h"

namespace zuvo::memory {

class SQLiteStore final : public CognitiveStore {
 public:
  // Opens (creating when missing) the database at `path`. Errors: "create db directory: ...",
  // "open db: ...", "init db: pragma <statement>: ..." and "init db: create schema: ...".
  // `clock` gives "now" for the age cut-offs and the access and use times; both references must
  // outlive the store.
  static Result<std::unique_ptr<SQLiteStore>> open(const std::filesystem::path& path, Logger& log,
                                                   Clock& clock);
  // The same for a database that must already be there (the reports, the checks of copies): a
  // missing file, or folder, is never created ("open db: <path>: ..." with Errc::kNotFound).
  static Result<std::unique_ptr<SQLiteStore>> open_existing(const std::filesystem::path& path, Logger& log,
                                                            Clock& clock);
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // The CognitiveStore operations, as its contract describes them (cognitive_store.h).
  ZUVO_COGNITIVE_STORE_OVERRIDES

  // The session's messages, newest first (not part of the contract).
  Result<std::vector<StoredMessage>> get_messages(const Context& ctx, std::string_view session_id, int limit);

  // Copies the live database to `dest` through SQLite's online backup (a consistent snapshot while
  // writers go on). The copy is written to a temporary file beside `dest` with mode 0600 and
  // renamed over it; stale "-wal"/"-shm" files of `dest` are removed first. "backup database: ...".
  Status backup_to(const Context& ctx, const std::filesystem::path& dest);

  // Takes the kept row counts again from the tables (a file another program wrote, or one that
  // arrived from elsewhere, may carry wrong ones).
  Status retake_row_counts(const Context& ctx);

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit SQLiteStore(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<SQLiteStore>> open_file(const std::filesystem::path& path, Logger& log, Clock& clock,
                                                        bool create);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::memory
