#include "memory/store/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "memory/store/database_file.h"
#include "memory/store/db_time.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/memory_database.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::memory {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
namespace fs = std::filesystem;

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

int64_t scalar(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::vector<std::string> ids_of(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

using zuvo::testing::LogCapture;

// The default VFS with its sleep watched, for as long as it lives: SQLite's busy handler sleeps
// between its tries, so a sleep shows that a connection waits for a lock. Connections opened
// meanwhile use it; close them before it goes.
class SleepWatchingVfs {
 public:
  SleepWatchingVfs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "zuvo-sleep-watching";
    vfs_.xSleep = &SleepWatchingVfs::sleep;
    current_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SleepWatchingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    current_ = nullptr;
  }
  SleepWatchingVfs(const SleepWatchingVfs&) = delete;
  SleepWatchingVfs& operator=(const SleepWatchingVfs&) = delete;

  // Waits until connections slept `count` times in all or `done` holds; true for the sleeps.
  bool wait_for_sleep(const std::function<bool()>& done, int count = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, zuvo::testing::kWait, [&] { return sleeps_ >= count || done(); });
    return sleeps_ >= count;
  }
  // Wakes wait_for_sleep to look at its `done` again.
  void poke() { cv_.notify_all(); }
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  static int sleep(sqlite3_vfs*, int microseconds) {
    SleepWatchingVfs* self = current_;
    {
      std::lock_guard lock(self->mu_);
      ++self->sleeps_;
    }
    self->cv_.notify_all();
    return self->base_->xSleep(self->base_, microseconds);
  }

  static inline SleepWatchingVfs* current_ = nullptr;
  sqlite3_vfs* const base_;
  sqlite3_vfs vfs_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeps_ = 0;
};

// Another program that keeps the write-ahead log from being read, as one stuck in a checkpoint can:
// a child process (POSIX locks belong to a process) holds the shared index's read-mark locks until
// this ends.
class LogReadLockHolder {
 public:
  explicit LogReadLockHolder(const fs::path& shm) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(shm.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kReadMarkLocks;
      lock.l_len = kReadMarkCount;
      // The store's own checkpoint may hold a read mark for a moment: try again, for a bounded time.
      char locked = 0;
      for (int tries = 0; fd >= 0 && locked == 0 && tries < 1000; ++tries) {
        if (::fcntl(fd, F_SETLK, &lock) == 0) {
          locked = 1;
        } else {
          ::usleep(10'000);
        }
      }
      (void)!::write(ready[1], &locked, 1);
      char c = 0;
      (void)!::read(release[0], &c, 1);  // until this process lets go, or ends
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char locked = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &locked, 1) == 1 && locked == 1;
    ::close(ready[0]);
  }
  ~LogReadLockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LogReadLockHolder(const LogReadLockHolder&) = delete;
  LogReadLockHolder& operator=(const LogReadLockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  // Where SQLite's shared index keeps the locks of the log's five read marks.
  static constexpr off_t kReadMarkLocks = 123;
  static constexpr off_t kReadMarkCount = 5;
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// The user without rights of its own ("nobody").
constexpr uid_t kNobody = 65534;

class SQLiteStoreTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override { store_ = open(); }

  std::unique_ptr<SQLiteStore> open() {
    auto s = SQLiteStore::open(db_path(), logs_.logger(), clock_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  fs::path db_path() const { return dir_ / "data" / "memory.db"; }
  fs::path shm_path() const {
    fs::path shm = db_path();
    shm += "-shm";
    return shm;
  }
  // After calls found the file unreadable: the store's probe, waiting on the clock, gets its turn;
  // true once a read goes through again.
  bool probe_reads_again() {
    if (!clock_.wait_for_sleepers(1, zuvo::testing::kWait)) return false;
    clock_.advance(seconds(1));
    return zuvo::testing::eventually([&] { return store_->get_recent_messages(ctx_, 5).has_value(); });
  }

  StoredMessage message(std::string content, std::string chat = "c-zuvo-default", Time at = {}) {
    StoredMessage m;
    m.id = new_uuid();
    m.session_id = "session-1";
    m.role = "user";
    m.content = std::move(content);
    m.source = "webui";
    m.chat_id = std::move(chat);
    m.user_id = "owner";
    m.created_at = is_zero(at) ? next_time() : at;
    return m;
  }
  StoredMessage save(std::string content, std::string chat = "c-zuvo-default") {
    StoredMessage m = message(std::move(content), std::move(chat));
    EXPECT_TRUE(store_->save_message(ctx_, m));
    return m;
  }
  Episode episode(std::string summary, double importance, Time created = {}) {
    Episode e;
    e.id = new_uuid();
    e.session_id = "session-1";
    e.summary = std::move(summary);
    e.key_topics = "topic-a, topic-b";
    e.emotion = "happy";
    e.importance = importance;
    e.msg_count = 4;
    e.start_time = clock_.now() - hours(2);
    e.end_time = clock_.now() - hours(1);
    e.created_at = is_zero(created) ? next_time() : created;
    e.facts = "fact text";
    e.decisions = "decision text";
    e.entities = "entity text";
    e.category = "directive";
    return e;
  }
  // Strictly increasing times before the fake "now".
  Time next_time() { return clock_.now() - hours(24) + seconds(++tick_); }

  Context ctx_ = Context::background();
  FakeClock clock_;
  LogCapture logs_;
  std::unique_ptr<SQLiteStore> store_;
  int tick_ = 0;
};

// ---- opening -----------------------------------------------------------------------------------

TEST_F(SQLiteStoreTest, FreshFolderGetsTheWholeSchemaInWalModeWithPrivateFiles) {
  ASSERT_TRUE(store_);
  save("hello");  // makes the -wal and -shm companions appear
  SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                       "('messages', 'episodes', 'kv', 'knowledge_triples', 'procedures')"),
            5);
  // Ordinary tables, leaving out the shadow tables FTS5 keeps for its two indexes and the CJK
  // sidecar index (checked on its own below).
  const std::string not_sidecar = " AND name NOT LIKE '%\\_cjk%' ESCAPE '\\'";
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE TABLE%' "
                       "AND name NOT LIKE '%\\_fts\\_%' ESCAPE '\\'" + not_sidecar),
            6);  // with row_counts
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'" + not_sidecar), 2);
  // The five index triggers and four count triggers for each of the four counted tables.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'" + not_sidecar), 21);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('messages_cjk_text', 'messages_cjk', "
                       "'episodes_cjk_text', 'episodes_cjk')"),
            4);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%\\_cjk%' ESCAPE '\\'"), 6);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 10);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('episodes')"), 17);

  EXPECT_EQ(file_mode(db_path().parent_path()), 0750u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = db_path();
    p += suffix;
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(file_mode(p), 0600u) << p;
  }
  EXPECT_TRUE(logs_.has("sqlite pragmas applied"));
  EXPECT_TRUE(logs_.has("count=9"));
  EXPECT_TRUE(logs_.has("episodes FTS5 index rebuilt (summary, key_topics, facts, decisions, entities)"));
  EXPECT_TRUE(logs_.has("CJK search index built"));
}

// A folder the program may not write to (SQLite keeps the -wal and -shm files beside the database)
// fails the open naming the folder, not only SQLite's "unable to open database file". Run as a user
// without rights there (root may write anywhere), in a child process.
TEST_F(SQLiteStoreTest, AnOpenInAFolderThatCannotBeWrittenNamesTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  store_.reset();
  const fs::path folder = db_path().parent_path();
  ASSERT_EQ(::chown(db_path().c_str(), kNobody, kNobody), 0);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db_path();
    companion += suffix;
    std::error_code ec;
    fs::remove(companion, ec);
  }
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder.parent_path(), fs::perms(0711));  // the way to it is open
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text = "could not change user";
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      FakeClock clock;
      auto opened = SQLiteStore::open(db_path(), discard_logger(), clock);
      text = opened ? std::string("opened") : opened.error().text();
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(said.find("the folder " + folder.string() + " cannot be written by this program"), std::string::npos)
      << said;
}

// A NULL time reads by its column's rule: refused where the column has a default (the message
// database/sql gives), the zero time where it may be unset (a procedure never used).
TEST_F(SQLiteStoreTest, NullTimesReadByTheirColumnsRule) {
  struct Case {
    const char* name;
    const char* insert;
    bool refused;
  };
  const Case cases[] = {
      {"triple created_at",
       "INSERT INTO knowledge_triples (id, subject, predicate, object, created_at, updated_at) "
       "VALUES ('t', 'cat', 'likes', 'fish', NULL, '2025-01-01 10:00:00')",
       true},
      {"procedure created_at",
       "INSERT INTO procedures (id, action, context_pattern, last_used, created_at) "
       "VALUES ('p', 'deploy', 'ctx', '2025-01-01 10:00:00', NULL)",
       true},
      {"procedure last_used",
       "INSERT INTO procedures (id, action, context_pattern, last_used, created_at) "
       "VALUES ('p', 'deploy', 'ctx', NULL, '2025-01-01 10:00:00')",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
      db.exec("DELETE FROM knowledge_triples; DELETE FROM procedures");
      db.exec(c.insert);
    }
    auto triples = store_->search_triples(ctx_, "", "", -1);
    auto procedures = store_->get_best_procedure(ctx_, "deploy", -1);
    const Error* refusal = !triples ? &triples.error() : !procedures ? &procedures.error() : nullptr;
    ASSERT_EQ(refusal != nullptr, c.refused) << (refusal ? refusal->text() : "");
    if (refusal) {
      EXPECT_NE(refusal->text().find("converting NULL to time is unsupported"), std::string::npos) << refusal->text();
    } else {
      ASSERT_EQ(procedures->size(), 1u);
      EXPECT_TRUE(is_zero(procedures->at(0).last_used));
    }
  }
}

TEST_F(SQLiteStoreTest, ExistingLooseFileIsTightened) {
  store_.reset();
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  store_ = open();
  EXPECT_EQ(file_mode(db_path()), 0600u);
}

TEST_F(SQLiteStoreTest, ReopeningChangesNothingAndKeepsACurrentEpisodeIndex) {
  StoredMessage m = save("persistent kiwi");
  Episode e = episode("a talk about kiwi fruit", 0.7);
  ASSERT_TRUE(store_->save_episode(ctx_, e));
  ASSERT_TRUE(store_->close());
  store_.reset();

  logs_.clear();
  store_ = open();
  ASSERT_TRUE(store_);
  EXPECT_FALSE(logs_.has("episode migration failed"));
  EXPECT_FALSE(logs_.has("episodes FTS5 index rebuilt"));
  EXPECT_FALSE(logs_.has("CJK search index built"));
  EXPECT_FALSE(logs_.has("row counts table built"));
  SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 27);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('episodes')"), 17);
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "kiwi", 10).value()), std::vector{m.id});
  EXPECT_EQ(ids_of(store_->search_episodes_fts(ctx_, "fruit", 10).value()), std::vector{e.id});
  EXPECT_EQ(store_->stats(ctx_).value().episode_count, 1);
}

// The episode index is rebuilt at opening only when it lacks a part, has another shape or does not
// cover the table's rows; each damage below is noticed and repaired.
TEST_F(SQLiteStoreTest, EpisodeIndexIsRebuiltOnlyWhenItDisagrees) {
  Episode e = episode("a talk about kiwi fruit", 0.7);
  ASSERT_TRUE(store_->save_episode(ctx_, e));
  const char* damages[] = {
      "DROP TRIGGER episodes_au",
      "DROP TABLE episodes_fts",
      "INSERT INTO episodes_fts(episodes_fts) VALUES ('delete-all')",  // an index that lost its rows
      R"sql(CREATE TABLE x(a); DROP TRIGGER episodes_ai;
            CREATE TRIGGER episodes_ai AFTER INSERT ON episodes BEGIN SELECT 1; END)sql",  // another shape
  };
  for (const char* damage : damages) {
    store_.reset();
    {
      SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
      db.exec(damage);
    }
    logs_.clear();
    store_ = open();
    ASSERT_TRUE(store_);
    EXPECT_TRUE(logs_.has("episodes FTS5 index rebuilt")) << damage;
    EXPECT_EQ(ids_of(store_->search_episodes_fts(ctx_, "fruit", 10).value()), std::vector{e.id}) << damage;
    store_.reset();
    logs_.clear();
    store_ = open();
    EXPECT_FALSE(logs_.has("episodes FTS5 index rebuilt")) << damage;
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE IF EXISTS x");
  }
}

// A Chinese word inside a longer sentence among 10^5 rows is answered by the CJK sidecar index:
// the rows written before it existed are back-filled when a store opens the file, a row saved
// through the store is indexed at once, and without its index entry the row is not found at all.
TEST_F(SQLiteStoreTest, ChineseWordIsFoundThroughTheSidecarIndexAmongManyRows) {
  constexpr int kRows = 100000;
  store_.reset();
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE messages_cjk; DROP TABLE messages_cjk_text");  // a file from before the sidecar
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db,
                             "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, "
                             "created_at, metadata) VALUES (?, 's', 'user', ?, 'webui', 'c', 'owner', ?, '')");
    for (int i = 0; i < kRows; ++i) {
      insert.bind(1, fmt::format("m-{}", i));
      insert.bind(2, i % 2 ? fmt::format("第{}条消息：我们讨论了项目的进度和下一步计划", i)
                           : fmt::format("message {} about the project plan", i));
      insert.bind(3, format_db_time(next_time()));
      insert.exec();
      insert.reset();
    }
    insert.bind(1, "old-weather");
    insert.bind(2, "昨天天气不错，我们聊了很久");
    insert.bind(3, format_db_time(next_time()));
    insert.exec();
    tx.commit();
  }
  store_ = open();
  ASSERT_TRUE(store_);
  EXPECT_TRUE(logs_.has("CJK search index built"));
  StoredMessage fresh = save("今天天气很好，我们去公园散步吧");

  auto found = store_->search_messages(ctx_, "天气", 10);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> ids = ids_of(*found);
  std::vector<std::string> want{"old-weather", fresh.id};
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "天气 公园", 10).value()), std::vector{fresh.id});
  EXPECT_TRUE(store_->search_messages(ctx_, "天气预报", 10).value().empty());

  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement drop(db, "DELETE FROM messages_cjk_text WHERE id = (SELECT rowid FROM messages WHERE id = ?)");
    drop.bind(1, fresh.id);
    ASSERT_EQ(drop.exec(), 1);
  }
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "天气", 10).value()), std::vector<std::string>{"old-weather"});
  // A deleted row takes its index entry with it, whichever connection deletes it.
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM messages WHERE id = 'old-weather'");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages_cjk_text WHERE text LIKE '%天气%'"), 0);
  }
  EXPECT_TRUE(store_->search_messages(ctx_, "天气", 10).value().empty());
}

TEST_F(SQLiteStoreTest, OldFileGainsTheExtendedEpisodeColumnsAndItsRowsAreIndexed) {
  store_.reset();
  const fs::path old_path = dir_ / "old" / "memory.db";
  fs::create_directories(old_path.parent_path());
  {
    SQLite::Database db(old_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"sql(
      CREATE TABLE episodes (
        id TEXT PRIMARY KEY, session_id TEXT NOT NULL, summary TEXT NOT NULL,
        key_topics TEXT DEFAULT '', emotion TEXT DEFAULT '', importance REAL DEFAULT 0.5,
        msg_count INTEGER DEFAULT 0, start_time DATETIME NOT NULL, end_time DATETIME NOT NULL,
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO episodes (id, session_id, summary, key_topics, start_time, end_time, created_at)
      VALUES ('old-1', 's', 'remembered the pelican', 'birds',
              '2025-01-01 10:00:00 +0000 UTC', '2025-01-01 11:00:00 +0000 UTC', '2025-01-01 12:00:00');)sql");
  }
  auto opened = SQLiteStore::open(old_path, logs_.logger(), clock_);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& store = **opened;
  {
    SQLite::Database db(old_path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT facts, decisions, entities, category, decay_at IS NULL, last_accessed IS NULL, "
                        "access_count FROM episodes WHERE id = 'old-1'");
    ASSERT_TRUE(q.executeStep());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.getColumn(i).getString(), "");
    EXPECT_EQ(q.getColumn(4).getInt(), 1);
    EXPECT_EQ(q.getColumn(5).getInt(), 1);
    EXPECT_EQ(q.getColumn(6).getInt(), 0);
  }
  auto found = store.search_episodes_fts(ctx_, "pelican", 5);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(ids_of(*found), std::vector<std::string>{"old-1"});
  EXPECT_EQ((*found)[0].created_at, parse_rfc3339("2025-01-01T12:00:00Z").value());
  EXPECT_EQ(ids_of(store.search_episodes_fts(ctx_, "birds", 5).value()), std::vector<std::string>{"old-1"});
}

TEST_F(SQLiteStoreTest, UnusableLocationFailsWithTheStepPrefix) {
  const fs::path blocker = dir_ / "file";
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto r = SQLiteStore::open(blocker / "sub" / "memory.db", logs_.logger(), clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("create db directory: ")) << r.error().text();

  fs::create_directories(dir_ / "adir" / "memory.db");
  auto d = SQLiteStore::open(dir_ / "adir" / "memory.db", logs_.logger(), clock_);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("open db: ") || d.error().text().starts_with("init db: "))
      << d.error().text();
  EXPECT_EQ(d.error().code(), Errc::kIo) << d.error().text();
}

TEST_F(SQLiteStoreTest, LinkedDatabaseIsOpenedWhereItLives) {
  const fs::path moved = dir_ / "elsewhere" / "memory.db";
  fs::create_directories(moved.parent_path());
  StoredMessage m = message("kept across the move");
  {
    auto first = SQLiteStore::open(moved, logs_.logger(), clock_);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE((*first)->save_message(ctx_, m));
    ASSERT_TRUE((*first)->close());
  }
  const fs::path link = dir_ / "linked" / "memory.db";
  fs::create_directories(link.parent_path());
  fs::create_symlink(moved, link);
  auto r = SQLiteStore::open(link, logs_.logger(), clock_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids_of((*r)->search_messages(ctx_, "kept", 10).value()), (std::vector{m.id}));
  ASSERT_TRUE((*r)->save_message(ctx_, message("written through the link")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir_ / "linked" / "memory.db-wal"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "memory.db-wal"));
  ASSERT_TRUE((*r)->close());

  // A link to a file not made yet: the database is created at the target.
  const fs::path fresh_link = dir_ / "fresh-link.db";
  fs::create_symlink(dir_ / "elsewhere" / "new.db", fresh_link);
  auto fresh = SQLiteStore::open(fresh_link, logs_.logger(), clock_);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "elsewhere" / "new.db"));
  ASSERT_TRUE((*fresh)->close());
}

// A damaged file fails the open with an error naming it, whether the damage is in the file's
// header or in a table whose rows the open reads (the episode index check), and never throws.
TEST_F(SQLiteStoreTest, DamagedDatabaseErrorNamesTheFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database at all", [](const fs::path& p) { ASSERT_TRUE(write_file(p, std::string(8192, 'x'))); }},
      {"a damaged episodes table",
       [this](const fs::path& p) {
         zuvo::testing::make_memory_database(p, 3, logs_.logger());
         zuvo::testing::damage_table(p, "episodes");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path damaged = dir_ / ("damaged-" + std::to_string(++n)) / "memory.db";
    fs::create_directories(damaged.parent_path());
    c.damage(damaged);
    for (bool create : {true, false}) {
      auto r = create ? SQLiteStore::open(damaged, logs_.logger(), clock_)
                      : SQLiteStore::open_existing(damaged, logs_.logger(), clock_);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(damaged.string()), std::string::npos) << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with("open db: ") || r.error().text().starts_with("init db: "))
          << r.error().text();
      EXPECT_EQ(r.error().code(), Errc::kCorrupt) << r.error().text();
    }
  }
}

// ---- messages ----------------------------------------------------------------------------------

TEST_F(SQLiteStoreTest, MessagesRoundTripWithTheirTimes) {
  StoredMessage m = message("precise", "c-1", clock_.now() - milliseconds(1234) + std::chrono::nanoseconds(7));
  m.metadata = "meta";
  ASSERT_TRUE(store_->save_message(ctx_, m));
  auto got = store_->get_recent_messages(ctx_, 10).value();
  ASSERT_EQ(got.size(), 1u);
  const StoredMessage& g = got[0];
  EXPECT_EQ(g.id, m.id);
  EXPECT_EQ(g.session_id, m.session_id);
  EXPECT_EQ(g.role, m.role);
  EXPECT_EQ(g.content, m.content);
  EXPECT_EQ(g.source, m.source);
  EXPECT_EQ(g.chat_id, m.chat_id);
  EXPECT_EQ(g.user_id, m.user_id);
  EXPECT_EQ(g.created_at, m.created_at);
  EXPECT_EQ(g.metadata, "meta");
}

TEST_F(SQLiteStoreTest, DuplicateMessageIdFailsAndKeepsTheStoredRow) {
  StoredMessage m = save("original");
  StoredMessage again = m;
  again.content = "replacement";
  auto st = store_->save_message(ctx_, again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "save message: UNIQUE constraint failed: messages.id");
  EXPECT_TRUE(st.error().is(Errc::kAlreadyExists));
  EXPECT_EQ(store_->get_recent_messages(ctx_, 10).value()[0].content, "original");
}

TEST_F(SQLiteStoreTest, MessageReadsKeepTheirOrderAndLimits) {
  StoredMessage a = save("one", "chat-a");
  StoredMessage b = save("two", "chat-b");
  StoredMessage c = save("three", "chat-a");
  EXPECT_EQ(ids_of(store_->get_recent_messages(ctx_, 10).value()), (std::vector{c.id, b.id, a.id}));
  EXPECT_EQ(ids_of(store_->get_recent_messages(ctx_, 2).value()), (std::vector{c.id, b.id}));
  EXPECT_EQ(ids_of(store_->get_recent_messages(ctx_, -1).value()).size(), 3u);
  EXPECT_EQ(ids_of(store_->get_messages_by_chat_id(ctx_, "chat-a", 10).value()), (std::vector{c.id, a.id}));
  EXPECT_EQ(ids_of(store_->get_messages(ctx_, "session-1", 1).value()), (std::vector{c.id}));
  EXPECT_TRUE(store_->get_messages_by_chat_id(ctx_, "nobody", 10).value().empty());
}

TEST_F(SQLiteStoreTest, OldMessagesAreThoseBeforeNowMinusTheAgeOldestFirst) {
  StoredMessage old1 = message("old one", "c", clock_.now() - hours(3));
  StoredMessage old2 = message("old two", "c", clock_.now() - hours(2));
  StoredMessage fresh = message("fresh", "c", clock_.now() - minutes(10));
  for (const auto* m : {&fresh, &old2, &old1}) ASSERT_TRUE(store_->save_message(ctx_, *m));
  EXPECT_EQ(ids_of(store_->get_old_messages(ctx_, hours(1), 10).value()), (std::vector{old1.id, old2.id}));
  EXPECT_EQ(ids_of(store_->get_old_messages(ctx_, hours(1), 1).value()), (std::vector{old1.id}));
  clock_.advance(hours(1));
  EXPECT_EQ(store_->get_old_messages(ctx_, hours(1), 10).value().size(), 3u);
}

TEST_F(SQLiteStoreTest, DeletingMessages) {
  StoredMessage a = save("a", "chat-x");
  StoredMessage b = save("b", "chat-x");
  StoredMessage c = save("c", "chat-y");
  EXPECT_TRUE(store_->delete_messages(ctx_, {}));
  const Status unknown = store_->delete_message(ctx_, "no-such-id");
  ASSERT_FALSE(unknown) << "a delete that removed nothing says so";
  EXPECT_EQ(unknown.error().code(), Errc::kNotFound);
  EXPECT_TRUE(store_->delete_messages(ctx_, {"no-such-id"})) << "a list passes over an id already gone";
  EXPECT_EQ(store_->delete_messages_by_chat_id(ctx_, "empty-chat").value(), 0);
  EXPECT_EQ(store_->delete_messages_by_chat_id(ctx_, "chat-x").value(), 2);
  EXPECT_EQ(ids_of(store_->get_recent_messages(ctx_, 10).value()), (std::vector{c.id}));
  StoredMessage d = save("d");
  ASSERT_TRUE(store_->delete_messages(ctx_, {c.id, d.id}));
  EXPECT_TRUE(store_->get_recent_messages(ctx_, 10).value().empty());
}

TEST_F(SQLiteStoreTest, DeletedMessageLeavesTheIndexAndItsRowidIsReusedCleanly) {
  save("filler");
  StoredMessage gone = save("walrus");
  ASSERT_TRUE(store_->delete_message(ctx_, gone.id));
  EXPECT_TRUE(store_->search_messages(ctx_, "walrus", 10).value().empty());
  StoredMessage next = save("narwhal");  // takes the freed rowid
  EXPECT_TRUE(store_->search_messages(ctx_, "walrus", 10).value().empty());
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "narwhal", 10).value()), std::vector{next.id});
}

// ---- full-text search --------------------------------------------------------------------------

TEST_F(SQLiteStoreTest, SearchMessagesRanksByBm25) {
  for (int i = 0; i < 20; ++i) save(fmt::format("unrelated filler message number {}", i));
  StoredMessage weak = save("kiwi appears once among many other plain words in this longer message text");
  StoredMessage strong = save("kiwi kiwi kiwi");
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "kiwi", 10).value()), (std::vector{strong.id, weak.id}));
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "kiwi", 1).value()), (std::vector{strong.id}));
  // Every word must match (implicit AND); matching is case-insensitive on whole tokens.
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "KIWI longer", 10).value()), (std::vector{weak.id}));
  EXPECT_TRUE(store_->search_messages(ctx_, "kiw", 10).value().empty());
}

TEST_F(SQLiteStoreTest, StaleIndexEntriesNeverTakeAPlaceInTheLimit) {
  // A file whose messages were deleted before the delete trigger existed keeps their index entries.
  for (int i = 0; i < 20; ++i) save(fmt::format("unrelated filler message number {}", i));
  StoredMessage live = save("kiwi appears once among many other plain words in this longer message text");
  StoredMessage gone1 = save("kiwi kiwi kiwi");
  StoredMessage gone2 = save("kiwi kiwi");
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TRIGGER messages_ad");
    SQLite::Statement q(db, "DELETE FROM messages WHERE id IN (?, ?)");
    q.bind(1, gone1.id);
    q.bind(2, gone2.id);
    ASSERT_EQ(q.exec(), 2);
  }
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "kiwi", 1).value()), std::vector{live.id});
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "kiwi", 10).value()), std::vector{live.id});
}

TEST_F(SQLiteStoreTest, SearchTextIsNeverQuerySyntax) {
  for (int i = 0; i < 10; ++i) save(fmt::format("padding row {}", i));
  StoredMessage and_msg = save("cats AND dogs");
  StoredMessage near_msg = save("NEAR(one two) literally");
  StoredMessage star_msg = save("wild* card");
  StoredMessage column_msg = save("content:secret stays text");
  StoredMessage quoted = save("she said hello");
  StoredMessage blanks = save("gap   gap");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"AND", {and_msg.id}},
      {"cats AND", {and_msg.id}},
      {"NEAR(one", {near_msg.id}},
      {"wild*", {star_msg.id}},
      {"content:secret", {column_msg.id}},
      {R"("hello")", {quoted.id}},
      {R"(he"llo)", {quoted.id}},
      {"   ", {blanks.id}},  // no word: FTS5 refuses it, the substring search answers
      {R"("")", {}},         // nothing left to search: FTS5 refuses, LIKE on the raw text finds nothing
  };
  for (const Case& c : cases) {
    auto got = store_->search_messages(ctx_, c.query, 10);
    ASSERT_TRUE(got) << c.query << ": " << got.error().text();
    EXPECT_EQ(ids_of(*got), c.want) << c.query;
  }
  EXPECT_TRUE(logs_.has("messages FTS5 search failed, falling back to LIKE"));
}

TEST_F(SQLiteStoreTest, EmptySearchGivesTheNewestMessagesOfAllChats) {
  StoredMessage a = save("first", "chat-a");
  StoredMessage b = save("second", "chat-b");
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "", 10).value()), (std::vector{b.id, a.id}));
}

TEST_F(SQLiteStoreTest, ChineseWordInsideASentenceIsFoundOnce) {
  for (int i = 0; i < 10; ++i) save(fmt::format("填充消息 {}", i));
  StoredMessage sentence = save("今天天气很好，我们去公园散步吧");
  StoredMessage token = save("公园");  // a whole token: FTS5 finds this one itself
  auto got = store_->search_messages(ctx_, "公园", 10);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ids_of(*got), (std::vector{token.id, sentence.id}));
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "公园", 1).value()), (std::vector{token.id}));
  EXPECT_EQ(ids_of(store_->search_messages(ctx_, "天气", 10).value()), (std::vector{sentence.id}));
  EXPECT_EQ(store_->search_messages(ctx_, "天气", -1).value().size(), 1u);
}

TEST_F(SQLiteStoreTest, ChineseQueriesOfSeveralWordsNeedEveryWord) {
  StoredMessage both = save("今天天气很好，我们去公园散步吧");
  StoredMessage park_only = save("公园里人很多");
  StoredMessage walk_only = save("晚饭后散步");
  StoredMessage tokens = save("公园 散步");  // two whole tokens: the full-text index finds it first
  StoredMessage literal = save("折扣50%_公园");
  StoredMessage mixed = save("Weekend 公园 plans");
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"公园 散步", 10, {tokens.id, both.id}},
      {"公园 散步", 1, {tokens.id}},
      {"散步 公园", -1, {tokens.id, both.id}},
      {"天气 散步", 10, {both.id}},
      {"公园 晚饭", 10, {}},
      {"50%_公园", 10, {literal.id}},
      {"0_公", 10, {}},  // "_" is a character, not a wildcard
      {"weekend 公园", 10, {mixed.id}},
      {"\"公园\" \"散步\"", 10, {tokens.id, both.id}},
  };
  for (const Case& c : cases) {
    auto got = store_->search_messages(ctx_, c.query, c.limit);
    ASSERT_TRUE(got) << c.query << ": " << got.error().text();
    EXPECT_EQ(ids_of(*got), c.want) << c.query;
  }
  (void)park_only;
  (void)walk_only;
}

TEST_F(SQLiteStoreTest, ChineseEpisodeSearchLooksInsideSummaryAndTopics) {
  Episode summary = episode("周末我们去公园散步，聊了工作", 0.5);
  Episode topics = episode("a weekend", 0.9);
  topics.key_topics = "公园, 散步";
  Episode token = episode("公园", 0.1);  // a whole token
  Episode facts_only = episode("nothing here", 0.8);
  facts_only.facts = "公园里散步";  // facts are indexed, not searched as substrings
  Episode one_word = episode("公园很大", 0.7);
  for (const auto* e : {&summary, &topics, &token, &facts_only, &one_word}) ASSERT_TRUE(store_->save_episode(ctx_, *e));
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The full-text rows first (in rank order), then the substring rows by importance.
      {"公园", 10, {topics.id, token.id, one_word.id, summary.id}},
      {"公园", 2, {topics.id, token.id}},
      {"公园 散步", 10, {topics.id, summary.id}},
      {"工作 散步", -1, {summary.id}},
      {"公园 海边", 10, {}},
  };
  for (const Case& c : cases) {
    auto got = store_->search_episodes_fts(ctx_, c.query, c.limit);
    ASSERT_TRUE(got) << c.query << ": " << got.error().text();
    EXPECT_EQ(ids_of(*got), c.want) << c.query;
  }
}

// A Chinese word found in many rows: the sidecar index hands out the most recently stored rows
// first and the search stops at the limit, skipping candidates that have the word's pieces but not
// the word; the rows kept come in the search's order (messages newest first, episodes most
// important first).
TEST_F(SQLiteStoreTest, ChineseSearchOfACommonWordTakesTheNewestRowsUpToTheLimit) {
  std::vector<std::string> matching;  // oldest first
  for (int i = 0; i < 30; ++i) {
    matching.push_back(save(fmt::format("第{}次：今天天气好", i)).id);
    save(fmt::format("message {} in English", i));
  }
  // The newest rows have the pieces 天气 and 气好 but not the word 天气好.
  for (int i = 0; i < 10; ++i) save(fmt::format("天气不好，后来气好些了 {}", i));
  const std::vector<std::string> newest_first(matching.rbegin(), matching.rend());
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {5, std::vector<std::string>(newest_first.begin(), newest_first.begin() + 5)},
      {1, {newest_first.front()}},
      {-1, newest_first},
  };
  for (const Case& c : cases) {
    auto got = store_->search_messages(ctx_, "天气好", c.limit);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(ids_of(*got), c.want) << "limit " << c.limit;
  }

  std::vector<Episode> episodes;  // stored oldest first; importance 0.1 .. 0.9 in a repeating turn
  for (int i = 0; i < 20; ++i) {
    episodes.push_back(episode(fmt::format("第{}次去公园", i), 0.1 + 0.2 * (i * 7 % 5)));
    ASSERT_TRUE(store_->save_episode(ctx_, episodes.back()));
  }
  // The four most recently stored, most important first (not the four most important of all).
  std::vector<Episode> newest(episodes.end() - 4, episodes.end());
  std::stable_sort(newest.begin(), newest.end(),
                   [](const Episode& a, const Episode& b) { return a.importance > b.importance; });
  auto got = store_->search_episodes_fts(ctx_, "公园", 4);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ids_of(*got), ids_of(newest));
}

// The searched words are taken as written: "%" and "_" match only themselves.
TEST_F(SQLiteStoreTest, LikeSearchesTakeWildcardsLiterally) {
  Episode e1 = episode("abc summary", 0.5);
  Episode e2 = episode("axc summary", 0.9);
  Episode e3 = episode("ac summary", 0.7);
  Episode e4 = episode("a_c and a%c summary", 0.2);
  for (const auto* e : {&e1, &e2, &e3, &e4}) ASSERT_TRUE(store_->save_episode(ctx_, *e));
  EXPECT_EQ(ids_of(store_->search_episodes(ctx_, "a_c", 10).value()), (std::vector{e4.id}));
  EXPECT_EQ(ids_of(store_->search_episodes(ctx_, "a%c", 10).value()), (std::vector{e4.id}));
  // An empty text matches every episode, most important first.
  EXPECT_EQ(ids_of(store_->search_episodes(ctx_, "", 10).value()), (std::vector{e2.id, e3.id, e1.id, e4.id}));
}

TEST_F(SQLiteStoreTest, EpisodeSearches) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_->save_episode(ctx_, episode(fmt::format("routine day {}", i), 0.1)));
  Episode low = episode("planning the garden", 0.2);
  Episode high = episode("garden party", 0.9);
  high.decisions = "buy tulips";
  high.entities = "Amsterdam";
  ASSERT_TRUE(store_->save_episode(ctx_, low));
  ASSERT_TRUE(store_->save_episode(ctx_, high));
  EXPECT_EQ(ids_of(store_->search_episodes(ctx_, "garden", 10).value()), (std::vector{high.id, low.id}));
  for (const char* word : {"tulips", "amsterdam"}) {
    EXPECT_EQ(ids_of(store_->search_episodes_fts(ctx_, word, 10).value()), std::vector{high.id}) << word;
  }
  EXPECT_EQ(store_->search_episodes_fts(ctx_, "garden", 10).value().size(), 2u);
  // Empty text: the newest episodes.
  EXPECT_EQ(ids_of(store_->search_episodes_fts(ctx_, "", 2).value()), (std::vector{high.id, low.id}));
  // A refused expression falls back to the summary substring search.
  EXPECT_TRUE(store_->search_episodes_fts(ctx_, R"("")", 10).value().empty());
  EXPECT_TRUE(logs_.has("episodes FTS5 search failed, falling back to LIKE"));

  // Updates and deletes keep the index in step.
  ASSERT_TRUE(store_->update_episode_importance(ctx_, high.id, 0.3));
  EXPECT_EQ(store_->search_episodes_fts(ctx_, "tulips", 10).value().at(0).importance, 0.3);
  ASSERT_TRUE(store_->delete_episode(ctx_, high.id));
  ASSERT_TRUE(store_->delete_episode(ctx_, "unknown"));
  EXPECT_TRUE(store_->search_episodes_fts(ctx_, "tulips", 10).value().empty());
}

// ---- episodes ----------------------------------------------------------------------------------

TEST_F(SQLiteStoreTest, EpisodeRoundTripAndAccessCountsOnlyInTheDecayRead) {
  Episode e = episode("the access test", 0.6, clock_.now() - hours(72));
  ASSERT_TRUE(store_->save_episode(ctx_, e));
  auto dup = store_->save_episode(ctx_, e);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().text().starts_with("save episode: UNIQUE constraint failed")) << dup.error().text();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->update_episode_access(ctx_, e.id));

  auto check_plain = [&](const std::vector<Episode>& got) {
    ASSERT_EQ(got.size(), 1u);
    const Episode& g = got[0];
    EXPECT_EQ(g.summary, e.summary);
    EXPECT_EQ(g.key_topics, e.key_topics);
    EXPECT_EQ(g.emotion, e.emotion);
    EXPECT_EQ(g.importance, e.importance);
    EXPECT_EQ(g.msg_count, e.msg_count);
    EXPECT_EQ(g.start_time, e.start_time);
    EXPECT_EQ(g.end_time, e.end_time);
    EXPECT_EQ(g.created_at, e.created_at);
    EXPECT_EQ(g.facts, e.facts);
    EXPECT_EQ(g.decisions, e.decisions);
    EXPECT_EQ(g.entities, e.entities);
    EXPECT_EQ(g.category, e.category);
    EXPECT_EQ(g.access_count, 0);
    EXPECT_TRUE(is_zero(g.last_accessed));
  };
  check_plain(store_->get_episodes(ctx_, 10).value());
  check_plain(store_->search_episodes(ctx_, "access", 10).value());
  check_plain(store_->search_episodes_fts(ctx_, "access", 10).value());

  auto decayable = store_->get_decayable_episodes(ctx_, 1).value();
  ASSERT_EQ(decayable.size(), 1u);
  EXPECT_EQ(decayable[0].access_count, 3);
  EXPECT_EQ(decayable[0].last_accessed, clock_.now());
  EXPECT_TRUE(is_zero(decayable[0].decay_at));
}

TEST_F(SQLiteStoreTest, DecayableEpisodesByAgeAndImportance) {
  Episode old_low = episode("old low", 0.2, clock_.now() - hours(24 * 10));
  Episode old_high = episode("old high", 0.8, clock_.now() - hours(24 * 10));
  Episode old_zero = episode("old zero", 0.0, clock_.now() - hours(24 * 10));
  Episode recent = episode("recent", 0.5, clock_.now() - hours(1));
  for (const auto* e : {&old_high, &recent, &old_zero, &old_low}) ASSERT_TRUE(store_->save_episode(ctx_, *e));
  EXPECT_EQ(ids_of(store_->get_decayable_episodes(ctx_, 7).value()), (std::vector{old_low.id, old_high.id}));
  EXPECT_EQ(ids_of(store_->get_decayable_episodes(ctx_, 0).value()), (std::vector{old_low.id, recent.id, old_high.id}));
  EXPECT_TRUE(store_->get_decayable_episodes(ctx_, 30).value().empty());

  // Decay columns written by someone else in an odd form read as zero, not as an error.
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "UPDATE episodes SET decay_at = 'someday', last_accessed = ? WHERE id = ?");
    q.bind(1, "2026-01-10T08:00:00Z");
    q.bind(2, old_low.id);
    q.exec();
  }
  auto got = store_->get_decayable_episodes(ctx_, 7);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(is_zero(got->at(0).decay_at));
  EXPECT_EQ(got->at(0).last_accessed, parse_rfc3339("2026-01-10T08:00:00Z").value());
}

TEST_F(SQLiteStoreTest, UnreadableTimeFailsTheWholeRead) {
  save("fine");
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('bad', 's', 'user', 'x', 'soon')");
  }
  auto r = store_->get_recent_messages(ctx_, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("get recent messages: ")) << r.error().text();
  EXPECT_TRUE(contains(r.error().text(), "created_at")) << r.error().text();
}

// ---- triples -----------------------------------------------------------------------------------

TEST_F(SQLiteStoreTest, TriplesUpsertOnlyConfidenceAndUpdateTime) {
  Triple t{new_uuid(), "owner", "likes", "green tea", 0.6, "ep-1", clock_.now() - hours(5), clock_.now() - hours(5)};
  ASSERT_TRUE(store_->save_triple(ctx_, t));
  Triple again = t;
  again.subject = "someone else";
  again.source = "ep-2";
  again.confidence = 0.9;
  again.created_at = clock_.now();
  again.updated_at = clock_.now();
  ASSERT_TRUE(store_->save_triple(ctx_, again));
  auto got = store_->search_triples(ctx_, "", "", 10).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "owner");
  EXPECT_EQ(got[0].predicate, "likes");
  EXPECT_EQ(got[0].object, "green tea");
  EXPECT_EQ(got[0].source, "ep-1");
  EXPECT_EQ(got[0].created_at, t.created_at);
  EXPECT_EQ(got[0].confidence, 0.9);
  EXPECT_EQ(got[0].updated_at, again.updated_at);
  EXPECT_EQ(store_->get_triple_count(ctx_).value(), 1);
}

TEST_F(SQLiteStoreTest, TripleSearches) {
  auto triple = [&](std::string s, std::string p, std::string o, double conf, int age_hours) {
    Triple t{new_uuid(), std::move(s), std::move(p), std::move(o), conf, "", clock_.now() - hours(age_hours),
             clock_.now() - hours(age_hours)};
    EXPECT_TRUE(store_->save_triple(ctx_, t));
    return t;
  };
  Triple a = triple("Alice", "works_at", "Acme", 0.5, 3);
  Triple b = triple("Alice", "lives_in", "Berlin", 0.9, 2);
  Triple c = triple("Bob", "knows", "Alice", 0.7, 1);
  struct Case {
    std::string subject, predicate;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"alice", "", {b.id, a.id}},      // LIKE ignores ASCII case
      {"", "works", {a.id}},
      {"Ali", "in", {b.id}},
      {"", "", {c.id, b.id, a.id}},     // both empty: newest first
      {"%", "_n", {}},                  // signs match only themselves
      {"", "works_", {a.id}},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(ids_of(store_->search_triples(ctx_, cs.subject, cs.predicate, 10).value()), cs.want)
        << cs.subject << "/" << cs.predicate;
  }
  EXPECT_EQ(ids_of(store_->search_triples_by_entity(ctx_, "alice", 10).value()), (std::vector{b.id, c.id, a.id}));
  EXPECT_EQ(ids_of(store_->search_triples_by_entity(ctx_, "alice", 1).value()), (std::vector{b.id}));
  ASSERT_TRUE(store_->delete_triple(ctx_, b.id));
  EXPECT_EQ(store_->get_triple_count(ctx_).value(), 2);
}

// ---- procedures --------------------------------------------------------------------------------

TEST_F(SQLiteStoreTest, ProcedureOutcomeSequence) {
  Procedure p;
  p.id = new_uuid();
  p.action = "deploy site";
  p.context_pattern = "friday evening";
  p.success_count = 3;
  p.fail_count = 1;
  p.success_rate = 0.75;
  p.created_at = clock_.now() - hours(1);
  ASSERT_TRUE(store_->save_procedure(ctx_, p));
  EXPECT_TRUE(is_zero(store_->get_best_procedure(ctx_, "deploy", 1).value().at(0).last_used));

  struct Step {
    bool success;
    int64_t duration_ms;
    int64_t successes, failures;
    double rate;
    int64_t average;
  };
  const Step steps[] = {
      {true, 120, 4, 1, 0.8, 120},
      {false, 81, 4, 2, 4.0 / 6.0, 100},
  };
  for (const Step& s : steps) {
    clock_.advance(minutes(1));
    ASSERT_TRUE(store_->update_procedure_outcome(ctx_, p.id, s.success, s.duration_ms));
    Procedure got = store_->get_best_procedure(ctx_, "deploy", 1).value().at(0);
    EXPECT_EQ(got.success_count, s.successes);
    EXPECT_EQ(got.fail_count, s.failures);
    EXPECT_DOUBLE_EQ(got.success_rate, s.rate);
    EXPECT_EQ(got.avg_duration_ms, s.average);
    EXPECT_EQ(got.last_used, clock_.now());
  }
  EXPECT_TRUE(store_->update_procedure_outcome(ctx_, "unknown", true, 5));
  EXPECT_EQ(store_->get_procedure_count(ctx_).value(), 1);
}

TEST_F(SQLiteStoreTest, ProcedureUpsertAndSearches) {
  Procedure a{new_uuid(), "run tests", "before commit", 1, 1, 0.5, 10, clock_.now() - hours(2), clock_.now(), ""};
  Procedure b{new_uuid(), "run linters", "before commit", 2, 0, 1.0, 20, clock_.now() - hours(3), clock_.now(), ""};
  Procedure c{new_uuid(), "run build", "after pull", 1, 1, 0.5, 30, clock_.now() - hours(1), clock_.now(), ""};
  for (const auto* p : {&a, &b, &c}) ASSERT_TRUE(store_->save_procedure(ctx_, *p));
  EXPECT_EQ(ids_of(store_->get_best_procedure(ctx_, "run", 10).value()), (std::vector{b.id, c.id, a.id}));
  EXPECT_EQ(ids_of(store_->search_procedures(ctx_, "commit", 10).value()), (std::vector{b.id, a.id}));

  Procedure changed = a;
  changed.action = "renamed";
  changed.context_pattern = "renamed too";
  changed.success_count = 9;
  changed.success_rate = 0.9;
  changed.metadata = "note";
  changed.created_at = clock_.now() + hours(1);
  ASSERT_TRUE(store_->save_procedure(ctx_, changed));
  Procedure got = store_->get_best_procedure(ctx_, "run tests", 1).value().at(0);
  EXPECT_EQ(got.action, "run tests");
  EXPECT_EQ(got.context_pattern, "before commit");
  EXPECT_EQ(got.created_at, a.created_at);
  EXPECT_EQ(got.success_count, 9);
  EXPECT_EQ(got.success_rate, 0.9);
  EXPECT_EQ(got.metadata, "note");
}

// ---- key-value records and statistics ----------------------------------------------------------

TEST_F(SQLiteStoreTest, KeyValueRecords) {
  EXPECT_EQ(store_->get_kv(ctx_, "agent_status").value(), "");
  ASSERT_TRUE(store_->set_kv(ctx_, "agent_status", R"({"a":1})"));
  ASSERT_TRUE(store_->set_kv(ctx_, "agent_status", R"({"a":2})"));
  EXPECT_EQ(store_->get_kv(ctx_, "agent_status").value(), R"({"a":2})");
}

TEST_F(SQLiteStoreTest, Statistics) {
  save("one");
  save("two");
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e", 0.5)));
  ASSERT_TRUE(store_->save_triple(ctx_, Triple{new_uuid(), "s", "p", "o", 1, "", clock_.now(), clock_.now()}));
  auto s = store_->stats(ctx_).value();
  EXPECT_EQ(s.message_count, 2);
  EXPECT_EQ(s.episode_count, 1);
  // The store's own checkpoint task may grow the file at any moment, never shrink it.
  const auto file_size = [this] { return static_cast<int64_t>(fs::file_size(db_path())); };
  EXPECT_GT(s.db_size_bytes, 0);
  EXPECT_LE(s.db_size_bytes, file_size());
  auto c = store_->cognitive_stats(ctx_).value();
  EXPECT_EQ(c.message_count, 2);
  EXPECT_EQ(c.episode_count, 1);
  EXPECT_EQ(c.triple_count, 1);
  EXPECT_EQ(c.procedure_count, 0);

  // The statistics never fail for want of a context: a count that cannot be read is unknown, never 0.
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto z = store_->stats(cancelled);
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->message_count, std::nullopt);
  EXPECT_EQ(z->episode_count, std::nullopt);
  EXPECT_GE(z->db_size_bytes, s.db_size_bytes);
  EXPECT_LE(z->db_size_bytes, file_size());
  auto cz = store_->cognitive_stats(cancelled);
  ASSERT_TRUE(cz) << cz.error().text();
  EXPECT_EQ(cz->message_count, std::nullopt);
  EXPECT_EQ(cz->triple_count, std::nullopt);
  EXPECT_EQ(cz->procedure_count, std::nullopt);
  EXPECT_GE(cz->db_size_bytes, s.db_size_bytes);
  EXPECT_LE(cz->db_size_bytes, file_size());
}

// The counts every prompt shows are kept with the writes, not counted: they follow saves and
// deletes of this store and of any other connection, survive a reopen, and a file made before the
// count table existed (or whose table was damaged) gets it with the right counts when opened.
TEST_F(SQLiteStoreTest, KeptRowCountsFollowEveryWriteAndReopen) {
  auto expect_counts = [&](int64_t messages, int64_t episodes, int64_t triples) {
    auto s = store_->stats(ctx_).value();
    EXPECT_EQ(s.message_count, messages);
    EXPECT_EQ(s.episode_count, episodes);
    auto c = store_->cognitive_stats(ctx_).value();
    EXPECT_EQ(c.message_count, messages);
    EXPECT_EQ(c.triple_count, triples);
    EXPECT_EQ(store_->get_triple_count(ctx_).value(), triples);
  };
  std::vector<StoredMessage> saved;
  for (const char* text : {"one", "two", "三个消息", "four", "five"}) saved.push_back(save(text, "chat-a"));
  save("other chat", "chat-b");
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e1", 0.5)));
  Episode e2 = episode("e2", 0.5);
  ASSERT_TRUE(store_->save_episode(ctx_, e2));
  const Triple t{new_uuid(), "s", "p", "o", 1, "", clock_.now(), clock_.now()};
  ASSERT_TRUE(store_->save_triple(ctx_, t));
  ASSERT_TRUE(store_->save_triple(ctx_, t));  // an upsert of the same triple adds no row
  EXPECT_FALSE(store_->save_message(ctx_, saved[0]));  // a refused duplicate adds none either
  expect_counts(6, 2, 1);

  ASSERT_TRUE(store_->delete_message(ctx_, saved[0].id));
  ASSERT_FALSE(store_->delete_message(ctx_, "no-such-id"));
  ASSERT_TRUE(store_->delete_episode(ctx_, e2.id));
  EXPECT_EQ(store_->delete_messages_by_chat_id(ctx_, "chat-b").value(), 1);
  expect_counts(4, 1, 1);

  {  // another program writing the file: the sqlite3 shell, an older build (waiting its turn, as
     // the store's checkpoint after the deletes above may hold the write lock for a moment)
    SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
    other.setBusyTimeout(5000);
    other.exec("DELETE FROM messages WHERE content = 'two'");
    other.exec("INSERT INTO messages (id, session_id, role, content) VALUES ('x1', 's', 'user', 'raw')");
    other.exec("DELETE FROM knowledge_triples");
  }
  expect_counts(4, 1, 0);

  store_.reset();
  store_ = open();
  expect_counts(4, 1, 0);

  {  // a file from before the count table, and one whose count was damaged
    store_.reset();
    SQLite::Database old(db_path().string(), SQLite::OPEN_READWRITE);
    old.exec("DROP TABLE row_counts");
    std::vector<std::string> count_triggers;
    SQLite::Statement q(old, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%\\_count\\_%' ESCAPE '\\'");
    while (q.executeStep()) count_triggers.push_back(q.getColumn(0).getString());
    EXPECT_EQ(count_triggers.size(), 16u);
    for (const std::string& name : count_triggers) old.exec("DROP TRIGGER " + name);
    old.exec("INSERT INTO messages (id, session_id, role, content) VALUES ('x2', 's', 'user', 'raw')");
  }
  logs_.clear();
  store_ = open();
  EXPECT_TRUE(logs_.has("row counts table built"));
  expect_counts(5, 1, 0);
  save("after the rebuild");
  expect_counts(6, 1, 0);
  {
    store_.reset();
    SQLite::Database damaged(db_path().string(), SQLite::OPEN_READWRITE);
    damaged.exec("DELETE FROM row_counts WHERE name = 'episodes'");
  }
  store_ = open();
  expect_counts(6, 1, 0);
}

// A row that another program's REPLACE removes fires no delete trigger, and a count can be spoiled
// by hand: the next open notices either and takes the count again from the rows.
TEST_F(SQLiteStoreTest, RowCountsThatCanNoLongerBeTrustedAreTakenAgainAtOpen) {
  struct Case {
    const char* name;
    const char* sql;  // run by another connection on a file holding m1, m2, m3
  };
  const Case cases[] = {
      {"insert or replace of an existing id",
       "INSERT OR REPLACE INTO messages (id, session_id, role, content) VALUES ('m2', 's', 'user', 'again')"},
      {"replace into", "REPLACE INTO messages (id, session_id, role, content) VALUES ('m1', 's', 'user', 'again')"},
      {"replace onto an existing row id",
       "INSERT OR REPLACE INTO messages (rowid, id, session_id, role, content) "
       "SELECT rowid, 'm9', 's', 'user', 'x' FROM messages WHERE id = 'm2'"},
      {"update or replace onto an existing id", "UPDATE OR REPLACE messages SET id = 'm1' WHERE id = 'm3'"},
      {"a count above the rows", "UPDATE row_counts SET n = n + 5 WHERE name = 'messages'"},
      {"a count below zero", "UPDATE row_counts SET n = -1 WHERE name = 'messages'"},
      {"a count of 0 for a table with rows", "UPDATE row_counts SET n = 0 WHERE name = 'messages'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
    store_ = open();
    for (const char* id : {"m1", "m2", "m3"}) {
      StoredMessage m = message(id);
      m.id = id;
      ASSERT_TRUE(store_->save_message(ctx_, m));
    }
    store_.reset();
    int64_t rows = 0;
    {
      SQLite::Database other(db_path().string(), SQLite::OPEN_READWRITE);
      other.exec(c.sql);
      rows = scalar(other, "SELECT COUNT(*) FROM messages");
    }
    logs_.clear();
    store_ = open();
    EXPECT_EQ(store_->stats(ctx_).value().message_count, rows);
    EXPECT_TRUE(logs_.has("row counts taken again"));
    // Taken once: the next open trusts them again.
    store_.reset();
    logs_.clear();
    store_ = open();
    EXPECT_FALSE(logs_.has("row counts taken again"));
    EXPECT_EQ(store_->stats(ctx_).value().message_count, rows);
  }
}

// ---- concurrency, cancellation, closing, backup ------------------------------------------------

TEST_F(SQLiteStoreTest, EightConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::atomic<int> failures{0};
  std::mutex err_mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        StoredMessage m;
        m.id = new_uuid();
        m.session_id = "s";
        m.role = "user";
        m.content = fmt::format("writer {} message {}", t, i);
        m.chat_id = fmt::format("chat-{}", t);
        m.created_at = real_clock().now();
        auto st = store_->save_message(ctx_, m);
        if (!st) {
          failures.fetch_add(1);
          std::lock_guard lock(err_mu);
          if (first_error.empty()) first_error = st.error().text();
        }
        if (i % 10 == 0) (void)store_->search_messages(ctx_, "writer", 5);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(store_->stats(ctx_).value().message_count, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store_->get_messages_by_chat_id(ctx_, fmt::format("chat-{}", t), -1).value().size(),
              static_cast<std::size_t>(kPerThread));
  }
}

// Another connection holds the write lock while the store writes on a connection that has not used
// the full-text tables yet (preparing an insert there reads the index's settings first): the write
// waits for the lock and is stored once it is released, Chinese text (a row with index pieces, in
// a transaction) as much as any other.
TEST_F(SQLiteStoreTest, AWriteWaitsForTheWriteLockAnotherConnectionHolds) {
  const Episode stored = episode("已存的摘要", 0.5);
  ASSERT_TRUE(store_->save_episode(ctx_, stored));
  store_.reset();
  struct Case {
    const char* name;
    std::function<Status(SQLiteStore&)> write;
    const char* count_sql;
    int64_t count;
  };
  Episode chinese = episode("我们讨论了北京的天气和旅行计划", 0.7);
  chinese.key_topics = "天气, 旅行";
  const std::vector<Case> cases = {
      {"message in Chinese", [&](SQLiteStore& s) { return s.save_message(ctx_, message("明天北京会下雨吗？")); },
       "SELECT COUNT(*) FROM messages WHERE content = '明天北京会下雨吗？'", 1},
      {"message without CJK", [&](SQLiteStore& s) { return s.save_message(ctx_, message("will it rain tomorrow")); },
       "SELECT COUNT(*) FROM messages WHERE content = 'will it rain tomorrow'", 1},
      {"episode in Chinese", [&](SQLiteStore& s) { return s.save_episode(ctx_, chinese); },
       "SELECT COUNT(*) FROM episodes_cjk_text", 2},
      {"episode accesses", [&](SQLiteStore& s) {
         return s.add_episode_accesses(ctx_, {EpisodeAccess{.id = stored.id, .count = 3, .at = clock_.now()}});
       },
       "SELECT access_count FROM episodes WHERE summary = '已存的摘要'", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepWatchingVfs vfs;
    auto fresh = SQLiteStore::open(db_path(), logs_.logger(), clock_);
    ASSERT_TRUE(fresh) << fresh.error().text();
    SQLite::Database holder(db_path().string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> finished{false};
    auto written = std::async(std::launch::async, [&] {
      Status st = c.write(**fresh);
      finished.store(true);
      vfs.poke();
      return st;
    });
    const bool waited = vfs.wait_for_sleep([&] { return finished.load(); });
    holder.exec("COMMIT");
    const Status st = written.get();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(scalar(holder, c.count_sql), c.count);
    fresh->reset();
  }
}

// Another program holds the write lock (either way of taking it) while more writes than the store
// has connections wait for it: every kind of read is answered meanwhile, from what was stored
// before, without waiting for a connection behind the writes; the writes are stored once the lock
// is released.
TEST_F(SQLiteStoreTest, ReadsAreAnsweredWhileWritesWaitForTheWriteLockAnotherConnectionHolds) {
  const StoredMessage kept = save("kept before the lock");
  ASSERT_TRUE(store_->set_kv(ctx_, "k", "v"));
  store_.reset();
  int64_t stored = 1;  // the messages stored before the lock is taken
  struct Read {
    const char* name;
    std::function<bool(SQLiteStore&)> answered;
  };
  const std::vector<Read> reads = {
      {"recent messages", [&](SQLiteStore& s) {
         auto r = s.get_recent_messages(ctx_, -1);
         return r && static_cast<int64_t>(r->size()) == stored;
       }},
      {"search", [&](SQLiteStore& s) {
         auto r = s.search_messages(ctx_, "kept", 5);
         return r && r->size() == 1;
       }},
      {"has message", [&](SQLiteStore& s) { return s.has_message(ctx_, kept.chat_id, kept.id).value_or(false); }},
      {"kv record", [&](SQLiteStore& s) { return s.get_kv(ctx_, "k").value_or(std::string()) == "v"; }},
      {"counts", [&](SQLiteStore& s) {
         auto st = s.stats(ctx_);
         return st && st->message_count == stored && st->episode_count == 0;
       }},
  };
  constexpr int kWriters = 8;  // twice the store's connections
  for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
    SCOPED_TRACE(begin);
    std::vector<StoredMessage> waiting;
    for (int i = 0; i < kWriters; ++i) waiting.push_back(message(fmt::format("{} write {}", begin, i)));
    SleepWatchingVfs vfs;
    auto fresh = SQLiteStore::open(db_path(), logs_.logger(), clock_);
    ASSERT_TRUE(fresh) << fresh.error().text();
    SQLite::Database holder(db_path().string(), SQLite::OPEN_READWRITE);
    holder.exec(begin);
    std::atomic<int> finished{0};
    std::vector<std::future<Status>> writes;
    for (const StoredMessage& m : waiting) {
      writes.push_back(std::async(std::launch::async, [&, m] {
        Status st = (*fresh)->save_message(ctx_, m);
        finished.fetch_add(1);
        vfs.poke();
        return st;
      }));
    }
    // Several tries to take the lock: the writes hold the store's write connections.
    EXPECT_TRUE(vfs.wait_for_sleep([&] { return finished.load() > 0; }, kWriters));
    for (const Read& r : reads) EXPECT_TRUE(r.answered(**fresh)) << r.name;
    EXPECT_EQ(finished.load(), 0) << "a read waited until a write gave up";
    holder.exec("COMMIT");
    for (auto& w : writes) {
      const Status st = w.get();
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(scalar(holder, fmt::format("SELECT COUNT(*) FROM messages WHERE content LIKE '{} write %'", begin)),
              kWriters);
    stored += kWriters;
    fresh->reset();
  }
}

// Another program keeps the log from being read: a search fails as busy once SQLite's own retries
// are over, and is not run a second time as a substring search, which would meet the same locks.
// The reads that follow fail at once with that error, without waiting again (here even once the
// locks are gone), until the store's probe has read the file at its next turn.
TEST_F(SQLiteStoreTest, ASearchOfADatabaseThatCannotBeReadFailsAsBusyOnce) {
  save("kept before the lock");
  ASSERT_TRUE(store_->search_messages(ctx_, "kept", 5));  // a read connection, ready
  {
    LogReadLockHolder holder(shm_path());
    ASSERT_TRUE(holder.locked());
    auto found = store_->search_messages(ctx_, "kept", 5);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(Errc::kTimeout)) << found.error().text();
    EXPECT_FALSE(logs_.has({"messages FTS5 search failed, falling back to LIKE"}));
  }
  auto soon = store_->get_recent_messages(ctx_, 5);
  ASSERT_FALSE(soon);
  EXPECT_TRUE(soon.error().is(Errc::kTimeout)) << soon.error().text();
  EXPECT_EQ(store_->stats(ctx_).value().message_count, std::nullopt);
  ASSERT_TRUE(probe_reads_again());
  EXPECT_EQ(store_->get_recent_messages(ctx_, 5).value().size(), 1u);
  EXPECT_EQ(store_->stats(ctx_).value().message_count, 1);
  EXPECT_TRUE(logs_.has("memory database readable again"));
}

// The same found by a write (a question's record): every call after it, the answer's record and the
// reads alike, fails at once with its error (SQLite sleeps no more), so a question costs one wait
// of SQLite's retries, not one per call; once the locks are gone the probe's read lets calls
// through again.
TEST_F(SQLiteStoreTest, AWriteThatFindsTheLogUnreadableFailsTheCallsAfterItAtOnce) {
  store_.reset();
  SleepWatchingVfs vfs;  // before the store opens: its connections sleep through it
  store_ = open();
  save("kept before the lock");
  ASSERT_TRUE(store_->search_messages(ctx_, "kept", 5));  // a read connection, ready
  {
    LogReadLockHolder holder(shm_path());
    ASSERT_TRUE(holder.locked());
    const Status question = store_->save_message(ctx_, message("the question"));
    ASSERT_FALSE(question);
    EXPECT_TRUE(question.error().is(Errc::kTimeout)) << question.error().text();
    EXPECT_TRUE(vfs.sleeps() > 0);
    const int slept = vfs.sleeps();
    const Status answer = store_->save_message(ctx_, message("the answer"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), question.error().text());
    auto read = store_->get_recent_messages(ctx_, 5);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(Errc::kTimeout)) << read.error().text();
    EXPECT_EQ(vfs.sleeps(), slept) << "a call after the first waited again";
  }
  EXPECT_FALSE(store_->save_message(ctx_, message("before the probe")));
  ASSERT_TRUE(probe_reads_again());
  EXPECT_TRUE(store_->save_message(ctx_, message("after the locks")));
  EXPECT_EQ(store_->get_recent_messages(ctx_, 5).value().size(), 2u);
  store_.reset();  // its connections use the watching VFS: closed before it goes
}

TEST_F(SQLiteStoreTest, CancelledContextEndsTheCallWithItsError) {
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto st = store_->save_message(cancelled, message("never"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::kCanceled));
  EXPECT_EQ(st.error().text(), "save message: context canceled");
  auto r = store_->search_messages(cancelled, "x", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::kCanceled));
  EXPECT_TRUE(store_->get_recent_messages(ctx_, 10).value().empty());
  // The store stays usable afterwards.
  save("after");
  EXPECT_EQ(store_->get_recent_messages(ctx_, 10).value().size(), 1u);
}

// A commit never copies the write-ahead log into the file itself (that copy syncs the disk, twice):
// once the log is long, the store's own task does it, and the log starts over.
TEST_F(SQLiteStoreTest, TheLogIsCheckpointedByTheStoresOwnTask) {
  const std::string text(2000, 'x');
  for (int i = 0; i < 60; ++i) save(fmt::format("{} {}", text, i));
  ASSERT_TRUE(zuvo::testing::eventually([&] { return logs_.has({"memory database checkpointed"}); }))
      << ::testing::PrintToString(logs_.lines());
  EXPECT_FALSE(logs_.has({"memory database checkpoint failed"}));
  EXPECT_EQ(store_->stats(ctx_)->message_count, 60);
}

TEST_F(SQLiteStoreTest, CloseIsIdempotentAndLaterCallsFail) {
  ASSERT_TRUE(store_->close());
  EXPECT_TRUE(store_->close());
  auto st = store_->save_message(ctx_, message("late"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::kClosed));
  EXPECT_EQ(st.error().text(), "save message: sql: database is closed");
  EXPECT_FALSE(store_->stats(ctx_));
  EXPECT_FALSE(store_->get_kv(ctx_, "k"));
  EXPECT_FALSE(store_->search_messages(ctx_, "x", 1));
  EXPECT_FALSE(store_->backup_to(ctx_, dir_ / "b.db"));
}

TEST_F(SQLiteStoreTest, BackupCopiesALiveDatabase) {
  for (int i = 0; i < 50; ++i) save(fmt::format("backed up {}", i));
  const fs::path dest = dir_ / "backup" / "memory.db";
  fs::create_directories(dest.parent_path());
  // A stale log beside the target must not be replayed into the copy.
  { std::FILE* f = std::fopen((dest.string() + "-wal").c_str(), "w"); std::fputs("junk", f); std::fclose(f); }
  ASSERT_TRUE(store_->backup_to(ctx_, dest));
  save("after the backup");
  EXPECT_EQ(file_mode(dest), 0600u);
  EXPECT_FALSE(fs::exists(dest.string() + "-wal"));

  auto copy = SQLiteStore::open(dest, logs_.logger(), clock_);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ((*copy)->stats(ctx_).value().message_count, 50);
  EXPECT_EQ((*copy)->search_messages(ctx_, "backed", -1).value().size(), 50u);
  // No temporary file left behind.
  for (const auto& entry : fs::directory_iterator(dest.parent_path())) {
    EXPECT_FALSE(contains(entry.path().filename().string(), ".tmp-")) << entry.path();
  }
}

// ---- deleted text on disk ----------------------------------------------------------------------

// Words only the deleted texts hold: an English word and a Chinese pair (the CJK index keeps pairs).
constexpr std::string_view kGoneWord = "zqgone";
constexpr std::string_view kGoneChinese = "龘靐";
// A word only the kept texts hold.
constexpr std::string_view kKeptWord = "keptword";

// How often `needle` stands in the database's file and its log, byte by byte.
std::size_t occurrences(const fs::path& db, std::string_view needle) {
  std::size_t n = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(db.string() + suffix, std::ios::binary);
    if (!in) continue;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++n;
  }
  return n;
}

// A text of about `bytes` bytes in which every word is marked with `mark` and numbered, Chinese
// sentences among them.
std::string marked_text(std::string_view mark, int number, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += fmt::format("{}{}x{} ", mark, number, i);
    if (i % 8 == 7) text += fmt::format("今天{}说的话。", mark == kGoneWord ? kGoneChinese : "平常");
  }
  return text;
}

TEST_F(SQLiteStoreTest, NothingDeletedStaysInTheFileOrItsLogAfterAnOrderlyClose) {
  enum class Delete { kLongQuestionById, kChatOf250, kEpisode };
  const std::pair<const char*, Delete> cases[] = {
      {"a long question deleted by id", Delete::kLongQuestionById},
      {"a chat of 250 questions cleared", Delete::kChatOf250},
      {"an episode deleted", Delete::kEpisode},
  };
  auto save_kept = [&](int count) {
    for (int i = 0; i < count; ++i) save(marked_text(kKeptWord, i, 300), "kept-chat");
  };
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(store_->close());
    fs::remove_all(db_path().parent_path());
    store_ = open();
    ASSERT_TRUE(store_);
    switch (what) {
      case Delete::kLongQuestionById: {
        save_kept(100);
        StoredMessage gone = save(marked_text(kGoneWord, 0, 33 * 1024), "chat-a");
        save_kept(100);
        ASSERT_TRUE(store_->delete_message(ctx_, gone.id));
        break;
      }
      case Delete::kChatOf250:
        for (int i = 0; i < 250; ++i) {
          save(marked_text(kGoneWord, i, 400), "chat-a");
          if (i % 5 == 0) save_kept(1);
        }
        ASSERT_EQ(store_->delete_messages_by_chat_id(ctx_, "chat-a").value(), 250);
        break;
      case Delete::kEpisode: {
        save_kept(50);
        Episode gone = episode(marked_text(kGoneWord, 0, 6000), 0.5);
        ASSERT_TRUE(store_->save_episode(ctx_, gone));
        ASSERT_TRUE(store_->save_episode(ctx_, episode(marked_text(kKeptWord, 0, 600), 0.5)));
        ASSERT_TRUE(store_->delete_episode(ctx_, gone.id));
        break;
      }
    }
    ASSERT_TRUE(store_->close());
    EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
    EXPECT_EQ(occurrences(db_path(), kGoneChinese), 0u);
    EXPECT_GT(occurrences(db_path(), kKeptWord), 0u) << "the kept rows stay";
    store_ = open();
    EXPECT_FALSE(store_->search_messages(ctx_, std::string(kKeptWord) + "0x1", 5).value().empty());
    EXPECT_TRUE(store_->search_messages(ctx_, std::string(kGoneWord) + "0x1", 5).value().empty());
  }
}

std::uintmax_t log_size(const fs::path& db) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(db.string() + "-wal", ec);
  return ec ? 0 : size;
}

// Writes in a row, as a flood of messages makes them: the log is copied back while they come, so its
// file stays within a bound instead of growing with every write until the writes stop.
TEST_F(SQLiteStoreTest, ManyWritesInARowKeepTheLogWithinItsBound) {
  for (int i = 0; i < 3000; ++i) save(marked_text(kKeptWord, i, 2000), "flood");
  const std::uintmax_t size = log_size(db_path());
  EXPECT_LE(size, 32u << 20) << "bytes in the log after 3000 writes";
}

// Another program reads the file across two deletes (a sqlite3 shell, a copy): once the first
// delete's purge is done and its log's cut waits for the reader, a question and the second delete
// go through without waiting for the write lock; the cut is tried again and done once the reader
// lets go, the deleted words gone from both files.
TEST_F(SQLiteStoreTest, AReaderOfTheFileDelaysOnlyTheLogsCutAcrossDeletes) {
  store_.reset();
  SleepWatchingVfs vfs;  // before the store opens: its connections sleep through it
  store_ = open();
  for (int i = 0; i < 40; ++i) save(marked_text(kKeptWord, i, 300), "kept-chat");
  StoredMessage first = save(marked_text(kGoneWord, 0, 4000), "chat-a");
  StoredMessage second = save(marked_text(kGoneWord, 1, 4000), "chat-a");

  SQLite::Database reader(db_path().string(), SQLite::OPEN_READONLY);
  reader.exec("BEGIN");
  ASSERT_EQ(scalar(reader, "SELECT COUNT(*) FROM messages"), 42);

  ASSERT_TRUE(store_->delete_message(ctx_, first.id));
  ASSERT_TRUE(zuvo::testing::eventually(
      [&] { return store_->get_kv(ctx_, "index_purge_pending").value_or("") == "0"; }));
  ASSERT_TRUE(zuvo::testing::eventually([&] { return logs_.has("memory database log not cut yet"); }))
      << "the cut the reader holds up waits to be tried again";
  const int slept = vfs.sleeps();
  StoredMessage between = message("asked right after the delete");
  Status saved = store_->save_message(ctx_, between);
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
  Status deleted = store_->delete_message(ctx_, second.id);
  EXPECT_TRUE(deleted) << (deleted ? "" : deleted.error().text());
  EXPECT_EQ(vfs.sleeps(), slept) << "a write waited for the write lock";
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM messages"), 42) << "the reader kept its view";
  EXPECT_GT(log_size(db_path()), 0u);

  reader.exec("COMMIT");
  ASSERT_TRUE(zuvo::testing::eventually([&] { return log_size(db_path()) == 0; }));
  EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
  EXPECT_EQ(occurrences(db_path(), kGoneChinese), 0u);
  EXPECT_GT(occurrences(db_path(), kKeptWord), 0u);
  EXPECT_EQ(store_->get_recent_messages(ctx_, 100).value().size(), 41u);
  store_.reset();  // its connections go before the watching VFS
}

// A purge that failed (here another program held the write lock past the busy wait; a full disk
// fails it the same way) is tried again while the store is open, and done once it can be.
TEST_F(SQLiteStoreTest, APurgeThatFailedIsTriedAgainWhileTheStoreIsOpen) {
  for (int i = 0; i < 20; ++i) save(marked_text(kKeptWord, i, 300), "kept-chat");
  for (int i = 0; i < 5; ++i) save(marked_text(kGoneWord, i, 2000), "chat-a");
  ASSERT_TRUE(store_->close());
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA secure_delete = ON");
    db.exec("DELETE FROM messages WHERE chat_id = 'chat-a'");
    db.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('index_purge_pending', '1')");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  SQLite::Database holder(db_path().string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  store_ = open();
  ASSERT_TRUE(store_);
  ASSERT_TRUE(zuvo::testing::eventually([&] { return logs_.has("deleted words not purged"); }));
  holder.exec("COMMIT");
  ASSERT_TRUE(zuvo::testing::eventually([&] { return store_->get_kv(ctx_, "index_purge_pending").value_or("") == "0"; }));
  ASSERT_TRUE(zuvo::testing::eventually([&] { return log_size(db_path()) == 0; }));
  EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
  EXPECT_GT(occurrences(db_path(), kKeptWord), 0u);
}

// Files as a delete can leave them, the rows gone but their bytes still in the indexes and on the
// free list: a crash between a delete and its clearing; an earlier version's deletes.
struct LeftBytesCase {
  const char* name;
  const char* secure_delete;  // the deleting connection's setting
  bool purge_recorded;        // the delete recorded that the indexes hold its words
  bool cleared_once;          // the file was cleared whole before
};

void leave_deleted_bytes(const fs::path& path, const LeftBytesCase& c) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  db.exec(fmt::format("PRAGMA secure_delete = {}", c.secure_delete));
  db.exec("DELETE FROM messages WHERE chat_id = 'chat-a'");
  if (c.purge_recorded) db.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('index_purge_pending', '1')");
  if (!c.cleared_once) db.exec("DELETE FROM kv WHERE key = 'deleted_bytes_cleared'");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST_F(SQLiteStoreTest, BytesLeftBehindAreClearedInCopiesAndAfterTheNextOpen) {
  const LeftBytesCase cases[] = {
      {"a crash between a delete and its clearing", "ON", true, true},
      {"an earlier version's deletes", "FAST", false, false},
  };
  for (const LeftBytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->close());
    fs::remove_all(dir_.path());
    store_ = open();
    ASSERT_TRUE(store_);
    for (int i = 0; i < 20; ++i) save(marked_text(kKeptWord, i, 300), "kept-chat");
    for (int i = 0; i < 60; ++i) save(marked_text(kGoneWord, i, 2000), "chat-a");
    for (int i = 0; i < 20; ++i) save(marked_text(kKeptWord, i, 300), "kept-chat");
    ASSERT_TRUE(store_->close());
    leave_deleted_bytes(db_path(), c);
    ASSERT_GT(occurrences(db_path(), kGoneWord), 0u) << "the fixture leaves the deleted bytes";

    // A copy (backups and bundles are made this way) holds none of them.
    const fs::path copy = dir_ / "copy" / "memory.db";
    fs::create_directories(copy.parent_path());
    ASSERT_TRUE(snapshot_database(ctx_, db_path(), copy));
    EXPECT_EQ(occurrences(copy, kGoneWord), 0u);
    EXPECT_EQ(occurrences(copy, kGoneChinese), 0u);
    EXPECT_GT(occurrences(copy, kKeptWord), 0u);
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    EXPECT_TRUE(check_memory_database(copy, clock_)) << "the copy is a whole memory database";

    // The next open clears the file itself.
    store_ = open();
    ASSERT_TRUE(store_->close());
    EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
    EXPECT_EQ(occurrences(db_path(), kGoneChinese), 0u);
    EXPECT_GT(occurrences(db_path(), kKeptWord), 0u);
    store_ = open();
  }
}


// A file an earlier release wrote: its deletes did not zero their bytes, so each deleted row's text
// stayed in the free space of the page that held it, among the kept rows. The first open rewrites
// the file once, a kill in the middle of it included, and nothing of those texts is left in any
// file of the folder; a copy made before that open holds none either.
struct EarlierFileCase {
  const char* name;
  bool cleared_once;       // the earlier release's one-time clearing (indexes, free list) ran
  bool killed_rewriting;   // the first open is killed on the spot while it rewrites the file
};

// Every file under `folder`, read whole, and how many of `texts` stand in any of them.
std::size_t texts_in_folder(const fs::path& folder, const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& t : texts) n += bytes.find(t) != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST_F(SQLiteStoreTest, AFileAnEarlierReleaseLeftDeletedTextInIsRewrittenOnceAndHoldsNoneOfIt) {
  const EarlierFileCase cases[] = {
      {"before its one-time clearing", false, false},
      {"after its one-time clearing", true, false},
      {"killed while it is rewritten", true, true},
  };
  for (const EarlierFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->close());
    fs::remove_all(dir_.path());
    store_ = open();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->close());
    // Written as that release did: rows among kept ones, deleted without zeroing their bytes.
    std::vector<std::string> gone;
    {
      SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
      db.exec("PRAGMA secure_delete = OFF");
      SQLite::Statement insert(db, "INSERT INTO messages (id, session_id, role, content, chat_id, created_at) "
                                   "VALUES (?, 's', 'user', ?, ?, '2026-01-01 00:00:00')");
      db.exec("BEGIN");
      for (int i = 0; i < 2000; ++i) {
        const bool deleted = i % 50 == 7;
        const std::string text = deleted ? fmt::format("the plan for {} is hidden under stone {} {}", gone.size(),
                                                       gone.size() * 7919, marked_text(kGoneWord, i, 200))
                                         : marked_text(kKeptWord, i, 300);
        if (deleted) gone.push_back(text.substr(0, 40));
        insert.bind(1, fmt::format("m{}", i));
        insert.bind(2, text);
        insert.bind(3, deleted ? "chat-a" : "kept-chat");
        insert.exec();
        insert.reset();
      }
      db.exec("COMMIT");
      db.exec("DELETE FROM messages WHERE chat_id = 'chat-a'");
      db.exec("DELETE FROM kv WHERE key IN ('file_rewritten', 'index_purge_pending')");
      if (!c.cleared_once) db.exec("DELETE FROM kv WHERE key = 'deleted_bytes_cleared'");
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ASSERT_EQ(gone.size(), 40u);
    ASSERT_EQ(texts_in_folder(db_path().parent_path(), gone), gone.size()) << "the fixture leaves them";

    // A copy (backups and bundles are made this way) holds none of them.
    const fs::path copy = dir_ / "copy" / "memory.db";
    fs::create_directories(copy.parent_path());
    ASSERT_TRUE(snapshot_database(ctx_, db_path(), copy));
    EXPECT_EQ(texts_in_folder(copy.parent_path(), gone), 0u);
    EXPECT_TRUE(check_memory_database(copy, clock_)) << "the copy is a whole memory database";

    if (c.killed_rewriting) {
      // The rewrite writes about the file's size again; a file past half of it ends the process there.
      const auto half = fs::file_size(db_path()) / 2;
      const zuvo::testing::ChildEnd end = zuvo::testing::run_in_child(zuvo::testing::DiskEvent::kKill, half, [&] {
        zuvo::testing::LogCapture quiet;
        auto s = SQLiteStore::open(db_path(), quiet.logger(), clock_);
        return s ? 0 : 1;
      });
      ASSERT_TRUE(end.killed) << "status " << end.status;
    }
    store_ = open();
    ASSERT_TRUE(store_);
    EXPECT_TRUE(logs_.has("memory database rewritten"));
    ASSERT_TRUE(store_->close());
    EXPECT_EQ(texts_in_folder(db_path().parent_path(), gone), 0u);
    EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
    EXPECT_GT(occurrences(db_path(), kKeptWord), 0u);
    EXPECT_TRUE(check_memory_database(db_path(), clock_));
    // Once: the next open leaves the file as it is.
    logs_.clear();
    store_ = open();
    ASSERT_TRUE(store_);
    EXPECT_FALSE(logs_.has("rewriting the file once"));
  }
}


// While another program holds a read transaction, the log cannot start again from its beginning:
// the purge of a delete pauses once the log is a few megabytes long rather than rewrite the whole
// index into it, and goes on when the reader let go.
TEST_F(SQLiteStoreTest, APurgeWaitsWhileAReaderHoldsALongLogAndGoesOnAfter) {
  ASSERT_TRUE(store_->close());
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db, "INSERT INTO messages (id, session_id, role, content, chat_id, created_at) "
                                 "VALUES (?, 's', 'user', ?, ?, '2026-01-01 00:00:00')");
    db.exec("BEGIN");
    for (int i = 0; i < 12000; ++i) {
      const bool gone = i % 100 == 50;
      std::string text;
      for (int w = 0; w < 40; ++w) text += fmt::format("{}{}x{} ", gone ? kGoneWord : kKeptWord, i, w);
      insert.bind(1, fmt::format("m{}", i));
      insert.bind(2, text);
      insert.bind(3, gone ? "chat-a" : "kept-chat");
      insert.exec();
      insert.reset();
    }
    db.exec("COMMIT");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  store_ = open();
  ASSERT_TRUE(store_);
  const fs::path wal = db_path().string() + "-wal";
  {
    SQLite::Database reader(db_path().string(), SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    ASSERT_GT(reader.execAndGet("SELECT COUNT(*) FROM messages").getInt64(), 0);
    ASSERT_TRUE(store_->delete_messages_by_chat_id(ctx_, "chat-a"));
    ASSERT_TRUE(zuvo::testing::eventually([&] { return logs_.has("waits for a reader to let go of the log"); }));
    std::error_code ec;
    EXPECT_LT(fs::file_size(wal, ec), std::uintmax_t{8} << 20) << "the log stays bounded";
    EXPECT_EQ(store_->get_kv(ctx_, "index_purge_pending").value_or(""), "2") << "paused, not done";
    reader.exec("COMMIT");
  }
  ASSERT_TRUE(zuvo::testing::eventually([&] { return store_->get_kv(ctx_, "index_purge_pending").value_or("") == "0"; }));
  EXPECT_TRUE(logs_.has("the purge of deleted words goes on"));
  ASSERT_TRUE(store_->close());
  EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
  EXPECT_GT(occurrences(db_path(), kKeptWord), 0u);
  store_ = open();
}

}  // namespace
}  // namespace zuvo::memory
