#include "updater/data_backup.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::updater {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

class DataBackup : public TempDirTest {
 protected:
  DataBackup() { fs::create_directories(data()); }
  fs::path data() const { return dir_ / "data"; }
  fs::path backups() const { return data() / "backups"; }
  Env env() { return zuvo::testing::test_env(clock_, log_.logger()); }
  std::vector<std::string> backup_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeClock clock_;
  LogCapture log_;
};

TEST_F(DataBackup, CopiesTheCriticalDataWithTheirModes) {
  {
    auto store = memory::SQLiteStore::open(data() / "memory.db", log_.logger(), zuvo::real_clock());
    ASSERT_TRUE(store);
    memory::StoredMessage m;
    m.id = "m1";
    m.session_id = "s";
    m.role = "user";
    m.content = "remember me";
    ASSERT_TRUE((*store)->save_message(Context::background(), m));
    ASSERT_TRUE(write_file(data() / "config.yaml", "llm:\n  api_key: sk\n", 0600));
    ASSERT_TRUE(write_file(data() / "tasks.json", "[]"));
    ASSERT_TRUE(write_file(data() / "unlisted.json", "{}"));
    fs::create_directories(data() / "skills" / "mine");
    ASSERT_TRUE(write_file(data() / "skills" / "mine" / "s.json", "{}"));
    fs::create_symlink("/etc", data() / "skills" / "escape");
    // The database stays open with its log: the copy must still hold the message.
    auto backup = backup_data(Context::background(), data(), env());
    ASSERT_TRUE(backup) << backup.error().text();
    EXPECT_EQ(backup->filename(), "pre-update-20260115-100000");
    SQLite::Database db((*backup / "memory.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT content FROM messages WHERE id = 'm1'").getString(), "remember me");
    EXPECT_EQ(fs::status(*backup / "config.yaml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(*backup / "tasks.json"));
    EXPECT_TRUE(fs::exists(*backup / "skills" / "mine" / "s.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(*backup / "skills" / "escape"))) << "links are never followed";
    EXPECT_FALSE(fs::exists(*backup / "unlisted.json"));
  }
}

TEST_F(DataBackup, KeepsTheThreeNewestCompleteBackups) {
  fs::create_directories(backups() / "pre-update-20200101-000000.partial");  // an interrupted one
  ASSERT_TRUE(write_file(backups() / "console-backup.zip", "zip"));
  for (int i = 0; i < 4; ++i) {
    clock_.advance(std::chrono::hours(1));
    ASSERT_TRUE(backup_data(Context::background(), data(), env()));
  }
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"console-backup.zip", "pre-update-20260115-120000",
                                                      "pre-update-20260115-130000", "pre-update-20260115-140000"}));
  EXPECT_EQ(find_latest_backup(backups()).filename(), "pre-update-20260115-140000");
  fs::create_directories(backups() / "pre-update-20990101-000000.partial");
  EXPECT_EQ(find_latest_backup(backups()).filename(), "pre-update-20260115-140000") << "only complete backups count";
}

TEST_F(DataBackup, RestoreStagesTheDatabaseAndCopiesTheRest) {
  ASSERT_TRUE(write_file(data() / "tasks.json", "[\"before\"]"));
  {
    auto store = memory::SQLiteStore::open(data() / "memory.db", log_.logger(), zuvo::real_clock());
    ASSERT_TRUE(store);
  }
  auto backup = backup_data(Context::background(), data(), env());
  ASSERT_TRUE(backup);
  ASSERT_TRUE(write_file(data() / "tasks.json", "[\"after\"]"));
  ASSERT_TRUE(write_file(data() / "growth.json", "{}"));
  ASSERT_TRUE(restore_data(Context::background(), *backup, data(), env()));
  EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "[\"before\"]");
  EXPECT_TRUE(fs::exists(data() / "growth.json")) << "files the backup lacks stay";
  EXPECT_TRUE(fs::exists(memory::staged_database_path(data() / "memory.db"))) << "the database waits for the next start";
  EXPECT_TRUE(log_.has({"msg=\"data restored\"", "items=2"}));

  auto missing = restore_data(Context::background(), dir_ / "nowhere", data(), env());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read backup dir: ")) << missing.error().text();
}

TEST_F(DataBackup, StartUpCheckBringsBackMissingItemsFromTheNewestBackup) {
  for (const char* f : {"tasks.json", "contacts.json", "groups.json", "llm_router.json", "growth.json", "identity.yaml"})
    ASSERT_TRUE(write_file(data() / f, f));
  fs::create_directories(data() / "skills");
  {
    auto store = memory::SQLiteStore::open(data() / "memory.db", log_.logger(), zuvo::real_clock());
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(data_integrity_check(data(), env()), 0) << "no backup: nothing to restore (vectors is missing)";
  EXPECT_TRUE(log_.has("no backup found to restore from"));
  ASSERT_TRUE(backup_data(Context::background(), data(), env()));

  fs::remove(data() / "tasks.json");
  fs::remove(data() / "memory.db");
  fs::remove_all(data() / "skills");
  EXPECT_EQ(data_integrity_check(data(), env()), 3) << "tasks.json, memory.db and skills; vectors is in no backup";
  EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "tasks.json");
  EXPECT_TRUE(fs::is_directory(data() / "skills"));
  SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(DataBackup, StartUpCheckLeavesTheDatabaseOutWhenTheMemoryLivesElsewhere) {
  for (const char* f : {"tasks.json", "contacts.json", "groups.json", "llm_router.json", "growth.json", "identity.yaml"})
    ASSERT_TRUE(write_file(data() / f, f));
  fs::create_directories(data() / "skills");
  fs::create_directories(data() / "vectors");
  {
    auto store = memory::SQLiteStore::open(data() / "memory.db", log_.logger(), zuvo::real_clock());
    ASSERT_TRUE(store);
  }
  ASSERT_TRUE(backup_data(Context::background(), data(), env()));
  fs::remove(data() / "memory.db");

  // Memory in PostgreSQL: nothing is missing, and no unused database comes back.
  EXPECT_EQ(data_integrity_check(data(), env(), false), 0);
  EXPECT_FALSE(log_.has("missing files detected"));
  EXPECT_FALSE(fs::exists(data() / "memory.db"));
  // Other missing items still come back.
  fs::remove(data() / "tasks.json");
  EXPECT_EQ(data_integrity_check(data(), env(), false), 1);
  EXPECT_TRUE(log_.has({"missing files detected", "[tasks.json]"}));
  EXPECT_FALSE(fs::exists(data() / "memory.db"));
  // Memory in the folder: the database is missed and restored.
  EXPECT_EQ(data_integrity_check(data(), env(), true), 1);
  EXPECT_TRUE(fs::exists(data() / "memory.db"));
}

}  // namespace
}  // namespace zuvo::updater
