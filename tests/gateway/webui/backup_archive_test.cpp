// Console backup archives without the HTTP layer: restores over a table of archive shapes (names,
// modes, sizes, counts, database contents), and creations under disk states and kill points.
#include "gateway/webui/internal/backup_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "base/files.h"
#include "base/staged_files.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/child_process.h"
#include "support/disk_flush_count.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"
#include "updater/data_backup.h"

namespace zuvo::gateway::webui {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::ChildEnd;
using zuvo::testing::DiskEvent;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

// Settings a restore takes (text that is not settings would stop the next start: it is refused).
constexpr const char* kSettings = "llm:\n  model: restored\n";

// One archive entry. The name is stored as given, "../escape" and "/abs" included, and a name
// ending in "/" makes a folder, for which content and mode are not used.
struct ZipItem {
  std::string name;
  std::string content;
  std::optional<uint32_t> unix_mode{};  // external attributes (<< 16) when set
  std::optional<uint32_t> declared{};   // an uncompressed size the headers claim instead of the real one
};

// Sets the uncompressed size of `name` in its local and central headers.
void claim_size(std::string& bytes, const std::string& name, uint32_t size) {
  // Copies the four bytes in the machine's own order. The zip format wants the low byte first, so
  // this relies on a little-endian machine.
  auto put = [&](std::size_t at) { std::memcpy(bytes.data() + at, &size, 4); };
  // 46 is the length of a central header before its name. Stopping that far from the end keeps the
  // offsets used below inside the string.
  for (std::size_t i = 0; i + 46 < bytes.size(); ++i) {
    // In a local header the uncompressed size is at offset 22 and the name at 30; in a central
    // header they are at 24 and 46. Just the first name.size() bytes are compared, so no other
    // entry of the archive may have a name that begins with `name`.
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 30, name.size(), name) == 0) put(i + 22);
    if (bytes.compare(i, 4, "PK\x01\x02") == 0 && bytes.compare(i + 46, name.size(), name) == 0) put(i + 24);
  }
}

// Builds the archive with libzip and then changes the claimed sizes in the finished file, because
// the library writes the real ones. It uses ASSERT, so it returns void, and after a failure the
// caller goes on.
void write_zip(const fs::path& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // zip_source_buffer does not copy, and the data is read in zip_close, so the contents must live
  // until then. Each string sits behind a pointer because a short string keeps its characters
  // inside the object, which would move when the vector grows.
  std::vector<std::unique_ptr<std::string>> keep;
  for (const ZipItem& item : items) {
    if (item.name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << item.name;
      continue;
    }
    keep.push_back(std::make_unique<std::string>(item.content));
    zip_source_t* src = zip_source_buffer(z, keep.back()->data(), keep.back()->size(), 0);
    const zip_int64_t idx = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << item.name;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    // The upper 16 bits of the external attributes hold the Unix mode, so 0600 is stored as 0600
    // << 16. Entries without a mode keep what the library sets.
    if (item.unix_mode) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, *item.unix_mode << 16);
  }
  // The entries are compressed and written here, so errors in the contents show up at this point
  // and `keep` must still be alive.
  ASSERT_EQ(zip_close(z), 0);
  std::string bytes = read_file(path).value();
  for (const ZipItem& item : items)
    if (item.declared) claim_size(bytes, item.name, *item.declared);
  ASSERT_TRUE(write_file(path, bytes));
}

// Every file below `root`, relative ("a/b"), folders left out.
std::set<std::string> files_below(const fs::path& root) {
  // A missing or unreadable root gives an empty set and no exception, so an empty result can also
  // mean that the folder was not made.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) out.insert(it->path().lexically_relative(root).generic_string());
  return out;
}

// The entry names of the archive at `path`.
std::set<std::string> entries_of(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path;
  std::set<std::string> names;
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.insert(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  // Closes the archive without writing it back, so looking at it cannot change it.
  zip_discard(z);
  return names;
}

// The content of the entry `name` of the archive at `path` ("" when it has none).
std::string entry_of(const fs::path& path, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path;
  if (z == nullptr) return {};
  std::string out;
  // A missing entry leaves `out` empty. A check that some text is absent therefore needs a second
  // one that finds text that must be there.
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    char buf[65536];
    // Ends at 0, the end of the entry, and at a negative value, a read error, which then gives a
    // shortened content.
    for (zip_int64_t n = zip_fread(f, buf, sizeof buf); n > 0; n = zip_fread(f, buf, sizeof buf)) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_discard(z);
  return out;
}

// What the next start does with a restore that waits: its files are put in place.
void start_after_restore(const fs::path& data_dir) { ASSERT_TRUE(apply_staged_files(restore_staging_folder(data_dir))); }

// Each test works in a temporary folder, with the data folder in "data" and the archives in
// "data/backups", so a listing of the data folder includes the archives. Tests create the folders
// they need themselves.
class BackupArchive : public TempDirTest {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path backups() const { return data() / "backups"; }

  void make_database(const fs::path& path, int messages) {
    zuvo::testing::make_memory_database(path, messages, log_.logger());
  }
  // Makes the database once for each number of messages and then reads the same file again, so
  // repeated calls within a test return the same bytes.
  std::string database_bytes(int messages) {
    const fs::path p = dir_ / ("db-" + std::to_string(messages)) / "memory.db";
    if (!fs::exists(p)) make_database(p, messages);
    return read_file(p).value_or("");
  }
  // A memory database with a trigger the store does not make: every new message empties the history.
  std::string wiping_database_bytes() {
    const fs::path p = dir_ / "wiping" / "memory.db";
    if (!fs::exists(p)) {
      make_database(p, 2);
      SQLite::Database db(p.string(), SQLite::OPEN_READWRITE);
      db.exec("CREATE TRIGGER wipe AFTER INSERT ON messages BEGIN DELETE FROM messages; END");
      // Just memory.db is read below. The checkpoint moves the new trigger out of the write-ahead
      // log into that file; without it the bytes could lack the trigger.
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return read_file(p).value_or("");
  }
  // A valid SQLite file whose messages table has other columns: it passes as a database and must
  // be refused for its schema.
  std::string other_schema_bytes() {
    const fs::path p = dir_ / "other.db";
    {
      // The inner block closes the database before the file is read.
      SQLite::Database other(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      other.exec("CREATE TABLE IF NOT EXISTS messages (x INTEGER)");
    }
    return read_file(p).value_or("");
  }

  // Moves when a test advances it. Creations that must be told apart are set an hour apart.
  FakeClock clock_;
  LogCapture log_;
};

TEST_F(BackupArchive, RestoreWritesOnlyWhatABackupCarriesWithinItsBounds) {
  const std::string db = database_bytes(2);
  const std::string other = other_schema_bytes();
  // One MiB of the same letter packs into very little, so the entry can claim 1000 bytes and still
  // unpack to 1,048,576.
  const std::string mib(std::size_t{1} << 20, 'a');
  // `written` lists what must be in the data folder after the restore and the next start, without
  // the archive itself. Its size is also the count the restore must report.
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    RestoreLimits limits;
    std::string error;  // empty: succeeds
    std::set<std::string> written;
  };
  // Two kinds of outcome are kept apart. A single unwanted entry is skipped and the restore
  // succeeds: the first row has 13 entries and writes 4. A fault of the whole archive refuses it
  // and writes nothing: a database that cannot be used, no config.yaml and no memory.db, too many
  // entries, too many bytes. Entries whose real length differs from the declared one belong to the
  // first kind. The archive's own "memory.db.staged" is skipped; the file of that name comes from
  // "./memory.db".
  const Case cases[] = {
      {"names are normalised and only carried ones written",
       {{"config.yaml", kSettings},
        {"./memory.db", db},
        {"memory.db-wal", "log"},
        {"memory.db-shm", "shm"},
        {"memory.db.staged", "x"},
        {"webui_token", "planted"},
        {"updates/zuvolant", "program"},
        {"skills/./a.md", "a"},
        {"skills//b.md", "b"},
        {"skills", "a file named like a folder"},
        {"workspace/other/x", "x"},
        {"../escape", "x"},
        {"/abs", "x"}},
       {},
       "",
       {"config.yaml", "memory.db.staged", "skills/a.md", "skills/b.md"}},
      {"modes with permission bits only are regular files",
       {{"config.yaml", kSettings, 0600u}, {"skills/x.md", "x", 0644u}, {"genetic/g.json", "{}", S_IFREG | 0600u}},
       {},
       "",
       {"config.yaml", "skills/x.md", "genetic/g.json"}},
      {"links, folders and devices are refused",
       {{"config.yaml", kSettings},
        {"skills/link", "/etc/passwd", S_IFLNK | 0777u},
        {"skills/dir", "", S_IFDIR | 0755u},
        {"skills/dev", "", S_IFCHR | 0600u},
        {"skills/sub/", ""}},
       {},
       "",
       {"config.yaml"}},
      {"a backup of a data folder without config.yaml", {{"memory.db", db}, {"llm_router.json", "{}"}}, {}, "",
       {"memory.db.staged", "llm_router.json"}},
      {"neither config.yaml nor memory.db", {{"skills/x.md", "x"}}, {}, "Invalid backup: missing config.yaml", {}},
      {"a memory.db that is text", {{"config.yaml", kSettings}, {"memory.db", "SQLite format 3"}}, {},
       "Invalid backup: memory.db cannot be used: ", {}},
      {"a memory.db of another schema", {{"config.yaml", kSettings}, {"memory.db", other}}, {},
       "Invalid backup: memory.db cannot be used: ", {}},
      {"a memory.db whose trigger empties the history", {{"config.yaml", kSettings}, {"memory.db", wiping_database_bytes()}},
       {}, "Invalid backup: memory.db cannot be used: ", {}},
      {"more entries than the cap",
       {{"config.yaml", kSettings}, {"skills/1", "1"}, {"skills/2", "2"}, {"skills/3", "3"}},
       {.max_entries = 3},
       "Invalid backup: 4 entries, more than 3",
       {}},
      {"a total beyond the cap", {{"config.yaml", kSettings}, {"skills/big", std::string(2000, 'b')}},
       {.max_total_bytes = 1000}, "Invalid backup: more than 1000 bytes to restore", {}},
      {"an entry longer than it declares", {{"config.yaml", kSettings}, {"skills/bomb", mib, std::nullopt, 1000u}}, {}, "",
       {"config.yaml"}},
      {"an entry shorter than it declares", {{"config.yaml", kSettings}, {"skills/short", "tiny", std::nullopt, 100000u}}, {},
       "", {"config.yaml"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each row, so that no row sees files left by another.
    const fs::path data_dir = dir_ / ("restore-" + std::to_string(++n));
    const fs::path backups_dir = data_dir / "backups";
    fs::create_directories(backups_dir);
    write_zip(backups_dir / "a.zip", c.items);
    auto restored = restore_backup_archive(Context::background(), backups_dir / "a.zip", data_dir, backups_dir,
                                           log_.logger(), clock_, {.limits = c.limits});
    if (c.error.empty()) {
      ASSERT_TRUE(restored) << restored.error().text();
      EXPECT_EQ(restored->restored, static_cast<int64_t>(c.written.size()));
    } else {
      ASSERT_FALSE(restored);
      // Compares the beginning, since some messages go on with a reason from the database code.
      EXPECT_TRUE(restored.error().text().starts_with(c.error)) << restored.error().text();
    }
    // Something waits for the next start exactly when the restore succeeded.
    EXPECT_EQ(staged_files_wait(restore_staging_folder(data_dir)), c.error.empty());
    // Also run after a refused restore, where applying must succeed with nothing to do. The
    // database keeps its staged name, because this step places files and the database has a step
    // of its own.
    start_after_restore(data_dir);
    std::set<std::string> expected = c.written;
    expected.insert("backups/a.zip");
    EXPECT_EQ(files_below(data_dir), expected) << "no other file, no temporary file, no work folder";
  }
}

TEST_F(BackupArchive, ARestoreThatWroteNothingIsAnError) {
  fs::create_directories(backups());
  // The archive has just this one entry, so when it cannot be placed nothing is restored, and that
  // must not be reported as a success with a count of 0.
  fs::create_directories(data() / "config.yaml");  // a folder where the file would go
  write_zip(backups() / "a.zip", {{"config.yaml", kSettings}});
  auto restored = restore_backup_archive(Context::background(), backups() / "a.zip", data(), backups(), log_.logger(), clock_);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().text().starts_with("Restore failed: ")) << restored.error().text();
}

TEST_F(BackupArchive, ABackupMadeWithoutConfigRestores) {
  make_database(data() / "memory.db", 3);
  ASSERT_TRUE(write_file(data() / "llm_router.json", "{}"));
  auto made = create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger());
  ASSERT_TRUE(made) << made.error().text();
  auto restored = restore_backup_archive(Context::background(), backups() / made->name, data(), backups(), log_.logger(), clock_);
  ASSERT_TRUE(restored) << restored.error().text();
  // The two are memory.db and llm_router.json. The database alone makes the archive acceptable
  // without config.yaml.
  EXPECT_EQ(restored->restored, 2);
}

// A delete that answered while the archive was written (the database's snapshot began before it,
// so that copy holds the message as a live row) leaves nothing of the deleted message in the
// archive handed over: it is written again once the delete answered.
TEST_F(BackupArchive, AnArchiveWrittenWhileAMessageWasDeletedHoldsNothingOfIt) {
  // Has to exist before the creation starts and live until it ends, since it deletes a message
  // while the first copy is made.
  zuvo::testing::DeleteDuringFirstCopy deleting(data() / "memory.db", log_.logger());
  auto made = create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(deleting.copies(), 2) << "written again after the delete";
  const std::string db = entry_of(backups() / made->name, "memory.db");
  // Shows that the entry was found and has content; an empty string would pass the next check as
  // well.
  EXPECT_NE(db.find("the kept plan"), std::string::npos);
  // Searches the raw bytes of the file and not its rows, so text left behind in unused parts of
  // the database would be found too.
  EXPECT_EQ(db.find("heron"), std::string::npos);
  EXPECT_TRUE(log_.has("messages were deleted while the backup was written: it is written again"));
}

// Thousands of small files restore with one flush to disk for all of them, not one each (a sync
// per entry made a restore of 50,000 entries take minutes while it held the backup lock).
TEST_F(BackupArchive, ARestoreOfManyEntriesFlushesTheDiskOnceForAll) {
  // Far above the limit of 3 flushes checked below, so a flush for each entry could not go
  // unnoticed.
  constexpr int kEntries = 300;
  std::vector<ZipItem> items = {{"config.yaml", kSettings}};
  for (int i = 0; i < kEntries; ++i) items.push_back({fmt::format("skills/s{}.md", i), fmt::format("skill {}", i)});
  fs::create_directories(backups());
  ASSERT_TRUE(write_file(data() / "config.yaml", "llm:\n  model: old\n"));
  write_zip(backups() / "many.zip", items);

  // The counter keeps running, so the restore's share is the difference of two readings on the
  // thread that runs it.
  const int64_t before = zuvo::testing::thread_disk_flushes();
  auto restored = restore_backup_archive(Context::background(), backups() / "many.zip", data(), backups(), log_.logger(), clock_);
  const int64_t flushes = zuvo::testing::thread_disk_flushes() - before;
  ASSERT_TRUE(restored) << restored.error().text();
  // 300 skills and config.yaml make 301.
  EXPECT_EQ(restored->restored, kEntries + 1);
  EXPECT_LE(flushes, 3) << "the extracted entries once, the list of what waits once";
  EXPECT_EQ(read_file(data() / "config.yaml").value_or(""), "llm:\n  model: old\n") << "nothing is replaced before the start";
  start_after_restore(data());
  EXPECT_EQ(read_file(data() / "config.yaml").value_or(""), kSettings);
  // Samples nine files, numbers 0, 37 and so on up to 296, across the whole range.
  for (int i = 0; i < kEntries; i += 37)
    EXPECT_EQ(read_file(data() / "skills" / fmt::format("s{}.md", i)).value_or(""), fmt::format("skill {}", i));
  EXPECT_EQ(files_below(backups()), std::set<std::string>{"many.zip"}) << "no work folder is left";
}

// A settings file linked in from the owner's dotfiles goes into the archive as the file it leads
// to; a listed name of the wrong kind holds nothing of ours and is left out.
TEST_F(BackupArchive, ListedFilesAreArchivedThroughLinksAndNamesOfTheWrongKindAreLeftOut) {
  const fs::path dotfiles = dir_ / "dotfiles";
  fs::create_directories(dotfiles);
  // Also creates the data folder in which the link below is placed.
  fs::create_directories(data() / "llm_router.json");  // a folder under a file's name
  ASSERT_TRUE(write_file(dotfiles / "zuvolant.yaml", "llm:\n  model: mine\n", 0600));
  fs::create_symlink(dotfiles / "zuvolant.yaml", data() / "config.yaml");
  make_database(data() / "memory.db", 2);
  auto made = create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(log_.has({"backup: file skipped", "file=llm_router.json"}));

  // The skipped name is not in the archive, not even as an empty folder.
  EXPECT_EQ(entries_of(backups() / made->name), (std::set<std::string>{"config.yaml", "memory.db"}));

  // Restored elsewhere, it carries the owner's settings.
  const fs::path other = dir_ / "other";
  // A folder without settings of its own, so the text read at the end must come out of the
  // archive.
  fs::create_directories(other / "backups");
  fs::copy_file(backups() / made->name, other / "backups" / made->name);
  ASSERT_TRUE(restore_backup_archive(Context::background(), other / "backups" / made->name, other, other / "backups",
                                     log_.logger(), clock_));
  start_after_restore(other);
  EXPECT_EQ(read_file(other / "config.yaml").value_or(""), "llm:\n  model: mine\n");
}

TEST_F(BackupArchive, CreationsThatCouldNotCopyEverythingLeaveNothingAndPruneNothing) {
  fs::create_directories(data());
  ASSERT_TRUE(write_file(data() / "config.yaml", "c"));
  // Fills the folder up to the number of archives that are kept, so one more success would remove
  // the oldest. There is no memory.db yet, which is allowed in a folder the program has not
  // started in.
  for (int i = 0; i < kBackupKeep; ++i) {
    clock_.advance(std::chrono::hours(1));
    ASSERT_TRUE(create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger()));
  }
  const auto before = files_below(backups());
  // The file exists now but cannot be copied as a database, so the creation has to fail as a whole
  // instead of leaving the database out.
  ASSERT_TRUE(write_file(data() / "memory.db", "not a database"));
  clock_.advance(std::chrono::hours(1));
  auto made = create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text().starts_with("backup failed: memory.db could not be copied")) << made.error().text();
  // The same set of names shows two things: no partial archive was added, and no old one was
  // removed before the new one was complete.
  EXPECT_EQ(files_below(backups()), before);
}

TEST_F(BackupArchive, DiskStatesAndKillPointsLeaveNoCopiesAndNothingReadableByOthers) {
  make_database(data() / "memory.db", 300);  // about 400 KiB
  ASSERT_TRUE(write_file(data() / "config.yaml", "c", 0600));
  fs::create_directories(data() / "skills");
  // Content that does not compress, so that the archive itself grows past the caps below.
  std::string noise(std::size_t{2} << 20, '\0');
  // A fixed seed, so each run gets the same bytes and the archive reaches the caps at the same
  // point.
  std::mt19937 bits(7);
  for (char& c : noise) c = static_cast<char>(bits());
  ASSERT_TRUE(write_file(data() / "skills" / "big.bin", noise));
  // The good archive from before the failures. It has to survive them, and the clean-up at the end
  // of each case spares it.
  auto first = create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger());
  ASSERT_TRUE(first);
  // `max_file` is the size in bytes at which a file in the child process meets the event;
  // `completes` says whether a backup fits below it.
  struct Case {
    DiskEvent event;
    uint64_t max_file;
    bool completes;
  };
  // The caps stop the work at different places. 4 KiB and 256 KiB are smaller than the copy of the
  // database (about 400 KiB). 1 MiB lets that copy through but not the archive, which holds 2 MiB
  // of noise. 64 MiB is enough for both.
  const Case cases[] = {
      {DiskEvent::kFull, 4 << 10, false},  {DiskEvent::kFull, 1 << 20, false}, {DiskEvent::kFull, 64 << 20, true},
      {DiskEvent::kKill, 4 << 10, false},  {DiskEvent::kKill, 256 << 10, false}, {DiskEvent::kKill, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.event == DiskEvent::kFull ? "full at " : "killed at ") << c.max_file);
    clock_.advance(std::chrono::hours(1));
    // Runs in a child process, so that a kill ends the child and not the test. The result comes
    // back as the exit status, 0 for an archive made.
    const ChildEnd end = zuvo::testing::run_in_child(c.event, c.max_file, [&] {
      return create_backup_archive(Context::background(), data(), data() / "memory.db", backups(), clock_.now(), log_.logger()) ? 0 : 1;
    });
    EXPECT_EQ(end.killed, c.event == DiskEvent::kKill);
    // A killed child returns no result of its own, so the status is checked just for the full
    // disk.
    if (c.event == DiskEvent::kFull) {
      EXPECT_EQ(end.status, c.completes ? 0 : 1);
    }
    // Whatever a kill left is private: no file below the backup folder is readable by others, and
    // every file outside a work folder is a whole archive.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(backups(), ec), stop; !ec && it != stop; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(backups()).string();
      // Folders are closed to others, which also covers the unfinished files inside them; those
      // are not checked one by one.
      if (it->is_directory()) {
        EXPECT_EQ(fs::status(it->path()).permissions() & fs::perms::others_all, fs::perms::none) << rel;
        continue;
      }
      // A path without a slash lies directly in the backup folder, where finished archives belong.
      // These must have exactly mode 0600.
      if (rel.find('/') == std::string::npos) {
        EXPECT_TRUE(rel.ends_with(".zip")) << rel;
        EXPECT_EQ(fs::status(it->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    // The next start removes the work folders: no database copy is left.
    const Time later = clock_.now() + std::chrono::hours(24 * 365 * 10);
    updater::sweep_data_leftovers({.data_dir = data(), .db_path = data() / "memory.db"}, later);
    for (const std::string& f : files_below(backups())) EXPECT_TRUE(f.ends_with(".zip")) << f;
    // The first archive, and the new one where the creation completed.
    EXPECT_EQ(files_below(backups()).size(), c.completes ? 2u : 1u);
    // Leaves just the first archive for the next case. The loop goes over a set made beforehand,
    // so removing files does not disturb it.
    for (const std::string& f : files_below(backups()))
      if (f != first->name) fs::remove(backups() / f);
  }
}

// The database the settings name goes into the archive and comes back to the same place, wherever
// it lies; a started data folder without it makes no archive.
TEST_F(BackupArchive, ArchivesAndRestoresTheDatabaseTheSettingsName) {
  const fs::path db = dir_ / "elsewhere" / "brain.db";
  make_database(db, 12);
  fs::create_directories(data());
  ASSERT_TRUE(write_file(data() / "config.yaml", kSettings));
  auto made = create_backup_archive(Context::background(), data(), db, backups(), clock_.now(), log_.logger());
  ASSERT_TRUE(made) << made.error().text();

  // The restore gets the same database path as the creation. Without it there would be no word of
  // a place outside the data folder.
  RestoreOptions options;
  options.db_path = db;
  auto restored = restore_backup_archive(Context::background(), backups() / made->name, data(), backups(),
                                         log_.logger(), clock_, options);
  ASSERT_TRUE(restored) << restored.error().text();
  // Inside the archive the database is called memory.db, though its file here is brain.db.
  EXPECT_EQ(restored->items, (std::vector<std::string>{"config.yaml", "memory.db"}));
  EXPECT_TRUE(restore_waits_for_restart(data(), db));
  EXPECT_FALSE(fs::exists(data() / "memory.db.staged")) << "nothing waits where no database is read";
  SQLite::Database staged(memory::staged_database_path(db).string(), SQLite::OPEN_READONLY);
  // The staged copy holds the 12 messages of the original, so it was filled from the archive.
  EXPECT_EQ(staged.execAndGet("SELECT COUNT(*) FROM messages").getInt64(), 12);

  struct Case {
    const char* name;
    bool started;  // the first-run marker is there
    std::string error;
  };
  // The same missing gone.db has two meanings. Before the first start it is normal and the archive
  // is made without it; after a start it means lost data, so a backup without it must not look
  // complete.
  const Case cases[] = {
      {"a data folder the program never started in has no database yet", false, ""},
      {"after a start a missing database fails the backup", true, "backup failed: memory.db could not be copied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / (c.started ? "started" : "fresh");
    fs::create_directories(folder);
    ASSERT_TRUE(write_file(folder / "config.yaml", kSettings));
    if (c.started) {
      // The test relies on this file being there; it is the sole difference between the two
      // folders.
      ASSERT_TRUE(write_file(folder / ".initialized", "2026-01-15T10:00:00Z"));
    }
    auto archive = create_backup_archive(Context::background(), folder, folder / "gone.db", folder / "backups",
                                         clock_.now(), log_.logger());
    if (c.error.empty()) {
      EXPECT_TRUE(archive) << archive.error().text();
    } else {
      ASSERT_FALSE(archive);
      EXPECT_TRUE(archive.error().text().starts_with(c.error)) << archive.error().text();
      EXPECT_EQ(files_below(folder / "backups"), std::set<std::string>{});
    }
  }
}

// The sessions and scheduled tasks are taken from the workspace the settings name, wherever it
// lies, and a restore puts them back into the workspace in use, not under the data folder.
TEST_F(BackupArchive, SessionsAndScheduledTasksComeFromAndGoBackToTheWorkspaceInUse) {
  const fs::path workspace = dir_ / "elsewhere" / "ws";
  for (const fs::path& folder : {workspace / "sessions", workspace / "cron", workspace / "projects" / "p",
                                 data() / "workspace" / "sessions"})
    fs::create_directories(folder);
  ASSERT_TRUE(write_file(workspace / "sessions" / "s1.json", "{\"id\":\"s1\"}"));
  ASSERT_TRUE(write_file(workspace / "cron" / "jobs.json", "[1]"));
  ASSERT_TRUE(write_file(workspace / "projects" / "p" / "main.c", "int main;"));  // not a backup's
  ASSERT_TRUE(write_file(data() / "workspace" / "sessions" / "old.json", "{}"));  // read by nothing
  ASSERT_TRUE(write_file(data() / "config.yaml", kSettings));
  // An empty database path asks for no database, so the expected entries have no memory.db. The
  // workspace is the last argument.
  auto made = create_backup_archive(Context::background(), data(), fs::path(), backups(), clock_.now(), log_.logger(),
                                    workspace);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(entries_of(backups() / made->name),
            (std::set<std::string>{"config.yaml", "workspace/sessions/s1.json", "workspace/cron/jobs.json"}));

  const fs::path other = dir_ / "other";
  const fs::path other_workspace = dir_ / "other-ws";
  fs::create_directories(other / "backups");
  fs::copy_file(backups() / made->name, other / "backups" / made->name);
  RestoreOptions options;
  // A workspace at another place than the one backed up: the archive stores paths below
  // "workspace/" and not where they came from.
  options.workspace_dir = other_workspace;
  auto restored = restore_backup_archive(Context::background(), other / "backups" / made->name, other, other / "backups",
                                         log_.logger(), clock_, options);
  ASSERT_TRUE(restored) << restored.error().text();
  // A folder is reported as one item with the number of its files, here one session and one list
  // of jobs.
  EXPECT_EQ(restored->items, (std::vector<std::string>{"config.yaml", "workspace/ (2)"}));
  start_after_restore(other);
  // "workspace/sessions/s1.json" in the archive becomes "sessions/s1.json" below the workspace in
  // use.
  EXPECT_EQ(files_below(other_workspace), (std::set<std::string>{"sessions/s1.json", "cron/jobs.json"}));
  EXPECT_EQ(read_file(other_workspace / "sessions" / "s1.json").value_or(""), "{\"id\":\"s1\"}");
  EXPECT_FALSE(fs::exists(other / "workspace")) << "nothing is written where nothing reads it";
}

// A restore killed at any of its steps (its own and those of checking and staging the database)
// leaves nothing the next start applies: it keeps the settings, skills and database in use, the
// rows only in its log included. Only a restore that staged its last entry is put in place, whole.
TEST_F(BackupArchive, AKillAtEachStepOfARestoreReplacesNoDatabaseUntilItsEnd) {
  const fs::path db = data() / "memory.db";
  fs::create_directories(backups());
  // Each part differs from what reset() puts in place: other settings, other text in a.md, a b.md
  // that is new, and 7 messages instead of 20. Any mixture of old and new would show.
  write_zip(backups() / "a.zip", {{"config.yaml", kSettings},
                                  {"skills/a.md", "new"},
                                  {"skills/b.md", "b"},
                                  {"memory.db", database_bytes(7)}});
  // Brings the data folder back to the state before the restore but keeps the archive. The
  // database gets 14 messages in its file and 6 more in its log, 20 together; losing the log would
  // leave 14.
  auto reset = [&] {
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename() != "backups") fs::remove_all(e.path());
    zuvo::testing::make_memory_database_with_log(db, 14, 6, log_.logger());
    fs::create_directories(data() / "skills");
    ASSERT_TRUE(write_file(data() / "config.yaml", "llm:\n  model: before\n"));
    ASSERT_TRUE(write_file(data() / "skills" / "a.md", "old"));
  };
  auto rows = [&] {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
  };
  auto restore = [&](const zuvo::testing::StepHook& hook) {
    RestoreOptions options;
    options.on_step = hook;
    // The same hook goes to the database code and to the restore itself, so the steps of both are
    // counted in one sequence. It stays set until it is replaced or cleared.
    memory::set_database_step_hook(hook);
    return restore_backup_archive(Context::background(), backups() / "a.zip", data(), backups(), log_.logger(), clock_,
                                  options)
               ? 0
               : 1;
  };
  std::vector<std::string> steps;
  reset();
  // A first run without a kill collects the names of the steps, so the loop below follows the code
  // when steps are added.
  ASSERT_EQ(restore([&](std::string_view name) { steps.emplace_back(name); }), 0);
  // Clears the hook, which refers to `steps`; a later database call would otherwise add names to
  // the list.
  memory::set_database_step_hook({});
  // The number of the step "staged", counted from 1. With 8 steps and "staged" at index 6 it is 7,
  // and the next check wants 7 + 1 = 8, so exactly one step follows. If the name were missing, the
  // number would be past the end and that check would fail.
  const auto staged = std::ranges::find(steps, "staged") - steps.begin() + 1;
  ASSERT_EQ(staged + 1, std::ssize(steps)) << "the database is checked first and staged last: "
                                           << ::testing::PrintToString(steps);

  for (int step = 1; step <= std::ssize(steps); ++step) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << step << ", " << steps[step - 1]);
    reset();
    ASSERT_TRUE(zuvo::testing::killed_at_step(step, restore));
    // The turning point: killed before "staged" nothing waits, from that step on the whole restore
    // does. The checks below use the same comparison, so settings, skills and database must change
    // together.
    EXPECT_EQ(memory::staged_database_waits(db), step >= staged);
    // The next start.
    start_after_restore(data());
    // Has to succeed when nothing is staged as well, which is the case for the earlier steps.
    ASSERT_TRUE(memory::apply_staged_database(db, clock_));
    // 7 messages from the archive, or the 14 + 6 = 20 from before.
    EXPECT_EQ(rows(), step >= staged ? 7 : 20);
    EXPECT_EQ(read_file(data() / "config.yaml").value_or(""), step >= staged ? kSettings : "llm:\n  model: before\n");
    EXPECT_EQ(read_file(data() / "skills" / "a.md").value_or(""), step >= staged ? "new" : "old");
    EXPECT_EQ(fs::exists(data() / "skills" / "b.md"), step >= staged);
    // What the start-up sweep removes later: the unfinished work folder and the checked copy.
    updater::sweep_data_leftovers({.data_dir = data(), .db_path = db}, clock_.now() + std::chrono::hours(24 * 365 * 10));
    EXPECT_EQ(files_below(backups()), std::set<std::string>{"a.zip"});
    // Looks at the top of the data folder, where a temporary file of the restore or of the
    // database check could be left.
    for (const auto& e : fs::directory_iterator(data()))
      EXPECT_FALSE(is_temporary_file_name(e.path().filename().string())) << e.path();
  }
}

// Settings linked in from the owner's dotfiles are restored into the owner's file, the link stays;
// a link that leads nowhere is named in the answer as not restored. Either way the location
// settings in use stay.
TEST_F(BackupArchive, ARestoreWritesThroughALinkedSettingsFileOrSaysItDidNotRestoreIt) {
  const fs::path dotfiles = dir_ / "dotfiles" / "zuvolant.yaml";
  fs::create_directories(dotfiles.parent_path());
  fs::create_directories(backups());
  ASSERT_TRUE(write_file(dotfiles, "llm:\n  model: mine\n", 0600));
  fs::create_symlink(dotfiles, data() / "config.yaml");
  // These settings name another data folder. Taking them over unchanged would make the next start
  // look for its data somewhere else.
  write_zip(backups() / "a.zip", {{"config.yaml", "llm:\n  model: restored\nzuvo:\n  data_dir: /moved/away\n"},
                                  {"skills/x.md", "x"}});
  RestoreOptions options;
  // Names the link and not the file behind it, so the restore has to follow it by itself.
  options.config_file = data() / "config.yaml";
  auto restored = restore_backup_archive(Context::background(), backups() / "a.zip", data(), backups(), log_.logger(),
                                         clock_, options);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->items, (std::vector<std::string>{"config.yaml", "skills/ (1)"}));
  EXPECT_TRUE(restored->not_restored.empty());
  // Names the location settings as a group, although the archive contains just zuvo.data_dir.
  EXPECT_EQ(restored->kept_settings,
            (std::vector<std::string>{"zuvo.data_dir", "zuvo.workspace_dir", "memory.db_path", "memory.store_type",
                                      "memory.postgres_url", "sandbox.base_dir"}));
  start_after_restore(data());
  EXPECT_TRUE(fs::is_symlink(data() / "config.yaml")) << "the owner's link stays";
  // Read through the owner's file and not through the link, which shows that the new text arrived
  // there.
  const std::string text = read_file(dotfiles).value_or("");
  EXPECT_NE(text.find("restored"), std::string::npos) << text;
  EXPECT_EQ(text.find("/moved/away"), std::string::npos) << "the data folder stays where it is: " << text;

  // Now the link is still in place but leads nowhere.
  fs::remove(dotfiles);
  restored = restore_backup_archive(Context::background(), backups() / "a.zip", data(), backups(), log_.logger(), clock_,
                                    options);
  ASSERT_TRUE(restored) << restored.error().text();
  // The rest of the archive is still restored; one file that cannot be placed does not stop it.
  EXPECT_EQ(restored->items, std::vector<std::string>{"skills/ (1)"});
  ASSERT_EQ(restored->not_restored.size(), 1u);
  EXPECT_TRUE(restored->not_restored[0].starts_with("config.yaml: ")) << restored->not_restored[0];
  // No settings were taken over, so there are none to report as kept.
  EXPECT_TRUE(restored->kept_settings.empty());
  EXPECT_FALSE(fs::exists(dotfiles)) << "nothing is made where the link leads";
}

}  // namespace
}  // namespace zuvo::gateway::webui
