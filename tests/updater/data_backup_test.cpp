#include "updater/data_backup.h"
#include "updater/updater.h"

#include <SQLiteCpp/Database.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

#include "base/files.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/file_permissions.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::updater {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::ChildEnd;
using zuvo::testing::DiskEvent;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

class DataBackup : public TempDirTest {
 protected:
  DataBackup() { fs::create_directories(data()); }
  fs::path data() const { return dir_ / "data"; }
  DataPlaces places() const { return {.data_dir = data(), .db_path = data() / "memory.db"}; }
  fs::path backups() const { return data() / "backups"; }
  Env env() { return zuvo::testing::test_env(clock_, log_.logger()); }
  std::vector<std::string> backup_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void make_database(const fs::path& path, int messages) {
    zuvo::testing::make_memory_database(path, messages, log_.logger());
  }
  static int64_t message_count(const fs::path& db) {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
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
    auto backup = backup_data(Context::background(), places(), env());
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

// A delete that answered while a backup was made (the database's snapshot began before it, so the
// copy holds the message as a live row) leaves nothing of the deleted message in the backup handed
// over: the backup is made again once the delete answered.
TEST_F(DataBackup, ABackupMadeWhileAMessageWasDeletedHoldsNothingOfIt) {
  zuvo::testing::DeleteDuringFirstCopy deleting(data() / "memory.db", log_.logger());
  auto backup = backup_data(Context::background(), places(), env());
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(deleting.copies(), 2) << "made again after the delete";
  SQLite::Database db((*backup / "memory.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE id = 'm-gone'").getInt64(), 0);
  EXPECT_EQ(db.execAndGet("SELECT content FROM messages WHERE id = 'm-kept'").getString(), "the kept plan");
  for (const auto& e : fs::recursive_directory_iterator(backups())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file(e.path()).value_or("").find("heron"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(log_.has("messages were deleted while the backup was made: it is made again"));
}

TEST_F(DataBackup, KeepsTheThreeNewestCompleteBackups) {
  fs::create_directories(backups() / "pre-update-20200101-000000.partial");  // an interrupted one
  ASSERT_TRUE(write_file(backups() / "console-backup.zip", "zip"));
  for (int i = 0; i < 4; ++i) {
    clock_.advance(std::chrono::hours(1));
    ASSERT_TRUE(backup_data(Context::background(), places(), env()));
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
  auto backup = backup_data(Context::background(), places(), env());
  ASSERT_TRUE(backup);
  ASSERT_TRUE(write_file(data() / "tasks.json", "[\"after\"]"));
  ASSERT_TRUE(write_file(data() / "growth.json", "{}"));
  ASSERT_TRUE(restore_data(Context::background(), *backup, places(), data() / "config.yaml", env()));
  EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "[\"before\"]");
  EXPECT_TRUE(fs::exists(data() / "growth.json")) << "files the backup lacks stay";
  EXPECT_TRUE(fs::exists(memory::staged_database_path(data() / "memory.db"))) << "the database waits for the next start";
  EXPECT_TRUE(log_.has({"msg=\"data restored\"", "items=2"}));

  auto missing = restore_data(Context::background(), dir_ / "nowhere", places(), data() / "config.yaml", env());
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
  // vectors was never written: nothing to warn about, with or without a backup.
  EXPECT_EQ(data_integrity_check(places(), env()), 0);
  EXPECT_FALSE(log_.has("missing files detected"));
  EXPECT_FALSE(log_.has("no backup found"));
  EXPECT_TRUE(log_.has({"not written yet", "[vectors]"}));
  ASSERT_TRUE(backup_data(Context::background(), places(), env()));
  EXPECT_EQ(data_integrity_check(places(), env()), 0);
  EXPECT_FALSE(log_.has("missing files detected"));

  fs::remove(data() / "tasks.json");
  fs::remove(data() / "memory.db");
  fs::remove_all(data() / "skills");
  EXPECT_EQ(data_integrity_check(places(), env()), 3) << "tasks.json, memory.db and skills; vectors is in no backup";
  EXPECT_TRUE(log_.has({"missing files detected", "[memory.db tasks.json skills]", "count=3"}));
  EXPECT_FALSE(log_.has("no backup found"));
  EXPECT_FALSE(log_.has("does not hold"));
  EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "tasks.json");
  EXPECT_TRUE(fs::is_directory(data() / "skills"));
  SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(DataBackup, ABackupThatCouldNotCopyAnItemIsNotKeptAndPrunesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // makes one listed item impossible to copy
  };
  const Case cases[] = {
      {"database that is not one", [](const fs::path& d) { ASSERT_TRUE(write_file(d / "memory.db", "plain text")); }},
      {"file that cannot be read", [](const fs::path& d) { ASSERT_TRUE(write_file(d / "tasks.json", "[]", 0)); }},
      {"link that leads round in a loop", [](const fs::path& d) { fs::create_symlink("groups.json", d / "groups.json"); }},
  };
  zuvo::testing::FilePermissionsEnforced permissions;
  ASSERT_TRUE(permissions.active());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    ASSERT_TRUE(write_file(data() / "config.yaml", "a: 1\n"));
    for (int i = 0; i < kKeptBackups; ++i) {
      clock_.advance(std::chrono::hours(1));
      ASSERT_TRUE(backup_data(Context::background(), places(), env()));
    }
    const auto before = backup_names();
    c.spoil(data());
    clock_.advance(std::chrono::hours(1));
    auto made = backup_data(Context::background(), places(), env());
    ASSERT_FALSE(made) << "an incomplete backup is a failure";
    EXPECT_TRUE(made.error().text().starts_with("backup incomplete, not kept: could not copy ")) << made.error().text();
    EXPECT_EQ(backup_names(), before) << "nothing of it is kept and no complete backup is pruned";
  }
}

// A data folder whose settings file is a link into the owner's dotfiles is backed up through the
// link; a listed name of the wrong kind holds nothing to back up and is logged and left out.
TEST_F(DataBackup, ListedFilesAreCopiedThroughLinksAndNamesOfTheWrongKindAreLeftOut) {
  const fs::path dotfiles = dir_ / "dotfiles";
  fs::create_directories(dotfiles);
  ASSERT_TRUE(write_file(dotfiles / "zuvolant.yaml", "llm:\n  model: mine\n", 0600));
  fs::create_symlink(dotfiles / "zuvolant.yaml", data() / "config.yaml");
  ASSERT_TRUE(write_file(dotfiles / "router.json", "{}"));
  fs::create_symlink("../dotfiles/router.json", data() / "llm_router.json");  // relative to the data folder
  fs::create_symlink(dotfiles / "gone.json", data() / "growth.json");          // leads to nothing
  fs::create_directories(data() / "tasks.json");
  ASSERT_EQ(::mkfifo((data() / "groups.json").c_str(), 0600), 0);
  ASSERT_TRUE(write_file(data() / "contacts.json", "[]"));
  fs::create_directories(data() / "skills" / "mine");
  fs::create_symlink(dotfiles / "zuvolant.yaml", data() / "skills" / "mine" / "linked.yaml");

  auto backup = backup_data(Context::background(), places(), env());
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(read_file(*backup / "config.yaml").value_or(""), "llm:\n  model: mine\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*backup / "config.yaml"))) << "the file, not the link";
  EXPECT_EQ(fs::status(*backup / "config.yaml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(*backup / "llm_router.json").value_or(""), "{}");
  EXPECT_EQ(read_file(*backup / "contacts.json").value_or(""), "[]");
  for (const char* left_out : {"growth.json", "tasks.json", "groups.json", "skills/mine/linked.yaml"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(*backup / left_out))) << left_out;
  EXPECT_TRUE(log_.has({"backup file failed", "file=tasks.json", "not a regular file"}));
  EXPECT_TRUE(log_.has({"backup file failed", "file=groups.json", "not a regular file"}));
  EXPECT_FALSE(log_.has({"backup file failed", "file=growth.json"})) << "a link to nothing is nothing to copy";
  EXPECT_TRUE(log_.has({"backup complete", "files_copied=4"}));  // with the skills folder
  EXPECT_EQ(read_file(dotfiles / "zuvolant.yaml").value_or(""), "llm:\n  model: mine\n");
}

TEST_F(DataBackup, DiskStatesAndKillPointsLeaveTheEarlierBackupsWhole) {
  make_database(data() / "memory.db", 300);  // about 400 KiB
  ASSERT_TRUE(write_file(data() / "tasks.json", "[1]"));
  fs::create_directories(data() / "skills");
  ASSERT_TRUE(write_file(data() / "skills" / "big.bin", std::string(std::size_t{2} << 20, 'x')));  // copied last
  ASSERT_TRUE(backup_data(Context::background(), places(), env()));
  const fs::path first = find_latest_backup(backups());
  clock_.advance(std::chrono::hours(1));

  struct Case {
    DiskEvent event;
    uint64_t max_file;  // the disk "fills" when a file grows past this
    bool completes;
  };
  const Case cases[] = {
      {DiskEvent::kFull, 4 << 10, false},   // while copying the database
      {DiskEvent::kFull, 1 << 20, false},   // database copied, then the skills
      {DiskEvent::kFull, 8 << 20, true},
      {DiskEvent::kKill, 4 << 10, false},
      {DiskEvent::kKill, 64 << 10, false},
      {DiskEvent::kKill, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.event == DiskEvent::kFull ? "full at " : "killed at ") << c.max_file);
    const ChildEnd end = zuvo::testing::run_in_child(c.event, c.max_file, [&] {
      return backup_data(Context::background(), places(), env()) ? 0 : 1;
    });
    EXPECT_EQ(end.killed, c.event == DiskEvent::kKill);
    if (c.event == DiskEvent::kFull) {
      EXPECT_EQ(end.status, c.completes ? 0 : 1);
    }
    const fs::path latest = find_latest_backup(backups());
    if (!c.completes) {
      EXPECT_EQ(latest, first) << "an unfinished backup never counts";
    } else {
      ASSERT_NE(latest, first);
      EXPECT_EQ(message_count(latest / "memory.db"), 300);
      EXPECT_EQ(fs::file_size(latest / "skills" / "big.bin"), std::size_t{2} << 20);
      fs::remove_all(latest);
    }
    EXPECT_EQ(message_count(first / "memory.db"), 300);
    // The next start removes what the killed one left.
    sweep_data_leftovers(places(), clock_.now() + std::chrono::hours(24 * 365 * 10));
    EXPECT_EQ(backup_names(), std::vector<std::string>{first.filename().string()});
  }
}

TEST_F(DataBackup, BackupsOfOneSecondGetTheirOwnNamesAndTheNewestIsNeverPruned) {
  ASSERT_TRUE(write_file(data() / "tasks.json", "[\"first\"]"));
  auto one = backup_data(Context::background(), places(), env());
  ASSERT_TRUE(write_file(data() / "tasks.json", "[\"second\"]"));
  ASSERT_TRUE(write_file(data() / "growth.json", "{}"));
  auto two = backup_data(Context::background(), places(), env());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->filename(), "pre-update-20260115-100000");
  EXPECT_EQ(two->filename(), "pre-update-20260115-100000-02");
  EXPECT_EQ(read_file(*one / "tasks.json").value_or(""), "[\"first\"]") << "the first is not replaced";
  EXPECT_EQ(find_latest_backup(backups()), *two);

  // Folders named later than now (a clock set back, hand-made ones) never push out the one just made.
  for (const char* later : {"pre-update-20990101-000000", "pre-update-20990101-000001", "pre-update-20990101-000002"})
    fs::create_directories(backups() / later);
  auto three = backup_data(Context::background(), places(), env());
  ASSERT_TRUE(three);
  EXPECT_TRUE(fs::is_directory(*three));
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"pre-update-20260115-100000-03", "pre-update-20990101-000001",
                                                      "pre-update-20990101-000002"}));
}

// A folder copied while a program had its database open holds the file and its write-ahead log:
// the restore takes every committed row, those only in the log included, and leaves the folder
// as it was.
TEST_F(DataBackup, RestoreTakesTheDatabasesWriteAheadLogWithIt) {
  const fs::path db = data() / "memory.db";
  make_database(db, 3);
  const fs::path backup = dir_ / "copied-folder";
  zuvo::testing::make_memory_database_with_log(backup / "memory.db", 8, 2, log_.logger());
  ASSERT_TRUE(write_file(backup / "memory.db-shm", std::string(32768, '\0')));
  ASSERT_GT(fs::file_size(backup / "memory.db-wal"), 0u) << "the last two messages are only in the log";
  const std::string file_before = read_file(backup / "memory.db").value_or("");
  const std::string log_before = read_file(backup / "memory.db-wal").value_or("");

  auto restored = restore_data(Context::background(), backup, places(), data() / "config.yaml", env());
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(backup / "memory.db").value_or(""), file_before) << "the backup stays as it was";
  EXPECT_EQ(read_file(backup / "memory.db-wal").value_or(""), log_before);
  ASSERT_TRUE(memory::apply_staged_database(db, clock_, log_.logger()));
  EXPECT_EQ(message_count(db), 10);
  for (const auto& e : fs::directory_iterator(data()))
    EXPECT_FALSE(is_temporary_file_name(e.path().filename().string())) << e.path();

}

TEST_F(DataBackup, RestoreWritesOnlyTheNamesABackupCarries) {
  make_database(data() / "memory.db", 3);
  ASSERT_TRUE(write_file(data() / "webui_token", "secret-token"));
  const fs::path backup = dir_ / "hostile-backup";
  fs::create_directories(backup / "updates");
  ASSERT_TRUE(write_file(backup / "updates" / "zuvolant-9.9.9", "#!/bin/sh\n"));
  ASSERT_TRUE(write_file(backup / "tasks.json", "[\"restored\"]"));
  ASSERT_TRUE(write_file(backup / ".initialized", "2026-01-01T00:00:00Z"));
  struct Entry {
    const char* name;
    const char* content;
  };
  const Entry refused[] = {
      {"memory.db-wal", "not a log"}, {"memory.db-shm", "x"},     {"memory.db.staged", "not a database"},
      {"webui_token", "planted"},     {"unknown.json", "{}"},     {"memory.db.replaced", "x"},
  };
  for (const Entry& e : refused) ASSERT_TRUE(write_file(backup / e.name, e.content));
  fs::create_directories(backup / "skills");
  fs::create_symlink("/etc/passwd", backup / "growth.json");
  ASSERT_TRUE(write_file(backup / "genetic", "a file under a folder's name"));

  ASSERT_TRUE(restore_data(Context::background(), backup, places(), data() / "config.yaml", env()));
  EXPECT_EQ(read_file(data() / "tasks.json").value_or(""), "[\"restored\"]");
  EXPECT_TRUE(fs::exists(data() / ".initialized"));
  EXPECT_TRUE(fs::is_directory(data() / "skills"));
  EXPECT_EQ(read_file(data() / "webui_token").value_or(""), "secret-token");
  for (const Entry& e : refused) {
    if (std::string_view(e.name) == "webui_token") continue;
    EXPECT_FALSE(fs::exists(data() / e.name)) << e.name;
  }
  EXPECT_FALSE(fs::exists(data() / "updates"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "growth.json")));
  EXPECT_FALSE(fs::exists(data() / "genetic"));
  EXPECT_EQ(message_count(data() / "memory.db"), 3);

  const fs::path empty = dir_ / "empty-backup";
  fs::create_directories(empty);
  ASSERT_TRUE(write_file(empty / "webui_token", "x"));
  auto nothing = restore_data(Context::background(), empty, places(), data() / "config.yaml", env());
  ASSERT_FALSE(nothing) << "a restore that restored nothing is an error";
}

// The database of a backup replaces the owner's only when the store opens it, and the replaced one
// stays until the new one has opened.
TEST_F(DataBackup, StagedDatabasesAreCheckedAndTheReplacedOneComesBack) {
  const fs::path db = data() / "memory.db";
  make_database(db, 5);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool stages;
  };
  const Case cases[] = {
      {"text file", [](const fs::path& p) { ASSERT_TRUE(write_file(p, "SQLite format 3 but not really")); }, false},
      {"empty file", [](const fs::path& p) { ASSERT_TRUE(write_file(p, "")); }, false},
      {"another schema",
       [](const fs::path& p) {
         SQLite::Database other(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         other.exec("CREATE TABLE messages (x INTEGER); INSERT INTO messages VALUES (1)");
       },
       false},
      {"a memory database", [this](const fs::path& p) { make_database(p, 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backup = dir_ / (std::string("backup-") + c.name);
    fs::create_directories(backup);
    c.make(backup / "memory.db");
    auto st = restore_data(Context::background(), backup, places(), data() / "config.yaml", env());
    EXPECT_EQ(static_cast<bool>(st), c.stages) << (st ? "" : st.error().text());
    EXPECT_EQ(fs::exists(memory::staged_database_path(db)), c.stages);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(backup)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"memory.db"}) << "nothing is left beside the backup's database";
    fs::remove(memory::staged_database_path(db));
  }

  // A staged file that does not open at start (written by hand or by an older version) is set
  // aside and the owner's database comes back whole.
  ASSERT_TRUE(write_file(memory::staged_database_path(db), "garbage"));
  auto applied = memory::apply_staged_database(db, clock_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(message_count(db), 5);
  EXPECT_FALSE(fs::exists(memory::replaced_database_path(db)));
  EXPECT_TRUE(fs::exists(data() / "memory.db.refused"));

  // Kill points of an apply: the files as a kill leaves them (the owner's database holds 5
  // messages, the staged one 7); the next apply finishes it or puts the owner's back.
  const fs::path kept = memory::replaced_database_path(db);
  const fs::path marker = memory::applying_database_path(db);
  const fs::path staged = memory::staged_database_path(db);
  auto second_name = [&] { ASSERT_EQ(::link(staged.c_str(), marker.c_str()), 0); };
  auto new_in_place = [&] {
    second_name();
    fs::rename(db, kept);
    fs::rename(staged, db);
  };
  struct KillPoint {
    const char* name;
    bool staged_opens;
    std::function<void()> leave;
    int64_t messages_after;
  };
  const KillPoint points[] = {
      {"after the second name was made", true, second_name, 7},
      {"after the old one was moved aside", true, [&] { second_name(); fs::rename(db, kept); }, 7},
      {"after the new one was put in place", true, new_in_place, 7},
      {"after the new one was put in place, which does not open", false, new_in_place, 5},
      {"while the old one was going back, and a report made an empty database at its name", true,
       [&] {
         new_in_place();
         fs::rename(db, data() / "memory.db.refused");
         ASSERT_TRUE(memory::SQLiteStore::open(db, log_.logger(), clock_));
       },
       5},
      {"by an earlier version after the new one was put in place (no second name)", true,
       [&] {
         fs::rename(db, kept);
         fs::rename(staged, db);
       },
       5},
  };
  for (const KillPoint& k : points) {
    SCOPED_TRACE(k.name);
    for (const fs::path& p : {db, kept, marker, staged}) fs::remove(p);
    make_database(db, 5);
    if (k.staged_opens) {
      make_database(staged, 7);
    } else {
      ASSERT_TRUE(write_file(staged, "garbage"));
    }
    k.leave();
    (void)memory::apply_staged_database(db, clock_);
    EXPECT_EQ(message_count(db), k.messages_after);
    for (const fs::path& p : {kept, marker, staged}) EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// A restore killed at each step of checking and staging its database (the owner's newest rows only
// in the database's log): the next start has the owner's rows or the backup's, never fewer, and the
// start-up sweep leaves nothing of the killed restore behind.
TEST_F(DataBackup, ARestoreKilledAtEachStepOfItsDatabaseLosesNoRow) {
  const fs::path db = data() / "memory.db";
  const fs::path backup = dir_ / "backup";
  make_database(backup / "memory.db", 7);
  ASSERT_TRUE(write_file(backup / "tasks.json", "[]"));
  auto restore = [&](const zuvo::testing::StepHook& hook) {
    memory::set_database_step_hook(hook);
    return restore_data(Context::background(), backup, places(), data() / "config.yaml", env()) ? 0 : 1;
  };
  bool killed = true;
  for (int step = 1; killed; ++step) {
    ASSERT_LT(step, 20) << "the restore ends within the steps tried";
    SCOPED_TRACE(::testing::Message() << "killed at step " << step);
    fs::remove_all(data());
    zuvo::testing::make_memory_database_with_log(db, 14, 6, log_.logger());
    killed = zuvo::testing::killed_at_step(step, restore);
    // The next start.
    ASSERT_TRUE(memory::apply_staged_database(db, clock_));
    const int64_t rows = message_count(db);
    EXPECT_TRUE(rows == 20 || rows == 7) << rows;
    if (!killed) {
      EXPECT_EQ(rows, 7);
    }
    sweep_data_leftovers(places(), clock_.now() + std::chrono::hours(24 * 365 * 10));
    for (const auto& e : fs::directory_iterator(data()))
      EXPECT_FALSE(is_temporary_file_name(e.path().filename().string())) << e.path();
  }
}

// With the database path a symbolic link (the owner keeps the file elsewhere), a restore stages the
// backup's database beside the owner's file and the next start replaces that file: the link stays.
TEST_F(DataBackup, ARestoreThroughALinkedDatabaseReplacesTheFileAndKeepsTheLink) {
  const fs::path real = dir_ / "owners" / "brain.db";
  make_database(real, 5);
  const fs::path link = data() / "memory.db";
  fs::create_symlink(real, link);
  const fs::path backup = dir_ / "backup";
  make_database(backup / "memory.db", 7);

  ASSERT_TRUE(restore_data(Context::background(), backup, places(), data() / "config.yaml", env()));
  EXPECT_TRUE(memory::staged_database_waits(link));
  EXPECT_TRUE(fs::is_regular_file(memory::staged_database_path(real)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(memory::staged_database_path(link))));

  ASSERT_TRUE(memory::apply_staged_database(link, clock_, log_.logger()).value_or(false));
  EXPECT_TRUE(fs::is_symlink(link)) << "the owner's link stays";
  EXPECT_EQ(fs::read_symlink(link), real);
  for (const fs::path& folder : {data(), real.parent_path()}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "memory.db" || name == "brain.db") << e.path();
    }
  }
  EXPECT_EQ(message_count(real), 7);
}

// A restored database brings the counts its writer kept; they are taken again from its rows when it
// is staged (here a count one too high that no check at opening could tell from a right one).
TEST_F(DataBackup, ARestoredDatabaseCountsItsOwnRows) {
  const fs::path backup = dir_ / "backup";
  make_database(backup / "memory.db", 5);
  {
    SQLite::Database spoiled((backup / "memory.db").string(), SQLite::OPEN_READWRITE);
    spoiled.exec("DELETE FROM messages WHERE id = 'm2'");
    spoiled.exec("UPDATE row_counts SET n = 5 WHERE name = 'messages'");
  }
  ASSERT_TRUE(restore_data(Context::background(), backup, places(), data() / "config.yaml", env()));
  ASSERT_TRUE(memory::apply_staged_database(data() / "memory.db", clock_).value_or(false));
  auto store = memory::SQLiteStore::open(data() / "memory.db", log_.logger(), clock_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->stats(Context::background()).value().message_count, 4);
}

// The start-up sweep: each name put into each folder. At the data folder's top level only regular
// files that stand in for a file the program writes there go; in `backups` only what backups and
// restores make there, with their prefixes; elsewhere nothing. The owner's files and folders stay,
// whatever their names (a holiday folder named like a temporary one among them).
TEST_F(DataBackup, StartSweepTakesTheProgramsLeftoversAndNeverTheOwnersFiles) {
  struct Name {
    const char* name;
    bool folder;        // a folder with a file inside, else a file
    const char* swept;  // the folder where it goes: ".", "backups" or "" (nowhere)
  };
  const Name names[] = {
      {".config.yaml.tmp-0f1e2d3c", false, "."},
      {".tasks.json.tmp-1a2b3c4d", false, "."},
      {".HEARTBEAT.md.tmp-1a2b3c4d", false, "."},
      {"memory.db.tmp-1a2b3c4d", false, "."},
      {".memory.db.staged.tmp-1a2b3c4d-wal", false, "."},
      {".memory.db.staged.tmp-1a2b3c4d.tmp-5e6f7a8b", false, "."},  // the copy of a check a kill ended
      {".initialized.tmp-1a2b3c4d", false, "."},                     // a restored first-run marker's copy
      {"..initialized.tmp-1a2b3c4d", false, "."},
      {"memory.db.bak.20260101-000000.tmp-1a2b3c4d", false, "."},
      {".config.yaml.tmp-2a2b3c4d", true, ""},  // a folder, even with a program's stem
      {".pre-update-20260101-000000.tmp-1a2b3c4d", true, "backups"},
      {".zuvolant-backup-20260101-000000.tmp-1a2b3c4d", true, "backups"},
      {".restore-a.zip.tmp-1a2b3c4d", true, "backups"},
      {"pre-update-20250101-000000.partial", true, "backups"},
      {"zuvolant-backup-20250101-000000.zip.partial", false, "backups"},
      {"holiday.tmp-a1b2c3d4", true, ""},
      {"photo.jpg.tmp-a1b2c3d4", false, ""},
      {".notes.tmp-1a2b3c4d", false, ""},
      {"draft.tmp-backup", false, ""},
      {"data.tmp-v2final", false, ""},
      {"notes.tmp-export2024", true, ""},
      {"mine.partial", true, ""},
      {"notes.md", false, ""},
  };
  const char* folders[] = {".", "backups", "workspace", "workspace/projects/p1", "workspace/sessions", "skills", "pending"};
  std::size_t expected = 0;
  for (const char* f : folders) {
    for (const Name& n : names) {
      const fs::path p = data() / f / n.name;
      fs::create_directories(n.folder ? p : p.parent_path());
      ASSERT_TRUE(write_file(n.folder ? p / "inside.txt" : p, "x"));
      if (std::string_view(n.swept) == f) ++expected;
    }
  }
  const fs::path program = dir_ / "bin" / "zuvolant";
  const char* beside_program[] = {".zuvolant.tmp-1a2b3c4d", ".zuvolant.tmp-backup", "zuvolant.tmp-1a2b3c4d", "notes.md"};
  fs::create_directories(program.parent_path());
  ASSERT_TRUE(write_file(program, "#!/bin/sh\n"));
  for (const char* name : beside_program) ASSERT_TRUE(write_file(program.parent_path() / name, "x"));

  const Time later = clock_.now() + std::chrono::hours(24 * 365 * 10);
  EXPECT_EQ(sweep_data_leftovers(places(), Time{}), 0u) << "nothing is older than the epoch";
  EXPECT_EQ(sweep_data_leftovers(places(), later), expected);
  EXPECT_EQ(sweep_install_leftovers(program, later), 1u);
  for (const char* f : folders) {
    for (const Name& n : names) {
      const fs::path p = data() / f / n.name;
      EXPECT_EQ(fs::exists(p), std::string_view(n.swept) != f) << p;
    }
  }
  for (const char* name : beside_program)
    EXPECT_EQ(fs::exists(program.parent_path() / name), std::string_view(name) != ".zuvolant.tmp-1a2b3c4d") << name;
  EXPECT_TRUE(fs::exists(program));

  // A database kept elsewhere: its own temporary copies go there, and its names stand for nothing
  // of the program's in the data folder.
  const fs::path elsewhere = dir_ / "elsewhere";
  const char* beside_database[] = {".brain.sqlite.staged.tmp-1a2b3c4d", "brain.sqlite.tmp-1a2b3c4d-wal",
                                   ".brain.sqlite.staged.tmp-1a2b3c4d.tmp-5e6f7a8b", ".tasks.json.tmp-1a2b3c4d",
                                   "trip.tmp-b1b2c3d4"};
  fs::create_directories(elsewhere);
  for (const char* name : beside_database) {
    ASSERT_TRUE(write_file(elsewhere / name, "x"));
    ASSERT_TRUE(write_file(data() / name, "x"));
  }
  EXPECT_EQ(sweep_data_leftovers({.data_dir = data(), .db_path = elsewhere / "brain.sqlite"}, later), 4u);
  for (const char* name : beside_database) {
    const std::string_view n = name;
    EXPECT_EQ(fs::exists(elsewhere / name), !n.contains("brain.sqlite")) << name;
    EXPECT_EQ(fs::exists(data() / name), n != ".tasks.json.tmp-1a2b3c4d") << name;
  }
}

// The database of a folder the program has started in was there before: its loss is told, and
// truly, whether a backup exists that does not hold it or none does.
TEST_F(DataBackup, StartUpCheckTellsALostDatabaseNoBackupHolds) {
  ASSERT_TRUE(write_file(data() / ".initialized", "x"));
  EXPECT_EQ(data_integrity_check(places(), env()), 0);
  EXPECT_TRUE(log_.has({"missing files detected", "[memory.db]", "count=1"}));
  EXPECT_TRUE(log_.has("no backup found to restore from"));

  log_.clear();
  fs::create_directories(data() / "backups" / "pre-update-20260101-000000");
  ASSERT_TRUE(write_file(data() / "backups" / "pre-update-20260101-000000" / "config.yaml", "{}"));
  EXPECT_EQ(data_integrity_check(places(), env()), 0);
  EXPECT_TRUE(log_.has({"missing files detected", "[memory.db]"}));
  EXPECT_FALSE(log_.has("no backup found"));
  EXPECT_TRUE(log_.has({"the newest backup does not hold them", "[memory.db]"}));
  EXPECT_TRUE(log_.has({"not written yet", "[tasks.json contacts.json"}));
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
  ASSERT_TRUE(backup_data(Context::background(), places(), env()));
  fs::remove(data() / "memory.db");

  // Memory in PostgreSQL: nothing is missing, and no unused database comes back.
  EXPECT_EQ(data_integrity_check({.data_dir = data()}, env()), 0);
  EXPECT_FALSE(log_.has("missing files detected"));
  EXPECT_FALSE(fs::exists(data() / "memory.db"));
  // Other missing items still come back.
  fs::remove(data() / "tasks.json");
  EXPECT_EQ(data_integrity_check({.data_dir = data()}, env()), 1);
  EXPECT_TRUE(log_.has({"missing files detected", "[tasks.json]"}));
  EXPECT_FALSE(fs::exists(data() / "memory.db"));
  // Memory in the folder: the database is missed and restored.
  EXPECT_EQ(data_integrity_check(places(), env()), 1);
  EXPECT_TRUE(fs::exists(data() / "memory.db"));
}

// The database the settings name is backed up, checked for at start and restored where it lies,
// never at the data folder's memory.db; a restore that could not write everything stages none, and
// a restored config.yaml keeps the location settings in use.
TEST_F(DataBackup, BackupsAndRestoresUseTheDatabaseTheSettingsName) {
  const fs::path db = dir_ / "elsewhere" / "brain.db";
  const DataPlaces here{.data_dir = data(), .db_path = db};
  make_database(db, 12);
  ASSERT_TRUE(write_file(data() / "config.yaml", "llm:\n  model: backed-up\nmemory:\n  db_path: /old/brain.db\n"));
  auto backup = backup_data(Context::background(), here, env());
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(message_count(*backup / "memory.db"), 12);

  ASSERT_TRUE(write_file(data() / "config.yaml", "memory:\n  db_path: " + db.string() + "\n"));
  auto restored = restore_data(Context::background(), *backup, here, data() / "config.yaml", env());
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->restored, (std::vector<std::string>{"config.yaml", "memory.db"}));
  EXPECT_EQ(restored->kept_settings, std::vector<std::string>{"memory.db_path"});
  const std::string settings = read_file(data() / "config.yaml").value_or("");
  EXPECT_NE(settings.find("backed-up"), std::string::npos) << settings;
  EXPECT_NE(settings.find(db.string()), std::string::npos) << settings;
  EXPECT_TRUE(memory::staged_database_waits(db));
  EXPECT_FALSE(fs::exists(data() / "memory.db.staged"));
  fs::remove(memory::staged_database_path(db));

  // An entry that cannot be written: nothing is, and the database is not staged.
  fs::create_directories(*backup / "skills");
  ASSERT_TRUE(write_file(*backup / "skills" / "s.md", "s"));
  ASSERT_TRUE(write_file(data() / "skills", "a file where the folder goes"));
  ASSERT_TRUE(write_file(data() / "config.yaml", "memory:\n  db_path: " + db.string() + "\n"));
  auto partly = restore_data(Context::background(), *backup, here, data() / "config.yaml", env());
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().text(),
            "restore refused, nothing was written: skills: " + (data() / "skills").string() + ": not a folder");
  EXPECT_FALSE(memory::staged_database_waits(db));
  EXPECT_EQ(read_file(data() / "config.yaml").value_or(""), "memory:\n  db_path: " + db.string() + "\n");

  // At start a missing database is looked for where the settings put it.
  fs::remove(data() / "skills");
  for (const char* f : {"tasks.json", "contacts.json", "groups.json", "llm_router.json", "growth.json", "identity.yaml"})
    ASSERT_TRUE(write_file(data() / f, f));
  fs::create_directories(data() / "skills");
  fs::create_directories(data() / "vectors");
  fs::remove(db);
  EXPECT_EQ(data_integrity_check(here, env()), 1);
  EXPECT_EQ(message_count(db), 12);
  EXPECT_FALSE(fs::exists(data() / "memory.db"));

  // A data folder the program has started in and whose database is gone makes no backup.
  ASSERT_TRUE(write_file(data() / ".initialized", "x"));
  fs::remove(db);
  auto lost = backup_data(Context::background(), here, env());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("backup incomplete, not kept: could not copy memory.db")) << lost.error().text();
}

}  // namespace
}  // namespace zuvo::updater
