// The report's read of a memory database: what a running program has committed is counted, read
// through its log as any reader would, and the read leaves no file behind.
#include "memory/store/database_report.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "memory/store/sqlite_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

class DatabaseReport : public TempDirTest {
 protected:
  LogCapture log_;
};

TEST_F(DatabaseReport, ARunningProgramsCommittedRowsAreCountedAndNothingIsMade) {
  const fs::path db = dir_ / "memory.db";
  auto store = SQLiteStore::open(db, log_.logger(), zuvo::real_clock());
  ASSERT_TRUE(store) << store.error().text();
  for (int i = 0; i < 5; ++i) {
    StoredMessage m;
    m.id = "m" + std::to_string(i);
    m.session_id = "s";
    m.role = "user";
    m.content = "message " + std::to_string(i);
    ASSERT_TRUE((*store)->save_message(Context::background(), m));
  }
  ASSERT_TRUE((*store)->set_kv(Context::background(), "agent_status", R"({"state":"busy"})"));
  auto summary = read_database_summary(db);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->message_count, 5) << "rows still only in the running program's log count";
  EXPECT_EQ(summary->agent_status, R"({"state":"busy"})");
  (void)(*store)->close();

  // Closed, the store leaves the file alone; the report makes no log or shared index beside it.
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));
  summary = read_database_summary(db);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->message_count, 5);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));

  auto missing = read_database_summary(dir_ / "nowhere.db");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::kNotFound));
}

}  // namespace
}  // namespace zuvo::memory
