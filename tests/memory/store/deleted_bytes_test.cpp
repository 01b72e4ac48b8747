// The purge of deleted bytes, step by step: every step is a short write transaction of its own,
// other connections write between the steps, and what was deleted is gone from the file at the end.
#include "memory/store/internal/deleted_bytes.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::memory::internal {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences_in_file(const fs::path& file, std::string_view needle) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t n = 0;
  for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++n;
  return n;
}

std::string record(SQLite::Database& db, const char* key) {
  SQLite::Statement q(db, "SELECT value FROM kv WHERE key = ?");
  q.bind(1, key);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// The pages the connection's last commit left in its write-ahead log.
int on_commit(void* pages, sqlite3*, const char*, int n) {
  *static_cast<int*>(pages) = n;
  return SQLITE_OK;
}

class DeletedBytesPurgeTest : public zuvo::testing::TempDirTest {
 protected:
  // A store whose indexes are several megabytes, rows of chat "gone" among the others, with those
  // rows deleted as `secure_delete` says and the purge recorded (an earlier version's file, when
  // not `cleared_once`, has its free list to clear too).
  void make_file(const char* secure_delete, bool cleared_once) {
    {
      auto store = SQLiteStore::open(path(), logs_.logger(), clock_);
      ASSERT_TRUE(store) << store.error().text();
    }
    SQLite::Database db(path().string(), SQLite::OPEN_READWRITE);
    db.exec("BEGIN");
    SQLite::Statement insert(db, "INSERT INTO messages (id, session_id, role, content, chat_id, created_at) "
                                 "VALUES (?, 's', 'user', ?, ?, '2026-01-01 00:00:00')");
    for (int i = 0; i < 6000; ++i) {
      const bool gone = i % 50 == 25;
      std::string text;
      for (int w = 0; w < 40; ++w) text += fmt::format("{}{}x{} ", gone ? "zqgone" : "kept", i, w);
      insert.bind(1, fmt::format("m{}", i));
      insert.bind(2, text);
      insert.bind(3, gone ? "gone" : "kept");
      insert.exec();
      insert.reset();
    }
    db.exec("COMMIT");
    db.exec(fmt::format("PRAGMA secure_delete = {}", secure_delete));
    db.exec("DELETE FROM messages WHERE chat_id = 'gone'");
    db.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('index_purge_pending', '1')");
    if (!cleared_once) db.exec("DELETE FROM kv WHERE key = 'deleted_bytes_cleared'");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::path path() const { return dir_ / "memory.db"; }

  zuvo::testing::LogCapture logs_;
  FakeClock clock_;
};

TEST_F(DeletedBytesPurgeTest, EachStepIsAShortWriteAndAnotherWriterGoesBetween) {
  struct Case {
    const char* name;
    const char* secure_delete;
    bool cleared_once;
  };
  const Case cases[] = {
      {"a delete's words in the indexes", "ON", true},
      {"an earlier version's deletes, its free list not zeroed", "FAST", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_file(c.secure_delete, c.cleared_once);
    ASSERT_GT(occurrences_in_file(path(), "zqgone"), 0u) << "the fixture leaves the deleted bytes";

    SQLite::Database db(path().string(), SQLite::OPEN_READWRITE);
    int pages = 0;
    sqlite3_wal_hook(db.getHandle(), on_commit, &pages);
    SQLite::Database other(path().string(), SQLite::OPEN_READWRITE);  // no busy wait: never waits
    SQLite::Statement write(other, "INSERT INTO messages (id, session_id, role, content, created_at) "
                                   "VALUES (?, 's', 'user', ?, '2026-01-02 00:00:00')");
    int written = 0;
    ASSERT_TRUE(deleted_bytes_pending(db));

    DeletedBytesPurge purge;
    int steps = 0;
    int most = 0;
    int all = 0;
    for (bool more = true; more && steps < 1000; ++steps) {
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      pages = 0;
      more = purge.step(db);
      most = std::max(most, pages);
      all += pages;
      // The write lock is free between two steps. Messages keep coming meanwhile: the purge ends
      // once what the index held when it began is merged, whatever comes after.
      for (int i = 0; i < 10; ++i, ++written) {
        write.bind(1, fmt::format("between{}", written));
        write.bind(2, fmt::format("a message written between two steps, number {}", written));
        write.exec();
        write.reset();
      }
    }
    EXPECT_FALSE(deleted_bytes_pending(db));
    EXPECT_EQ(record(db, "index_purge_pending"), "0");
    EXPECT_GT(steps, 5);
    EXPECT_LE(most, 400) << "pages one step wrote";
    EXPECT_GT(all, 3 * most) << "the purge as a whole wrote several steps' worth";
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(occurrences_in_file(path(), "zqgone"), 0u);
    EXPECT_GT(occurrences_in_file(path(), "kept"), 0u);
    SQLite::Statement found(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kept126x3'");
    ASSERT_TRUE(found.executeStep());
    EXPECT_EQ(found.getColumn(0).getInt(), 1) << "the kept rows are still found";
  }
}

// A step that holds the write lock past its bound makes the next ones smaller: with a bound every
// step passes, the merges go on a page at a time (each step writing a small part of what a step of
// the most work writes) and still purge the deleted words whole.
TEST_F(DeletedBytesPurgeTest, AStepPastItsBoundMakesTheNextStepsSmaller) {
  // The most pages a step wrote, of the steps begun with `work` (any, when 0).
  const auto purge_whole = [&](DeletedBytesPurge& purge, int work) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_file("ON", true);
    SQLite::Database db(path().string(), SQLite::OPEN_READWRITE);
    int pages = 0;
    sqlite3_wal_hook(db.getHandle(), on_commit, &pages);
    int most = 0;
    int steps = 0;
    for (bool more = true; more && steps < 5000; ++steps) {
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      pages = 0;
      const int before = purge.work();
      more = purge.step(db);
      if (work == 0 || before == work) most = std::max(most, pages);
    }
    EXPECT_FALSE(deleted_bytes_pending(db));
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(occurrences_in_file(path(), "zqgone"), 0u);
    return most;
  };
  DeletedBytesPurge unbounded(std::chrono::hours(1));
  const int most = purge_whole(unbounded, 0);
  EXPECT_EQ(unbounded.work(), DeletedBytesPurge::kMostWork);

  DeletedBytesPurge overrun(std::chrono::steady_clock::duration::zero());
  const int smallest = purge_whole(overrun, 1);
  EXPECT_EQ(overrun.work(), 1);
  EXPECT_GT(smallest, 0);
  // A merge step also rewrites the first page of each part it merges: what it does besides.
  EXPECT_LT(smallest * 3, most) << "pages a step of the least work wrote, beside one of the most";
}

// A delete that lands while a purge runs was not reached by the merges under way: the purge goes
// round again before it drops the record.
TEST_F(DeletedBytesPurgeTest, ADeleteDuringThePurgeIsPurgedBeforeTheRecordGoes) {
  make_file("ON", true);
  SQLite::Database db(path().string(), SQLite::OPEN_READWRITE);
  DeletedBytesPurge purge;
  ASSERT_TRUE(purge.step(db));
  ASSERT_TRUE(purge.step(db));
  EXPECT_EQ(record(db, "index_purge_pending"), "2");
  SQLite::Database other(path().string(), SQLite::OPEN_READWRITE);
  other.exec("PRAGMA secure_delete = ON");
  other.exec("BEGIN IMMEDIATE");
  other.exec("DELETE FROM messages WHERE id = 'm777'");
  other.exec(kMarkIndexPurge);
  other.exec("COMMIT");
  while (purge.step(db)) {
  }
  EXPECT_EQ(record(db, "index_purge_pending"), "0");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(occurrences_in_file(path(), "kept777x"), 0u);
  EXPECT_GT(occurrences_in_file(path(), "kept778x"), 0u);
}

}  // namespace
}  // namespace zuvo::memory::internal
