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
  // Opened, its indexes built.
  Result<std::unique_ptr<PostgresStore>> open() {
    auto s = PostgresStore::open(db_.url(), log_.logger(), clock_);
    if (s) {
      EXPECT_TRUE(testing::indexes_built(log_, ++opened_));
    }
    return s;
  }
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
  int opened_ = 0;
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

// A role of the test's own on the cluster, dropped (with what it owns in the test's database) when
// it goes.
class TestRole {
 public:
  TestRole(const testing::PostgresDatabase& db, const std::string& grants) : db_(db), name_(db.name() + "_role") {
    db_.admin("CREATE ROLE " + name_ + " LOGIN");
    pg::Pool raw(db_.url(), {}, discard_logger());
    if (!grants.empty()) {
      auto r = raw.exec_batch(Context::background(), fmt_grants(grants));
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  ~TestRole() {
    pg::Pool raw(db_.url(), {}, discard_logger());
    (void)raw.exec_batch(Context::background(), "DROP OWNED BY " + name_);
    db_.admin("DROP ROLE IF EXISTS " + name_);
  }
  const std::string& name() const { return name_; }
  std::string url() const { return db_.url_as(name_); }

 private:
  // "{role}" in the statements stands for the role's name.
  std::string fmt_grants(std::string sql) const {
    for (auto at = sql.find("{role}"); at != std::string::npos; at = sql.find("{role}")) sql.replace(at, 6, name_);
    return sql;
  }
  const testing::PostgresDatabase& db_;
  std::string name_;
};

// The check reads the catalogs only: a role that may not make temporary tables (as the owner may
// set it up) makes its tables, opens them again and uses them.
TEST_F(PostgresShape, ARoleWithoutTheTemporaryRightOpensItsTables) {
  ASSERT_FALSE(db_.url().empty());
  run("REVOKE TEMPORARY ON DATABASE " + db_.name() + " FROM PUBLIC");
  TestRole role(db_, "GRANT CREATE ON SCHEMA public TO {role}");
  pg::Pool as_role(role.url(), {}, discard_logger());
  auto temp = as_role.exec(ctx_, "SELECT has_database_privilege(current_database(), 'TEMPORARY')::TEXT");
  ASSERT_TRUE(temp) << temp.error().text();
  ASSERT_EQ(temp->rows.at(0).at(0), "false");
  for (const char* pass : {"making its tables", "opening them again"}) {
    SCOPED_TRACE(pass);
    auto store = PostgresStore::open(role.url(), log_.logger(), clock_);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(testing::indexes_built(log_, ++opened_));
    EXPECT_TRUE((*store)->set_kv(ctx_, "k", pass));
  }
  EXPECT_FALSE(log_.has({"postgres tables not marked"}));
}

// Tables of the store that another role made and the configured role may not use as the store does
// are refused at open, each named with the rights it lacks; with the rights granted the store opens
// and uses them, leaving their mark as it was (marking needs the tables' ownership).
TEST_F(PostgresShape, TablesTheRoleMayNotUseAreRefusedByNameWithTheMissingRights) {
  ASSERT_FALSE(db_.url().empty());
  {
    auto made = open();  // the tables are the connecting superuser's
    ASSERT_TRUE(made) << made.error().text();
  }
  struct Case {
    const char* name;
    std::string grants;
    std::string refused;  // empty: opens
  };
  const Case cases[] = {
      {"no rights at all", "",
       "messages (no SELECT, INSERT, DELETE), episodes (no SELECT, INSERT, UPDATE, DELETE), knowledge_triples (no "
       "SELECT, INSERT, UPDATE, DELETE), procedures (no SELECT, INSERT, UPDATE), kv (no SELECT, INSERT, UPDATE)"},
      {"reading only", "GRANT SELECT ON ALL TABLES IN SCHEMA public TO {role}",
       "messages (no INSERT, DELETE), episodes (no INSERT, UPDATE, DELETE), knowledge_triples (no INSERT, UPDATE, "
       "DELETE), procedures (no INSERT, UPDATE), kv (no INSERT, UPDATE)"},
      {"one right short",
       "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}; "
       "REVOKE DELETE ON messages FROM {role}",
       "messages (no DELETE)"},
      {"every right it uses", "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}", ""},
      {"rights on every column in place of the table's",
       "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}; "
       "REVOKE SELECT, INSERT ON messages FROM {role}; "
       "GRANT SELECT (id, session_id, role, content, source, chat_id, user_id, created_at, metadata), "
       "INSERT (id, session_id, role, content, source, chat_id, user_id, created_at, metadata) ON messages TO {role}",
       ""},
      {"rights on some columns only",
       "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}; "
       "REVOKE SELECT ON messages FROM {role}; GRANT SELECT (id, content) ON messages TO {role}",
       "messages (no SELECT)"},
      // Row-level security on, policies for reading and adding only (last: it stays on).
      {"row-level security without a policy to delete",
       "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}; "
       "ALTER TABLE messages ENABLE ROW LEVEL SECURITY; "
       "CREATE POLICY seen ON messages FOR SELECT TO {role} USING (true); "
       "CREATE POLICY added ON messages FOR INSERT TO PUBLIC WITH CHECK (true)",
       "messages (row-level security lets it DELETE no row)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRole role(db_, c.grants);
    const std::string before = snapshot();
    zuvo::testing::LogCapture log;
    auto store = PostgresStore::open(role.url(), log.logger(), clock_);
    if (!c.refused.empty()) {
      ASSERT_FALSE(store) << "opened on tables it may not use";
      EXPECT_EQ(store.error().text(),
                "init postgres: tables the role " + role.name() + " may not use: " + c.refused +
                    "; nothing in the database was changed (grant the role these rights, or give the memory a "
                    "database of its own in memory.postgres_url)");
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(testing::indexes_built(log));
    ASSERT_TRUE((*store)->save_message(ctx_, StoredMessage{.id = "m1", .session_id = "s", .role = "user",
                                                           .content = "kept", .source = "webui", .chat_id = "c",
                                                           .user_id = "", .created_at = clock_.now(), .metadata = ""}));
    EXPECT_TRUE((*store)->set_kv(ctx_, "k", "v"));
    EXPECT_FALSE(log.has({"postgres tables not marked"})) << "the marks were written again";
    (void)(*store)->close();
    run("DELETE FROM messages; DELETE FROM kv");
  }
}

}  // namespace
}  // namespace zuvo::memory
