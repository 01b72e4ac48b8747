#include "memory/store/internal/deleted_bytes.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zuvo::memory::internal {
namespace {

// The key-value records: deleted words wait in the indexes; the file was cleared whole once (what
// an earlier version's deletes left: words in the indexes, pages on the free list).
constexpr const char* kPurgeKey = "index_purge_pending";
constexpr const char* kClearedKey = "deleted_bytes_cleared";

// Every full-text index of the store (the CJK sidecars may be missing where they could not be built).
constexpr std::array<const char*, 4> kIndexes = {"messages_fts", "episodes_fts", "messages_cjk", "episodes_cjk"};

// The free list is taken up by rows of zeros of at most this size each, then given back.
constexpr int64_t kZeroRowBytes = int64_t{16} << 20;
constexpr const char* kZeroTable = "zuvo_free_page_zeros";

bool has_record(SQLite::Database& db, const char* key) {
  SQLite::Statement q(db, "SELECT 1 FROM kv WHERE key = ?");
  q.bind(1, key);
  return q.executeStep();
}

// The purge record stays once made: its value says whether a purge is pending ('1'), so a delete
// writes nothing more when one already is, and never makes the row anew.
bool purge_pending(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT 1 FROM kv WHERE key = ? AND value = '1'");
  q.bind(1, kPurgeKey);
  return q.executeStep();
}

void set_record(SQLite::Database& db, const char* key) {
  SQLite::Statement q(db, "INSERT INTO kv (key, value) VALUES (?, '1') ON CONFLICT(key) DO NOTHING");
  q.bind(1, key);
  q.exec();
}

void end_purge(SQLite::Database& db) {
  SQLite::Statement q(db, "UPDATE kv SET value = '0' WHERE key = ?");
  q.bind(1, kPurgeKey);
  q.exec();
}

int64_t pragma_value(SQLite::Database& db, const char* pragma) {
  SQLite::Statement q(db, pragma);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Takes every free page into rows of zeros (a zero blob is written page by page, never held in
// memory), then drops them: the pages go back to the free list as zeros. REQUIRES: inside a write
// transaction, so the table never outlives it.
void zero_free_list(SQLite::Database& db) {
  const int64_t page_size = pragma_value(db, "PRAGMA page_size");
  if (pragma_value(db, "PRAGMA freelist_count") == 0) return;
  db.exec(fmt::format("CREATE TABLE {} (zeros BLOB)", kZeroTable));
  SQLite::Statement fill(db, fmt::format("INSERT INTO {} VALUES (zeroblob(?))", kZeroTable));
  for (int64_t free = pragma_value(db, "PRAGMA freelist_count"); free > 0;
       free = pragma_value(db, "PRAGMA freelist_count")) {
    fill.bind(1, std::min(free * page_size, kZeroRowBytes));
    fill.exec();
    fill.reset();
  }
  db.exec(fmt::format("DROP TABLE {}", kZeroTable));
}

}  // namespace

const char* const kMarkIndexPurge =
    "INSERT INTO kv (key, value) VALUES ('index_purge_pending', '1') "
    "ON CONFLICT(key) DO UPDATE SET value = '1' WHERE value <> '1'";

void mark_new_file_cleared(SQLite::Database& db) { set_record(db, kClearedKey); }

bool deleted_bytes_pending(SQLite::Database& db) {
  return purge_pending(db) || !has_record(db, kClearedKey);
}

void clear_deleted_bytes(SQLite::Database& db) {
  // Pages freed from here on are zeroed as they go, whatever this connection was opened with.
  db.exec("PRAGMA secure_delete = ON");
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (!deleted_bytes_pending(db)) return;
  const bool once = !has_record(db, kClearedKey);
  for (const char* index : kIndexes) {
    if (db.tableExists(index)) db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('optimize')", index));
  }
  end_purge(db);
  if (once) {
    zero_free_list(db);
    set_record(db, kClearedKey);
  }
  tx.commit();
}

}  // namespace zuvo::memory::internal
