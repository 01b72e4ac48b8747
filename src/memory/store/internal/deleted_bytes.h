// Private to the memory area: what keeps deleted text out of the SQLite store's files.
//
// Every store connection overwrites deleted rows, and every page a delete frees, with zeros
// (secure_delete on). Two places are left, handled here:
// - A full-text index keeps a deleted row's words in its older parts (a delete only adds a marker)
//   until the part holding them is merged with the marker's. A delete records, in its own
//   transaction, that the indexes hold deleted words; the store's task then merges each index whole,
//   and drops the record once every merge begun after the delete is done. A record left by a stop or
//   a crash is purged after the next open.
// - What an earlier version's deletes left (words in the indexes, pages on the free list not
//   zeroed, the text of deleted rows in the free space of the pages that held them) is cleared
//   once: the file is rewritten whole at its first open by this version (rewrite_file_once), and
//   its indexes are purged after it.
// The purge runs in short steps, each its own write transaction, so the store's writers wait at
// most one step for the write lock while it runs. A step's work is bounded by pages and sized by
// time: a step that held the lock past its bound makes the next ones smaller (down to one index
// page, or one term's list of rows, which an index writes whole), one well within it larger
// again. A copy of the file (backup, bundle, staged restore) gets the whole purge before it is
// handed over, so no copy carries what was deleted before it was made. Functions over one
// connection; they throw SQLite's exceptions, and a step that throws leaves the file as it was
// before that step.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace SQLite {
class Database;
}

namespace zuvo::memory::internal {

// The statement that records that the indexes hold deleted words, run inside the delete's write
// transaction (through the connection's statement cache: every delete runs it).
extern const char* const kMarkIndexPurge;

// The table a purge under way keeps the free list's pages in, as rows of zeros, between its steps
// (a file closed meanwhile has it until its next purge ends).
extern const char* const kFreePageZerosTable;

// Records a file made new, which holds nothing deleted, as cleared and rewritten.
void mark_new_file_cleared(SQLite::Database& db);

// Whether the file was never rewritten whole by this version: deletes made without zeroing may
// have left the text of deleted rows in the free space of live pages, which only a rewrite clears.
bool rewrite_pending(SQLite::Database& db);
// When rewrite_pending: records that the indexes hold deleted words (their purge comes after),
// rewrites the whole file (VACUUM, its work in a temporary file rather than memory), copies the rewritten pages from the log into the file and cuts the log (so no page of
// the old file is left in either), and only then records it as rewritten. A stop at any point
// leaves the old file or the rewritten one, never a mix, and the record missing until the end: the
// next call does it again. Gives whether the rewrite is done (false: a reader held the log, and the
// record waits for a later call). REQUIRES: no transaction open on `db`.
bool rewrite_file_once(SQLite::Database& db);

// Whether the file has deleted bytes left to clear: a recorded index purge (waiting or under way),
// or a file not yet cleared once.
bool deleted_bytes_pending(SQLite::Database& db);

// One purge of what deleted_bytes_pending names, taken a step at a time: each full-text index is
// merged whole by incremental merges of a few pages each (its older parts' pages are zeroed as they
// are freed) and, the first time, the pages on the free list are taken into rows of zeros a few
// megabytes at a time and given back. A delete that lands while the purge runs starts it again from
// its first index once it is done (its marker was not in the merges under way). Any connection may
// run any step; the steps of one purge run one after another.
class DeletedBytesPurge {
 public:
  // How long a step is meant to hold the write lock at most.
  static constexpr std::chrono::milliseconds kStepBound{20};
  // The most work a step takes, in index pages (64 pages, a quarter of a megabyte; a free-list
  // step takes as many times 64 KB).
  static constexpr int kMostWork = 64;

  explicit DeletedBytesPurge(std::chrono::steady_clock::duration step_bound = kStepBound)
      : step_bound_(step_bound) {}

  // Runs the next step in its own write transaction; false once nothing is left (the record
  // dropped), true while steps remain.
  bool step(SQLite::Database& db);
  // The work the next step takes, from 1 to kMostWork.
  int work() const { return work_; }

 private:
  enum class Stage { kBegin, kMerge, kTakeFree, kGiveBack, kEnd };
  bool merge_step(SQLite::Database& db);
  // Sizes the next steps by how long the write lock was held by this one.
  void size_by(std::chrono::steady_clock::duration held);
  std::chrono::steady_clock::duration step_bound_;
  int work_ = kMostWork;
  Stage stage_ = Stage::kBegin;
  std::size_t index_ = 0;       // the index being merged
  bool merge_started_ = false;  // its merge was begun (later steps carry it on)
  std::optional<std::size_t> merge_level_;  // the level of the index's structure that merge is on
  bool once_ = false;           // the file's first clearing: the free list too
};

// The rewrite when pending, then the whole purge at once, step after step (a copy that nobody
// else writes).
void clear_deleted_bytes(SQLite::Database& db);

}  // namespace zuvo::memory::internal
