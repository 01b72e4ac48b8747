// Private to the memory area: what keeps deleted text out of the SQLite store's files.
//
// Every store connection overwrites deleted rows, and every page a delete frees, with zeros
// (secure_delete on). Two places are left, handled here:
// - A full-text index keeps a deleted row's words in its older parts (a delete only adds a marker)
//   until every part is merged into one. A delete records, in its own transaction, that the indexes
//   hold deleted words; the store's task then merges each index whole, dropping the record in the
//   merge's transaction. A record left by a stop or a crash is purged after the next open.
// - What an earlier version's deletes left (words in the indexes, pages on the free list not
//   zeroed) is cleared once, after the first open of the file by this one.
// A copy of the file (backup, bundle, staged restore) gets both before it is handed over, so no copy
// carries what was deleted before it was made. Functions over one connection; they throw SQLite's
// exceptions and leave the file as it was when they do.
#pragma once

namespace SQLite {
class Database;
}

namespace zuvo::memory::internal {

// The statement that records that the indexes hold deleted words, run inside the delete's write
// transaction (through the connection's statement cache: every delete runs it).
extern const char* const kMarkIndexPurge;

// Records a file made new, which holds nothing deleted, as cleared.
void mark_new_file_cleared(SQLite::Database& db);

// Whether the file has deleted bytes left to clear: a recorded index purge, or a file not yet
// cleared once.
bool deleted_bytes_pending(SQLite::Database& db);

// Clears what deleted_bytes_pending names, in one write transaction: merges every full-text index
// whole (its older parts' pages are zeroed as they are freed) and, the first time, zeros the pages
// on the free list. Does nothing when nothing is pending.
void clear_deleted_bytes(SQLite::Database& db);

}  // namespace zuvo::memory::internal
