// Applying a staged database and putting the kept one back, killed at each step: the next start
// ends with the owner's rows, the ones still in its write-ahead log included, or with the staged
// database; never with fewer.
#include "memory/store/database_file.h"

#include <SQLiteCpp/Database.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::StepHook;
using zuvo::testing::TempDirTest;

class DatabaseFile : public TempDirTest {
 protected:
  fs::path db() const { return dir_ / "data" / "memory.db"; }
  static fs::path with(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
  }

  // The owner's database: 14 rows in the file and 6 more only in its write-ahead log, as a run that
  // ended without a checkpoint leaves it. Made once, then copied with its log for each run.
  void make_owners_database() {
    const fs::path made = dir_ / "owner" / "memory.db";
    if (!fs::exists(made)) zuvo::testing::make_memory_database_with_log(made, 14, 6, log_.logger());
    fs::create_directories(db().parent_path());
    for (const char* suffix : {"", "-wal"})
      fs::copy_file(with(made, suffix), with(db(), suffix), fs::copy_options::overwrite_existing);
  }
  // A backup's database of 7 messages, made once.
  fs::path backup_database() {
    const fs::path made = dir_ / "backup" / "memory.db";
    if (!fs::exists(made)) zuvo::testing::make_memory_database(made, 7, log_.logger());
    return made;
  }

  static int64_t rows(const fs::path& p) {
    SQLite::Database d(p.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
  }

  void clean() {
    for (const char* suffix : {"", "-wal", "-shm", ".staged", ".replaced", ".replaced-wal", ".applying", ".refused",
                               ".refused-wal", ".staged.refused"})
      fs::remove_all(with(db(), suffix));
  }

  FakeClock clock_;
  LogCapture log_;
};

// Every step of an apply killed, and then every step of the next start's repair killed again: the
// start after that ends with the staged database or with all the owner's rows (those only in its
// log included), each time saying what it repaired, and nothing of the apply left beside it.
TEST_F(DatabaseFile, AKillAtEachStepOfAnApplyOrAPutBackLosesNoRowOfTheKeptDatabase) {
  struct Case {
    const char* name;
    bool staged_opens;
    int64_t rows_after;  // after the next start
  };
  const Case cases[] = {
      {"a staged database that opens", true, 7},
      {"a staged database that does not open: the kept one goes back", false, 20},
  };
  auto start = [&](const StepHook& hook) {
    set_database_step_hook(hook);
    (void)apply_staged_database(db(), clock_);
    return 0;
  };
  for (const Case& c : cases) {
    bool killed = true;
    for (int step = 1; killed && step < 50; ++step) {
      bool repair_killed = true;
      for (int repair_step = 0; repair_killed && repair_step < 50; ++repair_step) {
        SCOPED_TRACE(::testing::Message() << c.name << ", killed at step " << step << ", its repair at step "
                                          << repair_step);
        clean();
        log_.clear();
        make_owners_database();
        ASSERT_TRUE(fs::exists(with(db(), "-wal")));
        if (c.staged_opens) {
          ASSERT_TRUE(stage_database(Context::background(), db(), backup_database(), clock_));
        } else {
          ASSERT_TRUE(write_file(staged_database_path(db()), "not a database"));
        }
        killed = zuvo::testing::killed_at_step(step, start);
        repair_killed = killed && (repair_step == 0 || zuvo::testing::killed_at_step(repair_step, start));
        // The next start.
        auto applied = apply_staged_database(db(), clock_, log_.logger());
        if (c.staged_opens) {
          EXPECT_TRUE(applied) << applied.error().text();
        }
        EXPECT_EQ(rows(db()), c.rows_after);
        for (const char* left : {".staged", ".replaced", ".replaced-wal", ".applying"})
          EXPECT_FALSE(fs::exists(with(db(), left))) << left;
        if (killed && repair_step == 0 && c.staged_opens) {
          // Killed before it moved anything, the start applies anew; else it names its repair. (A
          // staged file that is no database is refused before anything of the owner's moves: it
          // leaves nothing to repair.)
          EXPECT_TRUE(log_.has("interrupted") || log_.has("finished apply") || log_.has("moved ahead"))
              << ::testing::PrintToString(log_.lines());
        }
        if (repair_step == 0 && !killed) break;
      }
    }
    EXPECT_FALSE(killed) << "the apply ends within the steps tried";
  }
}

// A kill between the two removals that end an apply, in a version that dropped the kept file before
// its log: the log left alone belongs to no file; the applied database stays and opens.
TEST_F(DatabaseFile, TheKeptLogThatOutlivedItsFileIsNotReplayedIntoTheAppliedDatabase) {
  make_owners_database();
  ASSERT_TRUE(stage_database(Context::background(), db(), backup_database(), clock_));
  const fs::path kept = replaced_database_path(db());
  ASSERT_EQ(::link(staged_database_path(db()).c_str(), applying_database_path(db()).c_str()), 0);
  fs::rename(with(db(), "-wal"), with(kept, "-wal"));
  fs::rename(db(), kept);
  fs::rename(staged_database_path(db()), db());
  fs::remove(kept);

  auto applied = apply_staged_database(db(), clock_, log_.logger());
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(rows(db()), 7);
  EXPECT_TRUE(check_memory_database(db(), clock_));
  for (const char* left : {"-wal", ".replaced-wal", ".applying", ".refused"})
    EXPECT_FALSE(fs::exists(with(db(), left))) << left;
  EXPECT_TRUE(log_.has("log of the memory database a finished apply replaced removed"));
}

// Only this program's memory database replaces the owner's: another program's SQLite file (or one
// of the memory tables with columns missing) is refused as it is, never given the memory tables,
// whether it comes to be staged or is found staged at start. A file of an earlier version, before
// the knowledge and procedure tables and the later episode columns, is one.
TEST_F(DatabaseFile, OnlyAMemoryDatabaseReplacesTheOwnersOne) {
  struct Case {
    const char* name;
    const char* sql;  // run on a new SQLite file
    const char* error;
  };
  const Case cases[] = {
      {"another program's file", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)", "no table messages"},
      {"an empty database", "", "no table messages"},
      {"a messages view", "CREATE TABLE t (id); CREATE VIEW messages AS SELECT * FROM t", "no table messages"},
      {"memory tables with a column missing",
       "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT, content TEXT);"
       "CREATE TABLE episodes (id TEXT); CREATE TABLE kv (key TEXT, value TEXT)",
       "table messages has no column role"},
      {"a knowledge table of another shape",
       "CREATE TABLE messages (id, session_id, role, content, source, chat_id, user_id, created_at, metadata);"
       "CREATE TABLE episodes (id, session_id, summary, key_topics, emotion, importance, msg_count, start_time,"
       " end_time, created_at);"
       "CREATE TABLE kv (key, value); CREATE TABLE knowledge_triples (id, fact)",
       "table knowledge_triples has no column subject"},
      {"an earlier version's memory database",
       "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL,"
       " source TEXT NOT NULL DEFAULT '', chat_id TEXT DEFAULT '', user_id TEXT DEFAULT '',"
       " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, metadata TEXT DEFAULT '');"
       "CREATE TABLE episodes (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, summary TEXT NOT NULL,"
       " key_topics TEXT DEFAULT '', emotion TEXT DEFAULT '', importance REAL DEFAULT 0.5, msg_count INTEGER DEFAULT 0,"
       " start_time DATETIME NOT NULL, end_time DATETIME NOT NULL, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);"
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO messages (id, session_id, role, content) VALUES ('old', 's', 'user', 'kept')",
       ""},
  };
  const fs::path file = dir_ / "candidate" / "memory.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    make_owners_database();
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    {
      SQLite::Database d(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      d.exec(c.sql);
    }
    const std::string before = read_file(file).value_or("");
    const Status staged = stage_database(Context::background(), db(), file, clock_);
    // The same file found staged at start, as another program or a hand would leave it.
    ASSERT_TRUE(write_file(staged_database_path(db()), before));
    auto applied = apply_staged_database(db(), clock_, log_.logger());
    if (*c.error == '\0') {
      EXPECT_TRUE(staged) << staged.error().text();
      ASSERT_TRUE(applied) << applied.error().text();
      EXPECT_EQ(rows(db()), 1);
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().is(Errc::kCorrupt));
    EXPECT_NE(staged.error().text().find("is not a memory database: it"), std::string::npos) << staged.error().text();
    EXPECT_NE(staged.error().text().find(c.error), std::string::npos) << staged.error().text();
    EXPECT_EQ(read_file(file).value_or(""), before) << "the refused file is left as it was";
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().text().find(c.error), std::string::npos) << applied.error().text();
    EXPECT_EQ(rows(db()), 20) << "the owner's history stays";
    EXPECT_EQ(read_file(with(db(), ".refused")).value_or(""), before) << "set aside untouched";
  }
}

TEST_F(DatabaseFile, AStagedNameThatIsNoRegularFileIsSetAsideAndStopsWaiting) {
  const fs::path elsewhere = dir_ / "elsewhere.db";
  zuvo::testing::make_memory_database(elsewhere, 3, log_.logger());
  zuvo::testing::make_memory_database(db(), 5, log_.logger());
  fs::create_symlink(elsewhere, staged_database_path(db()));
  EXPECT_FALSE(staged_database_waits(db())) << "a link is never applied, so nothing waits";

  auto applied = apply_staged_database(db(), clock_, log_.logger());
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(rows(db()), 5);
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged_database_path(db()))));
  EXPECT_TRUE(fs::is_symlink(with(db(), ".staged.refused")));
  EXPECT_EQ(rows(elsewhere), 3) << "what the link leads to is left alone";
  EXPECT_TRUE(log_.has({"staged memory database set aside: not a regular file"}));
}

}  // namespace
}  // namespace zuvo::memory
