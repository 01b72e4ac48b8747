#include "memory/store/internal/deleted_bytes.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace zuvo::memory::internal {
namespace {

// The key-value records: deleted words wait in the indexes; the file was cleared whole once (what
// an earlier version's deletes left: words in the indexes, pages on the free list); the file was
// rewritten whole once (the free space inside live pages).
constexpr const char* kPurgeKey = "index_purge_pending";
constexpr const char* kClearedKey = "deleted_bytes_cleared";
constexpr const char* kRewrittenKey = "file_rewritten";

// Every full-text index of the store (the CJK sidecars may be missing where they could not be built).
constexpr std::array<const char*, 4> kIndexes = {"messages_fts", "episodes_fts", "messages_cjk", "episodes_cjk"};

// The free list is taken up by rows of zeros, of this size for each unit of a step's work (a step
// of the most work takes 4 MB), then given back a row at a time.
constexpr int64_t kZeroBytesPerWork = int64_t{64} << 10;

// FTS5's own setting for the merges its writers do (the store never sets another).
constexpr int kAutoMerge = 4;

// Where an index's merges under way are: the levels whose merge has inputs left, read from the
// index's structure record (row 10 of its data table: a cookie, the number of levels and of
// segments, the write counter, then per level the inputs of its merge under way, its segments and
// theirs). Not read when the record is of a form not read here (the caller then merges until a
// merge finds nothing to do).
struct MergeLevels {
  bool read = false;
  std::vector<std::size_t> levels;  // lowest first
};

bool read_varint(const unsigned char*& at, const unsigned char* end, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (at == end) return false;
    const unsigned char b = *at++;
    if (i == 8) {
      out = (out << 8) | b;
      return true;
    }
    out = (out << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return true;
  }
  return true;
}

MergeLevels merges_under_way(SQLite::Database& db, const char* index) {
  SQLite::Statement q(db, fmt::format("SELECT block FROM {}_data WHERE id = 10", index));
  if (!q.executeStep()) return {};
  const auto* at = static_cast<const unsigned char*>(q.getColumn(0).getBlob());
  const auto* end = at + q.getColumn(0).getBytes();
  if (end - at < 4 || (end - at >= 8 && at[4] == 0xff && at[5] == 0 && at[6] == 0)) return {};  // a later form
  at += 4;
  uint64_t levels = 0;
  uint64_t unused = 0;
  if (!read_varint(at, end, levels) || !read_varint(at, end, unused) || !read_varint(at, end, unused)) return {};
  MergeLevels out;
  for (uint64_t level = 0; level < levels; ++level) {
    uint64_t merging = 0;
    uint64_t segments = 0;
    if (!read_varint(at, end, merging) || !read_varint(at, end, segments)) return {};
    if (merging > 0) out.levels.push_back(static_cast<std::size_t>(level));
    for (uint64_t i = 0; i < segments * 3; ++i) {
      if (!read_varint(at, end, unused)) return {};
    }
  }
  out.read = at == end;
  return out;
}

bool has_record(SQLite::Database& db, const char* key) {
  SQLite::Statement q(db, "SELECT 1 FROM kv WHERE key = ?");
  q.bind(1, key);
  return q.executeStep();
}

// The purge record stays once made: its value says whether a purge is waiting ('1'), under way
// ('2': the merges that reach every marker made before it began) or not needed ('0'). A delete sets
// '1' whatever it was, so a purge under way does not drop it for a delete it did not reach.
bool purge_pending(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT 1 FROM kv WHERE key = ? AND value IN ('1', '2')");
  q.bind(1, kPurgeKey);
  return q.executeStep();
}

void set_record(SQLite::Database& db, const char* key) {
  SQLite::Statement q(db, "INSERT INTO kv (key, value) VALUES (?, '1') ON CONFLICT(key) DO NOTHING");
  q.bind(1, key);
  q.exec();
}

void begin_purge(SQLite::Database& db) {
  SQLite::Statement q(db, "UPDATE kv SET value = '2' WHERE key = ? AND value = '1'");
  q.bind(1, kPurgeKey);
  q.exec();
}

// Drops the record unless a delete set it again meanwhile; true when dropped (or never made).
bool end_purge(SQLite::Database& db) {
  SQLite::Statement q(db, "UPDATE kv SET value = '0' WHERE key = ? AND value = '2'");
  q.bind(1, kPurgeKey);
  q.exec();
  SQLite::Statement left(db, "SELECT 1 FROM kv WHERE key = ? AND value = '1'");
  left.bind(1, kPurgeKey);
  return !left.executeStep();
}

int64_t integer_of(SQLite::Database& db, const char* pragma) {
  SQLite::Statement q(db, pragma);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Takes up to `most` bytes of the free list into a row of zeros (a zero blob is written page by
// page, never held in memory); true while free pages were left.
bool take_free_pages(SQLite::Database& db, int64_t most) {
  db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (zeros BLOB)", kFreePageZerosTable));
  const int64_t free = integer_of(db, "PRAGMA freelist_count");
  if (free == 0) return false;
  SQLite::Statement fill(db, fmt::format("INSERT INTO {} VALUES (zeroblob(?))", kFreePageZerosTable));
  fill.bind(1, std::min(free * integer_of(db, "PRAGMA page_size"), most));
  fill.exec();
  return true;
}

// Gives one row of zeros back to the free list (its pages go back as zeros), the table once it is
// empty; true while rows were left.
bool give_back_zeros(SQLite::Database& db) {
  if (!db.tableExists(kFreePageZerosTable)) return false;
  if (integer_of(db, fmt::format("SELECT EXISTS (SELECT 1 FROM {})", kFreePageZerosTable).c_str()) == 0) {
    db.exec(fmt::format("DROP TABLE {}", kFreePageZerosTable));
    return false;
  }
  db.exec(fmt::format("DELETE FROM {0} WHERE rowid = (SELECT max(rowid) FROM {0})", kFreePageZerosTable));
  return true;
}

}  // namespace

const char* const kFreePageZerosTable = "zuvo_free_page_zeros";

const char* const kMarkIndexPurge =
    "INSERT INTO kv (key, value) VALUES ('index_purge_pending', '1') "
    "ON CONFLICT(key) DO UPDATE SET value = '1' WHERE value <> '1'";

void mark_new_file_cleared(SQLite::Database& db) {
  set_record(db, kClearedKey);
  set_record(db, kRewrittenKey);
}

bool rewrite_pending(SQLite::Database& db) { return !has_record(db, kRewrittenKey); }

bool rewrite_file_once(SQLite::Database& db) {
  if (!rewrite_pending(db)) return true;
  db.exec("PRAGMA secure_delete = ON");
  // The indexes may hold the deleted rows' words too, whatever their record says: purged after it.
  db.exec(kMarkIndexPurge);
  // The rewritten file is built in a temporary file, not in memory (it is as large as the file);
  // it holds only live rows, and SQLite removes it when done.
  const int64_t temp_store = integer_of(db, "PRAGMA temp_store");
  db.exec("PRAGMA temp_store = FILE");
  try {
    db.exec("VACUUM");
  } catch (...) {
    db.exec(fmt::format("PRAGMA temp_store = {}", temp_store));
    throw;
  }
  db.exec(fmt::format("PRAGMA temp_store = {}", temp_store));
  // In write-ahead-log mode the rewritten pages are in the log until copied: the old pages stay in
  // the file until then. Not marked until they are (a reader that holds the log delays it).
  const auto log_cut = [&] {
    SQLite::Statement q(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return !q.executeStep() || q.getColumn(0).getInt() == 0;
  };
  if (!log_cut()) return false;
  set_record(db, kRewrittenKey);
  (void)log_cut();
  return true;
}

bool deleted_bytes_pending(SQLite::Database& db) {
  return purge_pending(db) || !has_record(db, kClearedKey);
}

// One incremental merge of the current index, of as many pages as the step's work: its first
// begins a merge of every part it has (a negative page count), the next carry that merge on; a
// merge that changed fewer than two rows found nothing left to merge, and the next index is taken.
// False once every index is merged. While an index is merged so, the merges its writers would do
// after their inserts are off: they would carry the large merge under way on, a few hundred pages
// inside an ordinary write (new parts are still merged once a level holds 16 of them, cheaply:
// they are small).
bool DeletedBytesPurge::merge_step(SQLite::Database& db) {
  for (; index_ < kIndexes.size(); ++index_, merge_started_ = false) {
    const char* index = kIndexes[index_];
    if (!db.tableExists(index)) continue;
    if (!merge_started_) db.exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('automerge', 0)", index));
    const int before = db.getTotalChanges();
    db.exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('merge', {1})", index,
                        merge_started_ ? work_ : -work_));
    bool merged = db.getTotalChanges() - before >= 2;
    // The merge begun here takes in every part the index had; parts written since are the writers'
    // and hold no deleted words: once that merge is done, so is the index (writing on, they would
    // keep later merges going).
    const MergeLevels now = merges_under_way(db, index);
    if (!merge_started_) {
      merge_level_.reset();
      if (!now.levels.empty()) merge_level_ = now.levels.back();
    }
    if (now.read && (!merge_level_ || std::ranges::find(now.levels, *merge_level_) == now.levels.end())) merged = false;
    if (merged) {
      merge_started_ = true;
      return true;
    }
    db.exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('automerge', {1})", index, kAutoMerge));
  }
  return false;
}

bool DeletedBytesPurge::step(SQLite::Database& db) {
  // Pages freed from here on are zeroed as they go, whatever this connection was opened with.
  db.exec("PRAGMA secure_delete = ON");
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  const auto began = std::chrono::steady_clock::now();
  bool more = true;
  switch (stage_) {
    case Stage::kBegin:
      if (!deleted_bytes_pending(db)) return false;
      once_ = !has_record(db, kClearedKey);
      begin_purge(db);
      index_ = 0;
      merge_started_ = false;
      stage_ = Stage::kMerge;
      break;
    case Stage::kMerge:
      if (!merge_step(db)) stage_ = once_ ? Stage::kTakeFree : Stage::kEnd;
      break;
    case Stage::kTakeFree:
      if (!take_free_pages(db, work_ * kZeroBytesPerWork)) stage_ = Stage::kGiveBack;
      break;
    case Stage::kGiveBack:
      if (!give_back_zeros(db)) stage_ = Stage::kEnd;
      break;
    case Stage::kEnd:
      if (once_) set_record(db, kClearedKey);
      once_ = false;
      more = !end_purge(db);   // a delete landed meanwhile: its marker needs merges of its own
      stage_ = Stage::kBegin;
      break;
  }
  tx.commit();
  size_by(std::chrono::steady_clock::now() - began);
  return more;
}

// Halved while a step runs past its bound (the work a step does is about in proportion to it),
// doubled back while one takes under a quarter of it.
void DeletedBytesPurge::size_by(std::chrono::steady_clock::duration held) {
  if (held > step_bound_) {
    work_ = std::max(1, work_ / 2);
  } else if (held * 4 < step_bound_) {
    work_ = std::min(kMostWork, work_ * 2);
  }
}

void clear_deleted_bytes(SQLite::Database& db) {
  (void)rewrite_file_once(db);
  DeletedBytesPurge purge;
  while (purge.step(db)) {
  }
}

}  // namespace zuvo::memory::internal
