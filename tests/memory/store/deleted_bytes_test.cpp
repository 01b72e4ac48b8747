// What a delete leaves in the memory database's files: read byte by byte after an orderly close,
// in the live file and its log, and in copies made of it.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ids.h"
#include "memory/store/database_file.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using zuvo::testing::LogCapture;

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

class DeletedBytesTest : public zuvo::testing::TempDirTest {
 public:  // the cases' writers use the helpers
  void SetUp() override { store_ = open(db_path()); }

  std::unique_ptr<SQLiteStore> open(const fs::path& path) {
    auto s = SQLiteStore::open(path, logs_.logger(), clock_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  fs::path db_path() const { return dir_ / "data" / "memory.db"; }

  StoredMessage save(std::string content, std::string chat) {
    StoredMessage m;
    m.id = new_uuid();
    m.session_id = "session-1";
    m.role = "user";
    m.content = std::move(content);
    m.source = "webui";
    m.chat_id = std::move(chat);
    m.user_id = "owner";
    m.created_at = clock_.now() - hours(24) + seconds(++tick_);
    EXPECT_TRUE(store_->save_message(ctx_, m));
    return m;
  }
  Episode save_episode(std::string summary) {
    Episode e;
    e.id = new_uuid();
    e.session_id = "session-1";
    e.summary = std::move(summary);
    e.key_topics = "topics";
    e.importance = 0.5;
    e.start_time = clock_.now() - hours(2);
    e.end_time = clock_.now() - hours(1);
    e.created_at = clock_.now() - hours(1);
    EXPECT_TRUE(store_->save_episode(ctx_, e));
    return e;
  }
  // The kept chat's messages and an episode, written before and after what will be deleted.
  void save_kept(int count) {
    for (int i = 0; i < count; ++i) save(marked_text(kKeptWord, i, 300), "kept-chat");
  }

 protected:
  Context ctx_ = Context::background();
  FakeClock clock_;
  LogCapture logs_;
  std::unique_ptr<SQLiteStore> store_;
  int tick_ = 0;
};

struct DeleteCase {
  const char* name;
  // Writes what is to be deleted, among the kept rows, then deletes it.
  std::function<void(DeletedBytesTest&, SQLiteStore&, const Context&)> write_and_delete;
};

TEST_F(DeletedBytesTest, NothingDeletedStaysInTheFileOrItsLogAfterAnOrderlyClose) {
  const DeleteCase cases[] = {
      {"a long question deleted by id",
       [](DeletedBytesTest& t, SQLiteStore& s, const Context& ctx) {
         t.save_kept(100);
         StoredMessage gone = t.save(marked_text(kGoneWord, 0, 33 * 1024), "chat-a");
         t.save_kept(100);
         ASSERT_TRUE(s.delete_message(ctx, gone.id));
       }},
      {"a chat of 250 questions cleared",
       [](DeletedBytesTest& t, SQLiteStore& s, const Context& ctx) {
         for (int i = 0; i < 250; ++i) {
           t.save(marked_text(kGoneWord, i, 400), "chat-a");
           if (i % 5 == 0) t.save_kept(1);
         }
         ASSERT_EQ(s.delete_messages_by_chat_id(ctx, "chat-a").value(), 250);
       }},
      {"an episode deleted",
       [](DeletedBytesTest& t, SQLiteStore& s, const Context& ctx) {
         t.save_kept(50);
         Episode gone = t.save_episode(marked_text(kGoneWord, 0, 6000));
         t.save_episode(marked_text(kKeptWord, 0, 600));
         ASSERT_TRUE(s.delete_episode(ctx, gone.id));
       }},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    store_ = open(db_path());
    ASSERT_TRUE(store_);
    c.write_and_delete(*this, *store_, ctx_);
    ASSERT_TRUE(store_->close());
    store_.reset();
    EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
    EXPECT_EQ(occurrences(db_path(), kGoneChinese), 0u);
    EXPECT_GT(occurrences(db_path(), kKeptWord), 0u) << "the kept rows stay";
    // What was kept is still found.
    store_ = open(db_path());
    EXPECT_FALSE(store_->search_messages(ctx_, std::string(kKeptWord) + "0x1", 5).value().empty());
    EXPECT_TRUE(store_->search_messages(ctx_, std::string(kGoneWord) + "0x1", 5).value().empty());
  }
}

// Files as a delete can leave them, the rows gone but their bytes still in the indexes and on the
// free list: a crash between a delete and its clearing; an earlier version's deletes.
struct LeftCase {
  const char* name;
  const char* secure_delete;        // the deleting connection's setting
  bool purge_recorded;              // the delete recorded that the indexes hold its words
  bool cleared_once;                // the file was cleared whole before
};

void leave_deleted_bytes(const fs::path& path, const LeftCase& c) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  db.exec(fmt::format("PRAGMA secure_delete = {}", c.secure_delete));
  db.exec("DELETE FROM messages WHERE chat_id = 'chat-a'");
  if (c.purge_recorded) db.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('index_purge_pending', '1')");
  if (!c.cleared_once) db.exec("DELETE FROM kv WHERE key = 'deleted_bytes_cleared'");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST_F(DeletedBytesTest, BytesLeftBehindAreClearedInCopiesAndAfterTheNextOpen) {
  const LeftCase cases[] = {
      {"a crash between a delete and its clearing", "ON", true, true},
      {"an earlier version's deletes", "FAST", false, false},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    store_ = open(db_path());
    ASSERT_TRUE(store_);
    save_kept(20);
    for (int i = 0; i < 60; ++i) save(marked_text(kGoneWord, i, 2000), "chat-a");
    save_kept(20);
    ASSERT_TRUE(store_->close());
    store_.reset();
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
    store_ = open(db_path());
    ASSERT_TRUE(store_->close());
    store_.reset();
    EXPECT_EQ(occurrences(db_path(), kGoneWord), 0u);
    EXPECT_EQ(occurrences(db_path(), kGoneChinese), 0u);
    EXPECT_GT(occurrences(db_path(), kKeptWord), 0u);
  }
}

}  // namespace
}  // namespace zuvo::memory
