// Applying a staged database and putting the kept one back, killed at each step: the next start
// ends with the owner's rows, the ones still in its write-ahead log included, or with the staged
// database; never with fewer.
#include "memory/store/database_file.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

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
  // ended without a checkpoint leaves it.
  void make_owners_database() {
    zuvo::testing::make_memory_database(db(), 14, log_.logger());
    SQLite::Database d(db().string(), SQLite::OPEN_READWRITE);
    int was = 0;
    ASSERT_EQ(sqlite3_db_config(d.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &was), SQLITE_OK);
    d.exec("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 6; ++i)
      d.exec("INSERT INTO messages (id, session_id, role, content) VALUES ('w" + std::to_string(i) + "', 's', 'user', 'late')");
  }

  static int64_t rows(const fs::path& p) {
    SQLite::Database d(p.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
  }

  void clean() {
    for (const char* suffix : {"", "-wal", "-shm", ".staged", ".replaced", ".replaced-wal", ".applying", ".refused",
                               ".refused-wal", ".staged.refused"})
      fs::remove_all(with(db(), suffix));
    fs::remove_all(dir_ / "backup");
  }

  FakeClock clock_;
  LogCapture log_;
};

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
  for (const Case& c : cases) {
    bool killed = true;
    for (int step = 1; killed && step < 50; ++step) {
      SCOPED_TRACE(::testing::Message() << c.name << ", killed at step " << step);
      clean();
      make_owners_database();
      ASSERT_TRUE(fs::exists(with(db(), "-wal")));
      if (c.staged_opens) {
        zuvo::testing::make_memory_database(dir_ / "backup" / "memory.db", 7, log_.logger());
        ASSERT_TRUE(stage_database(Context::background(), db(), dir_ / "backup" / "memory.db", clock_));
      } else {
        ASSERT_TRUE(write_file(staged_database_path(db()), "not a database"));
      }
      killed = zuvo::testing::killed_at_step(step, [&](const StepHook& hook) {
        set_database_step_hook(hook);
        (void)apply_staged_database(db(), clock_);
        return 0;
      });
      // The next start.
      auto applied = apply_staged_database(db(), clock_, log_.logger());
      if (c.staged_opens) {
        EXPECT_TRUE(applied) << applied.error().text();
      }
      EXPECT_EQ(rows(db()), c.rows_after);
      for (const char* left : {".staged", ".replaced", ".replaced-wal", ".applying"})
        EXPECT_FALSE(fs::exists(with(db(), left))) << left;
    }
    EXPECT_FALSE(killed) << "the apply ends within the steps tried";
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
