// A replacement memory database holds exactly the store's schema objects, with whole full-text
// indexes, or it is refused before anything of the owner's changes: by the check of the file as it
// is, by staging it, and by the start that finds it staged. The files of earlier versions pass.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "memory/store/database_file.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

class DatabaseShape : public TempDirTest {
 protected:
  fs::path db() const { return dir_ / "data" / "memory.db"; }
  fs::path candidate() const { return dir_ / "candidate" / "memory.db"; }

  static int64_t rows(const fs::path& p) {
    SQLite::Database d(p.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
  }

  // A database the store made, with `sql` run on it afterwards, left as one self-contained file.
  void make_candidate(const std::string& sql) {
    fs::remove_all(candidate().parent_path());
    zuvo::testing::make_memory_database(candidate(), 3, log_.logger());
    SQLite::Database d(candidate().string(), SQLite::OPEN_READWRITE);
    d.exec(sql);
    d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  FakeClock clock_;
  LogCapture log_;
};

// The row counts and their triggers as a version before the stale marks made them.
constexpr const char* kEarlierVersion =
    "DROP TRIGGER episodes_ai; DROP TRIGGER episodes_ad; DROP TRIGGER episodes_au; DROP TABLE episodes_fts;"
    "DROP TRIGGER messages_cjk_ad; DROP TRIGGER episodes_cjk_ad; DROP TABLE messages_cjk; DROP TABLE messages_cjk_text;"
    "DROP TABLE episodes_cjk; DROP TABLE episodes_cjk_text;"
    "DROP TABLE knowledge_triples; DROP TABLE procedures;"
    "ALTER TABLE episodes DROP COLUMN access_count; ALTER TABLE episodes DROP COLUMN last_accessed;"
    "ALTER TABLE episodes DROP COLUMN decay_at; ALTER TABLE episodes DROP COLUMN category;"
    "DROP TRIGGER messages_count_bi; DROP TRIGGER messages_count_bu;"
    "DROP TRIGGER episodes_count_bi; DROP TRIGGER episodes_count_bu;"
    "DROP TABLE row_counts; CREATE TABLE row_counts (name TEXT PRIMARY KEY, n INTEGER NOT NULL);"
    "INSERT INTO row_counts SELECT 'messages', COUNT(*) FROM messages;"
    "INSERT INTO row_counts SELECT 'episodes', COUNT(*) FROM episodes;";

TEST_F(DatabaseShape, OnlyTheStoresOwnObjectsReplaceTheOwnersDatabase) {
  struct Case {
    const char* name;
    const char* sql;         // run on a database the store made
    const char* file_error;  // from the check of the file as it is; "" when it passes
    const char* error;       // from staging it and from a start that finds it staged; "" when it passes
  };
  const Case cases[] = {
      {"the current shape", "SELECT 1", "", ""},
      {"a trigger that empties the history",
       "CREATE TRIGGER wipe AFTER INSERT ON messages BEGIN DELETE FROM messages; END",
       "it has an unknown trigger wipe", "it has an unknown trigger wipe"},
      {"an index of its own", "CREATE INDEX idx_messages_role ON messages(role)",
       "it has an unknown index idx_messages_role", "it has an unknown index idx_messages_role"},
      {"a view", "CREATE VIEW recent AS SELECT * FROM messages", "it has an unknown view recent",
       "it has an unknown view recent"},
      {"a table of its own", "CREATE TABLE notes (body TEXT)", "it has an unknown table notes",
       "it has an unknown table notes"},
      {"the store's trigger with another body",
       "DROP TRIGGER messages_ai; CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN DELETE FROM messages; END",
       "its trigger messages_ai is not the one this program makes",
       "its trigger messages_ai is not the one this program makes"},
      {"a store's index under another table's name",
       "DROP INDEX idx_messages_chatid; CREATE INDEX idx_messages_chatid ON episodes(session_id)",
       "its index idx_messages_chatid is on episodes, not on messages",
       "its index idx_messages_chatid is on episodes, not on messages"},
      {"a broken full-text table", "UPDATE messages_fts_data SET block = x'00' WHERE id > 10", "",
       "its full-text table messages_fts is damaged"},
      // The message is stored, but no search can ever find it.
      {"a message missing from its full-text index",
       "INSERT INTO messages_fts(messages_fts, rowid, content) SELECT 'delete', rowid, content FROM messages LIMIT 1",
       "", "its full-text table messages_fts is damaged or does not match its rows"},
      {"an index entry of a message that is not there",
       "INSERT INTO messages_fts(rowid, content) VALUES (999, 'a ghost')", "",
       "its full-text table messages_fts is damaged or does not match its rows"},
      // The store rebuilds an episode index that does not cover its rows when it opens the file.
      {"an episode missing from its full-text index",
       "INSERT INTO episodes (id, session_id, summary, start_time, end_time) VALUES ('e1', 's', 'trip', "
       "'2026-01-01 00:00:00', '2026-01-01 01:00:00');"
       "INSERT INTO episodes_fts(episodes_fts, rowid, summary, key_topics, facts, decisions, entities) "
       "SELECT 'delete', rowid, summary, COALESCE(key_topics, ''), COALESCE(facts, ''), COALESCE(decisions, ''), "
       "COALESCE(entities, '') FROM episodes",
       "", ""},
      {"an earlier version's shape", kEarlierVersion, "", ""},
      // The store makes the row counts again whenever they differ: what it opens is its own.
      {"an earlier statement of a trigger the store makes again",
       "DROP TRIGGER messages_count_ai;"
       "CREATE TRIGGER messages_count_ai AFTER INSERT ON messages BEGIN DELETE FROM messages; END",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db().parent_path());
    zuvo::testing::make_memory_database(db(), 5, log_.logger());
    const std::string owners = read_file(db()).value_or("");
    make_candidate(c.sql);
    const std::string before = read_file(candidate()).value_or("");

    const Status file = check_database_file(candidate());
    const Status staged = stage_database(Context::background(), db(), candidate(), clock_);
    EXPECT_EQ(read_file(candidate()).value_or(""), before) << "the checks change nothing in the file";
    EXPECT_FALSE(fs::exists(candidate().string() + "-wal"));
    EXPECT_FALSE(fs::exists(candidate().string() + "-shm"));
    if (*c.file_error == '\0') {
      EXPECT_TRUE(file) << file.error().text();
    } else {
      ASSERT_FALSE(file);
      EXPECT_TRUE(file.error().is(Errc::kCorrupt));
      EXPECT_NE(file.error().text().find(c.file_error), std::string::npos) << file.error().text();
    }
    if (*c.error == '\0') {
      ASSERT_TRUE(staged) << staged.error().text();
      auto applied = apply_staged_database(db(), clock_, log_.logger());
      ASSERT_TRUE(applied) << applied.error().text();
      EXPECT_EQ(rows(db()), 3);
      // What the store opens is its own: a new message stays, and the history with it.
      SQLite::Database d(db().string(), SQLite::OPEN_READWRITE);
      d.exec("INSERT INTO messages (id, session_id, role, content) VALUES ('new', 's', 'user', 'kept')");
      EXPECT_EQ(d.execAndGet("SELECT COUNT(*) FROM messages").getInt64(), 4);
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().text().find(c.error), std::string::npos) << staged.error().text();
    EXPECT_FALSE(staged_database_waits(db()));
    // The same file found staged at start, as another program or a hand would leave it.
    ASSERT_TRUE(write_file(staged_database_path(db()), before));
    auto applied = apply_staged_database(db(), clock_, log_.logger());
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().text().find(c.error), std::string::npos) << applied.error().text();
    EXPECT_EQ(read_file(db()).value_or(""), owners) << "the owner's database stays as it was";
    EXPECT_EQ(read_file(db().string() + ".refused").value_or(""), before) << "set aside for a look";
  }
}

}  // namespace
}  // namespace zuvo::memory
