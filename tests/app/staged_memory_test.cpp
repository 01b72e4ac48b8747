#include "app/staged_memory.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::app {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

constexpr std::string_view kPutInPlace = "memory database from a backup or bundle put in place";
constexpr std::string_view kRefused = "memory database from a backup or bundle refused, the previous one stays";

class StagedMemoryTest : public TempDirTest {
 protected:
  std::size_t messages_in(const fs::path& db) {
    auto store = memory::SQLiteStore::open(db, log_.logger(), clock_);
    if (!store) return 0;
    auto rows = (*store)->get_recent_messages(Context::background(), 100);
    (void)(*store)->close();
    return rows ? rows->size() : 0;
  }

  FakeClock clock_;
  LogCapture log_;
};

// The start puts a staged memory database in place before any store opens it, and its log says so,
// or says why it refused the file (the previous database then stays, the file is set aside).
TEST_F(StagedMemoryTest, TheStartLogSaysWhetherAStagedDatabaseWasPutInPlaceOrRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> stage;  // null: nothing waits
    std::size_t messages_after;
    std::string_view line;  // the one line about it (empty: none) ...
    std::string_view why;   // ... and what else it says
  };
  const std::vector<Case> cases = {
      {"nothing staged", nullptr, 3, "", ""},
      {"a restored memory database",
       [this](const fs::path& data) {
         zuvo::testing::make_memory_database(data / "backup.db", 5, log_.logger());
         ASSERT_TRUE(memory::stage_database(Context::background(), data / "memory.db", data / "backup.db", clock_));
       },
       5, kPutInPlace, ""},
      {"a staged file that does not open",
       [](const fs::path& data) { ASSERT_TRUE(write_file(memory::staged_database_path(data / "memory.db"), "garbage")); },
       3, kRefused, "the staged database is refused (set aside as "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / ("data-" + std::to_string(i));
    fs::create_directories(data);
    zuvo::testing::make_memory_database(data / "memory.db", 3, log_.logger());
    if (c.stage) c.stage(data);
    log_.clear();

    const bool placed = apply_staged_memory(data, data / "memory.db", zuvo::testing::test_env(clock_, log_.logger()));
    EXPECT_EQ(placed, c.line == kPutInPlace);

    EXPECT_EQ(messages_in(data / "memory.db"), c.messages_after);
    EXPECT_FALSE(fs::exists(memory::staged_database_path(data / "memory.db")));
    EXPECT_EQ(log_.count("memory database from a backup or bundle"), c.line.empty() ? 0 : 1);
    const std::string where = "database=" + (data / "memory.db").string();
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.has({c.line, c.why, where})) << ::testing::PrintToString(log_.lines());
    }
  }
}

// The start names what a restore put in place, each folder's files counted, the memory last; it
// says nothing when no restore waited.
TEST(RestoreReportTest, NamesWhatTheRestorePutInPlace) {
  EXPECT_EQ(restore_report({}, false), "");
  EXPECT_EQ(restore_report({"config.yaml", "skills/a/SKILL.md", "llm_router.json", "skills/b/SKILL.md"}, true),
            "[startup] ♻️ Restore from a backup finished: config.yaml, skills/ (2), llm_router.json, memory.db\n");
  EXPECT_EQ(restore_report({"contacts.json"}, false), "[startup] ♻️ Restore from a backup finished: contacts.json\n");
}

}  // namespace
}  // namespace zuvo::app
