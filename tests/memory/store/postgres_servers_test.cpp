// Every server the PostgreSQL store writes to was checked first: every new connection is checked
// before any statement runs on it (another program's tables refused, as at the open), whether it
// reached the next host of a multi-host address or another server started at the same address, and
// a server that takes no writes is refused at the open instead of failing every later write.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store/internal/postgres_pool.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/switching_proxy.h"
#include "support/waits.h"

namespace zuvo::memory {
namespace {

using namespace std::chrono_literals;

// The value of `key` in a keyword connection string ("host=/tmp/x port=5433 ...").
std::string keyword(std::string_view conninfo, std::string_view key) {
  const std::string wanted = std::string(key) + "=";
  std::size_t at = 0;
  while (at < conninfo.size()) {
    const std::size_t end = std::min(conninfo.find(' ', at), conninfo.size());
    const std::string_view part = conninfo.substr(at, end - at);
    if (part.starts_with(wanted)) return std::string(part.substr(wanted.size()));
    at = end + 1;
  }
  return {};
}

StoredMessage message(std::string id) {
  return StoredMessage{.id = std::move(id), .session_id = "s", .role = "user", .content = "hello",
                       .source = "webui", .chat_id = "c", .user_id = "", .created_at = {}, .metadata = ""};
}

class PostgresServers : public ::testing::Test {
 protected:
  // A store opened on `server`, one message saved, then the server replaced by a new one at the
  // same address; null when any of it failed.
  std::unique_ptr<PostgresStore> opened_before_a_replace(testing::PausableServer& server) {
    if (server.url().empty()) return nullptr;
    auto opened = PostgresStore::open(server.url(), log_.logger(), clock_);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened || !testing::indexes_built(log_) || !(*opened)->save_message(ctx_, message("on-the-first"))) {
      return nullptr;
    }
    server.replace();
    return std::move(*opened);
  }

  testing::PostgresDatabase db_;
  const Context ctx_ = Context::background();
  zuvo::testing::LogCapture log_;
  FakeClock clock_;
};

TEST_F(PostgresServers, ANewConnectionThatReachesAnUncheckedServerWithAnotherProgramsTablesIsRefused) {
  const char* cluster = std::getenv("ZUVO_TEST_POSTGRES_CLUSTER");
  if (cluster == nullptr || *cluster == '\0') GTEST_SKIP() << "needs the throw-away cluster ctest starts";
  ASSERT_FALSE(db_.url().empty());
  // The second host: the test cluster's database of this test, holding another program's table.
  {
    pg::Pool raw(db_.url(), {}, discard_logger());
    // Every column the store writes is there (an insert would go through), one more besides.
    ASSERT_TRUE(raw.exec(ctx_, "CREATE TABLE messages (id TEXT, session_id TEXT, role TEXT, content TEXT, source TEXT, "
                               "chat_id TEXT, user_id TEXT, created_at TIMESTAMP, metadata TEXT, owner TEXT)"));
  }
  // The first host: a cluster of its own with a database of the same name, where the store opens.
  std::optional<testing::PausableServer> first;
  first.emplace();
  ASSERT_FALSE(first->url().empty());
  {
    pg::Pool raw(first->url(), {}, discard_logger());
    ASSERT_TRUE(raw.exec(ctx_, "CREATE DATABASE " + db_.name()));
  }
  const std::string url = "host=" + keyword(first->url(), "host") + "," + keyword(cluster, "host") + " port=" +
                          keyword(first->url(), "port") + "," + keyword(cluster, "port") +
                          " user=postgres dbname=" + db_.name();
  auto opened = PostgresStore::open(url, log_.logger(), clock_);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::indexes_built(log_));
  ASSERT_TRUE((*opened)->save_message(ctx_, message("on-the-first")));

  first.reset();  // the first host is gone: libpq goes on to the second
  auto saved = (*opened)->save_message(ctx_, message("never-on-the-second"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(Errc::kCorrupt)) << saved.error().text();
  EXPECT_NE(saved.error().text().find("postgres: refused the server at "), std::string::npos) << saved.error().text();
  EXPECT_NE(saved.error().text().find("messages (its columns differ)"), std::string::npos) << saved.error().text();
  EXPECT_TRUE(log_.has({"level=WARN", "postgres server refused: its check failed"}));
  auto read = (*opened)->get_recent_messages(ctx_, 5);
  EXPECT_FALSE(read) << "read another program's table";
  (void)(*opened)->close();

  pg::Pool raw(db_.url(), {}, discard_logger());
  auto rows = raw.exec(ctx_, "SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->rows.at(0).at(0), "0");
}

// A server stopped and another started on its host and port is not the one checked before, though
// the address is the same: the next new connection checks it, refuses another program's table
// there and writes nothing into it.
TEST_F(PostgresServers, AnotherServerStartedAtTheAddressOfACheckedOneIsCheckedBeforeUse) {
  testing::PausableServer server;
  const std::unique_ptr<PostgresStore> opened = opened_before_a_replace(server);
  ASSERT_TRUE(opened);
  {
    pg::Pool raw(server.url(), {}, discard_logger());
    ASSERT_TRUE(raw.exec(ctx_, "CREATE TABLE messages (id TEXT, session_id TEXT, role TEXT, content TEXT, source TEXT, "
                               "chat_id TEXT, user_id TEXT, created_at TIMESTAMP, metadata TEXT, owner TEXT)"));
  }
  auto saved = opened->save_message(ctx_, message("never-on-the-second"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(Errc::kCorrupt)) << saved.error().text();
  EXPECT_NE(saved.error().text().find("postgres: refused the server at "), std::string::npos) << saved.error().text();
  EXPECT_NE(saved.error().text().find("messages (its columns differ)"), std::string::npos) << saved.error().text();
  EXPECT_FALSE(opened->get_recent_messages(ctx_, 5)) << "read another program's table";
  (void)opened->close();

  pg::Pool raw(server.url(), {}, discard_logger());
  auto rows = raw.exec(ctx_, "SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->rows.at(0).at(0), "0");
}

// Another server at the address holding this program's own tables (another store, a restored copy,
// a container made again) is not the one the store opened: it is refused with a warning, and
// nothing is read from it or written to it.
TEST_F(PostgresServers, AnotherServerWithThisProgramsTablesAtTheSameAddressIsRefused) {
  testing::PausableServer server;
  const std::unique_ptr<PostgresStore> opened = opened_before_a_replace(server);
  ASSERT_TRUE(opened);
  {
    zuvo::testing::LogCapture other_log;
    auto other = PostgresStore::open(server.url(), other_log.logger(), clock_);
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE((*other)->save_message(ctx_, message("the-other-stores")));
    (void)(*other)->close();
  }
  auto saved = opened->save_message(ctx_, message("never-on-the-second"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(Errc::kCorrupt)) << saved.error().text();
  EXPECT_NE(saved.error().text().find("postgres: refused the server at "), std::string::npos) << saved.error().text();
  EXPECT_NE(saved.error().text().find("another server answers at the store's address"), std::string::npos)
      << saved.error().text();
  EXPECT_TRUE(log_.has({"level=WARN", "postgres server refused: its check failed"}));
  EXPECT_FALSE(opened->get_recent_messages(ctx_, 5)) << "read the other store";
  (void)opened->close();

  pg::Pool raw(server.url(), {}, discard_logger());
  auto rows = raw.exec(ctx_, "SELECT id FROM messages");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].at(0), "the-other-stores");
}

// The ids of the messages a server holds, in order.
std::vector<std::string> message_ids(const std::string& url) {
  pg::Pool raw(url, {}, discard_logger());
  auto rows = raw.exec(Context::background(), "SELECT id FROM messages ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().text();
  std::vector<std::string> ids;
  if (!rows) return ids;
  for (const auto& row : rows->rows) ids.push_back(row.at(0).value_or(""));
  return ids;
}

// The store's database dropped and made again under its name on the same server (a restore from a
// dump, say), with this program's tables: another database, refused and named as such.
TEST_F(PostgresServers, TheStoresDatabaseMadeAgainUnderItsNameIsRefused) {
  ASSERT_FALSE(db_.url().empty());
  auto opened = PostgresStore::open(db_.url(), log_.logger(), clock_);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::indexes_built(log_));
  ASSERT_TRUE((*opened)->save_message(ctx_, message("before")));
  db_.admin("DROP DATABASE " + db_.name() + " WITH (FORCE)");
  db_.admin("CREATE DATABASE " + db_.name());
  {
    auto other = PostgresStore::open(db_.url(), discard_logger(), clock_);
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE((*other)->save_message(ctx_, message("the-other-stores")));
    (void)(*other)->close();
  }
  auto saved = (*opened)->save_message(ctx_, message("never-in-the-new-one"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(Errc::kCorrupt)) << saved.error().text();
  EXPECT_NE(saved.error().text().find("another database of the store's name answers on its server"),
            std::string::npos)
      << saved.error().text();
  EXPECT_TRUE(log_.has({"level=WARN", "postgres server refused", "another database of the store's name"}));
  (void)(*opened)->close();
  EXPECT_EQ(message_ids(db_.url()), std::vector<std::string>{"the-other-stores"});
}

// An address whose new connections move from the store's server A to another server B of this
// program's tables (ending the sessions open on A, as a fail-over does), then back to A: while B
// answers, no write or search runs there; once A answers again, every write and search lands on A.
TEST_F(PostgresServers, AnAddressThatMovesToAnotherServerAndBackUsesOnlyTheServerItOpened) {
  testing::PausableServer a;
  testing::PausableServer b;
  ASSERT_FALSE(a.url().empty());
  ASSERT_FALSE(b.url().empty());
  {
    auto other = PostgresStore::open(b.url(), discard_logger(), clock_);
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE((*other)->save_message(ctx_, message("b-own")));
    (void)(*other)->close();
  }
  zuvo::testing::SwitchingProxy proxy(a.socket_path());
  const std::string url = fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres", proxy.port());
  auto opened = PostgresStore::open(url, log_.logger(), clock_);
  ASSERT_TRUE(opened) << opened.error().text();
  PostgresStore& store = **opened;
  ASSERT_TRUE(testing::indexes_built(log_));
  ASSERT_TRUE(store.save_message(ctx_, message("a-question-1")));

  proxy.switch_to(b.socket_path(), true);
  ASSERT_TRUE(zuvo::testing::eventually([&] { return proxy.open_to(a.socket_path()) == 0; }));
  for (const char* id : {"b-question", "b-answer"}) {
    auto saved = store.save_message(ctx_, message(id));
    ASSERT_FALSE(saved) << id << " was written while B answers";
    EXPECT_TRUE(saved.error().is(Errc::kCorrupt)) << saved.error().text();
    EXPECT_NE(saved.error().text().find("another server answers at the store's address"), std::string::npos)
        << saved.error().text();
  }
  auto found_on_b = store.search_messages(ctx_, "hello", 10);
  EXPECT_FALSE(found_on_b) << "searched B: " << (found_on_b ? found_on_b->size() : 0) << " rows";
  EXPECT_TRUE(log_.has({"level=WARN", "postgres server refused", "another server answers"}));
  EXPECT_TRUE(zuvo::testing::eventually([&] { return proxy.open_to(b.socket_path()) == 0; }))
      << "a session of B was kept";

  // Back to A; what the pool holds now was opened there.
  proxy.switch_to(a.socket_path(), false);
  ASSERT_TRUE(store.save_message(ctx_, message("a-question-2")));
  ASSERT_TRUE(store.save_message(ctx_, message("a-answer-2")));
  auto found = store.search_messages(ctx_, "hello", 10);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 3u);
  EXPECT_EQ(proxy.open_to(b.socket_path()), 0);
  (void)store.close();

  EXPECT_EQ(message_ids(a.url()), (std::vector<std::string>{"a-answer-2", "a-question-1", "a-question-2"}));
  EXPECT_EQ(message_ids(b.url()), std::vector<std::string>{"b-own"});
}

// A write whose session the server ends while it waits (its backend terminated by an administrator)
// was rolled back with the session: it is written again on another connection, once, and the
// question it keeps is stored.
TEST_F(PostgresServers, AWriteWhoseSessionTheServerEndedIsWrittenAgainOnAnotherConnection) {
  ASSERT_FALSE(db_.url().empty());
  auto opened = PostgresStore::open(db_.url(), log_.logger(), clock_, {.statement_timeout = 60s, .lock_timeout = 60s});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::indexes_built(log_));
  ASSERT_TRUE((*opened)->save_message(ctx_, message("before")));

  pg::Pool admin(db_.url(), {.statement_timeout = 60s}, discard_logger());
  PGconn* holder = PQconnectdb(db_.url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE messages IN ACCESS EXCLUSIVE MODE"));
  auto saving = std::async(std::launch::async, [&] { return (*opened)->save_message(ctx_, message("cut")); });
  constexpr std::string_view kWaiting =
      "FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  ASSERT_TRUE(zuvo::testing::eventually([&] {
    auto waiting = admin.exec(ctx_, fmt::format("SELECT pid {}", kWaiting));
    return waiting && !waiting->rows.empty();
  }));
  auto ended = admin.exec(ctx_, fmt::format("SELECT pg_terminate_backend(pid, 10000) {}", kWaiting));
  ASSERT_TRUE(ended) << ended.error().text();
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);

  const Status saved = saving.get();
  EXPECT_TRUE(saved) << saved.error().text();
  auto rows = admin.exec(ctx_, "SELECT count(*) FROM messages WHERE id = 'cut'");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->rows.at(0).at(0), "1");
  (void)(*opened)->close();
}

// A server (or a database, or a role) set to take no writes is refused at the open by name of the
// setting; the reports, which only read, still open it.
TEST_F(PostgresServers, AServerThatTakesNoWritesIsRefusedAtTheOpen) {
  ASSERT_FALSE(db_.url().empty());
  ASSERT_TRUE(PostgresStore::open(db_.url(), log_.logger(), clock_));  // its tables made
  db_.admin("ALTER DATABASE " + db_.name() + " SET default_transaction_read_only = on");
  auto opened = PostgresStore::open(db_.url(), log_.logger(), clock_);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("the server takes no writes (transaction_read_only is on"), std::string::npos)
      << opened.error().text();
  auto report = PostgresStore::open_to_read(db_.url(), log_.logger(), clock_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)->stats(ctx_).value().message_count, 0);
}

// The database's size, like its counts, is unknown when the server cannot tell it, never 0.
TEST_F(PostgresServers, TheSizeOfADatabaseThatDoesNotAnswerIsUnknown) {
  testing::PausableServer server;
  ASSERT_FALSE(server.url().empty());
  auto opened = PostgresStore::open(server.url(), log_.logger(), clock_,
                                    {.connect_timeout = 500ms, .answer_check = 200ms});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::indexes_built(log_));
  EXPECT_GT((*opened)->stats(ctx_).value().db_size_bytes.value_or(0), 0);
  server.pause();
  auto stats = (*opened)->stats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->db_size_bytes, std::nullopt);
  EXPECT_EQ(stats->message_count, std::nullopt);
  auto whole = (*opened)->cognitive_stats(ctx_);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->db_size_bytes, std::nullopt);
  server.resume();
  (void)(*opened)->close();
}

}  // namespace
}  // namespace zuvo::memory
