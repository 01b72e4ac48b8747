// A memory database of a chosen size for tests of copies, backups and restores: `messages` rows
// of about 1 KiB each, written through the real store, then made one self-contained file.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "memory/deletes_under_way.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"

namespace zuvo::testing {

inline void make_memory_database(const std::filesystem::path& path, int messages, Logger& log) {
  auto store = memory::SQLiteStore::open(path, log, zuvo::real_clock());
  ASSERT_TRUE(store) << store.error().text();
  for (int i = 0; i < messages; ++i) {
    memory::StoredMessage m;
    m.id = "m" + std::to_string(i);
    m.session_id = "s";
    m.role = "user";
    m.content = "message " + std::to_string(i) + " " + std::string(1000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE((*store)->save_message(Context::background(), m));
  }
  store->reset();
  // Whichever of the store's connections closed last may have left the write-ahead log beside the
  // file; the last read-write connection to close copies it in and removes it.
  SQLite::Database(path.string(), SQLite::OPEN_READWRITE).exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A database as a run that ended without a checkpoint leaves it: `in_file` messages in the file
// (make_memory_database) and `in_log` more only in its write-ahead log beside it.
inline void make_memory_database_with_log(const std::filesystem::path& path, int in_file, int in_log, Logger& log) {
  make_memory_database(path, in_file, log);
  SQLite::Database d(path.string(), SQLite::OPEN_READWRITE);
  int was = 0;
  ASSERT_EQ(sqlite3_db_config(d.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &was), SQLITE_OK);
  d.exec("PRAGMA wal_autocheckpoint = 0");
  for (int i = 0; i < in_log; ++i)
    d.exec("INSERT INTO messages (id, session_id, role, content) VALUES ('w" + std::to_string(i) + "', 's', 'user', 'late')");
}

// Overwrites the first page of `table` in the self-contained database at `path` with bytes that
// are no page: the file still opens and its schema reads, but the first read of that table's rows
// fails as "database disk image is malformed".
inline void damage_table(const std::filesystem::path& path, const std::string& table) {
  int64_t page = 0;
  int64_t page_size = 0;
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, table);
    ASSERT_TRUE(q.executeStep()) << "no table " << table;
    page = q.getColumn(0).getInt64();
    page_size = db.execAndGet("PRAGMA page_size").getInt64();
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open()) << path;
  file.seekp((page - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(page_size), '\x7f');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good());
}

// A memory database at `path` holding "m-gone" ("the heron plan") and "m-kept" ("the kept plan"),
// whose "m-gone" the owner deletes while its first copy is made (that copy's snapshot began before
// the delete, so it holds the row), as the console's delete does, counted as under way in the data
// folder the database lies in. The store stays open, and copies are counted, while this lives.
class DeleteDuringFirstCopy {
 public:
  DeleteDuringFirstCopy(const std::filesystem::path& path, Logger& log) {
    auto opened = memory::SQLiteStore::open(path, log, zuvo::real_clock());
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return;
    store_ = std::move(*opened);
    for (const auto& [id, text] : {std::pair{"m-gone", "the heron plan"}, std::pair{"m-kept", "the kept plan"}}) {
      memory::StoredMessage m;
      m.id = id;
      m.session_id = "s";
      m.role = "user";
      m.content = text;
      EXPECT_TRUE(store_->save_message(Context::background(), m));
    }
    memory::set_database_step_hook([this, data_dir = path.parent_path()](std::string_view step) {
      if (step != "copied" || copies_++ > 0) return;
      const memory::DeleteUnderWay deleting(data_dir);
      EXPECT_TRUE(store_->delete_message(Context::background(), "m-gone"));
    });
  }
  ~DeleteDuringFirstCopy() { memory::set_database_step_hook({}); }
  DeleteDuringFirstCopy(const DeleteDuringFirstCopy&) = delete;
  DeleteDuringFirstCopy& operator=(const DeleteDuringFirstCopy&) = delete;

  int copies() const { return copies_; }

 private:
  std::unique_ptr<memory::SQLiteStore> store_;
  int copies_ = 0;
};

}  // namespace zuvo::testing
