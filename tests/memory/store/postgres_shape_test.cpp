// The PostgreSQL store opens only on tables of its own: another program's tables of the store's
// names are refused by name, with the database left as it was; tables an earlier version made are
// taken, and a table of its own that went missing is made again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/store/internal/postgres_pool.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace zuvo::memory {
namespace {

// The messages table as the store makes it, column for column.
constexpr const char* kSameColumnsAsMessages =
    "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, "
    "source TEXT NOT NULL DEFAULT '', chat_id TEXT DEFAULT '', user_id TEXT DEFAULT '', "
    "created_at TIMESTAMP NOT NULL DEFAULT NOW(), metadata TEXT DEFAULT '')";
constexpr const char* kUnmarkAll =
    "COMMENT ON TABLE messages IS NULL; COMMENT ON TABLE episodes IS NULL; COMMENT ON TABLE knowledge_triples IS NULL; "
    "COMMENT ON TABLE procedures IS NULL; COMMENT ON TABLE kv IS NULL";

class PostgresShape : public ::testing::Test {
 protected:
  Result<std::unique_ptr<PostgresStore>> open() { return PostgresStore::open(db_.url(), log_.logger(), clock_); }
  void run(const std::string& sql) {
    pg::Pool raw(db_.url(), {}, discard_logger());
    auto r = raw.exec_batch(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Every relation of the schema with its kind and comment, and the rows of its own tables.
  std::string snapshot() {
    pg::Pool raw(db_.url(), {}, discard_logger());
    auto r = raw.exec(ctx_,
                      "SELECT string_agg(relname || ':' || relkind::TEXT || ':' || COALESCE(obj_description(oid, 'pg_class'), '')"
                      ", ',' ORDER BY relname) FROM pg_class WHERE relnamespace = 'public'::regnamespace");
    EXPECT_TRUE(r) << r.error().text();
    auto rows = raw.run_batch(ctx_, "SELECT * FROM messages ORDER BY 1");
    std::string out = r && r->rows[0][0] ? *r->rows[0][0] : "";
    for (const auto& row : rows ? rows->rows : std::vector<pg::Row>{}) {
      for (const auto& v : row) out += "|" + v.value_or("NULL");
    }
    return out;
  }

  const Context ctx_ = Context::background();
  testing::PostgresDatabase db_;
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
};

TEST_F(PostgresShape, AnotherProgramsTablesAreRefusedByNameAndLeftAsTheyWere) {
  ASSERT_FALSE(db_.url().empty());
  struct Case {
    const char* name;
    std::string setup;
    std::string refused;  // what the error names
  };
  const Case cases[] = {
      {"its own messages table",
       "CREATE TABLE messages (id SERIAL PRIMARY KEY, body TEXT); INSERT INTO messages (body) VALUES ('theirs')",
       "messages (its columns differ)"},
      {"a messages table with the same columns",
       std::string(kSameColumnsAsMessages) +
           "; INSERT INTO messages (id, session_id, role, content) VALUES ('x', 's', 'user', 'their history')",
       "messages (made by another program)"},
      {"a view of a store's name", "CREATE VIEW kv AS SELECT 'k'::TEXT AS key, 'v'::TEXT AS value",
       "kv (not a plain table)"},
      {"several at once",
       std::string(kSameColumnsAsMessages) + "; CREATE TABLE procedures (id INTEGER PRIMARY KEY)",
       "messages (made by another program), procedures (its columns differ)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    run(c.setup);
    const std::string before = snapshot();
    auto store = open();
    ASSERT_FALSE(store) << "opened on another program's tables";
    EXPECT_EQ(store.error().code(), Errc::kCorrupt);
    EXPECT_EQ(store.error().text(),
              "init postgres: tables that are not this program's: " + c.refused +
                  "; nothing in the database was changed (give the memory a database of its own in "
                  "memory.postgres_url)");
    EXPECT_EQ(snapshot(), before) << "nothing made, changed or dropped";
  }
}

TEST_F(PostgresShape, ItsOwnTablesOpenFromAnyVersionAndAMissingOneIsMadeAgain) {
  ASSERT_FALSE(db_.url().empty());
  {
    auto first = open();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE((*first)->save_message(ctx_, StoredMessage{.id = "m1", .session_id = "s", .role = "user",
                                                           .content = "kept", .source = "webui", .chat_id = "c",
                                                           .user_id = "", .created_at = clock_.now(), .metadata = ""}));
  }
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"opened again", ""},
      {"made by an earlier version (not marked)", kUnmarkAll},
      {"one of its tables dropped", "DROP TABLE kv"},
      {"another program's table beside them", "CREATE TABLE orders (id INTEGER)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) run(c.change);
    auto store = open();
    ASSERT_TRUE(store) << store.error().text();
    auto rows = (*store)->get_recent_messages(ctx_, -1);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).content, "kept");
    EXPECT_TRUE((*store)->set_kv(ctx_, "k", "v"));
  }
  // Once taken, its tables are marked: one of them swapped for another program's copy is refused.
  run("DROP TABLE messages; " + std::string(kSameColumnsAsMessages));
  auto swapped = open();
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().text().find("messages (made by another program)"), std::string::npos)
      << swapped.error().text();
}

}  // namespace
}  // namespace zuvo::memory
