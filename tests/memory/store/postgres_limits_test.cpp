// Nothing the PostgreSQL store does waits without a bound: a server that never answers fails the
// open within the connect limit, a statement that runs too long is ended by the server at the
// statement limit, a table lock another client holds ends the wait at the lock limit, a connection
// that stalls is cancelled and dropped (its write's fate told as unknown), a call that finds no free
// connection gives up after the pool wait, and a server that hangs (paused) holds a call back only
// until a probe finds it silent, and none after it.
#include <libpq-fe.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory/store/internal/postgres_pool.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "memory/store/stalling_proxy.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/waits.h"

namespace zuvo::memory {
namespace {

using namespace std::chrono_literals;

// A bound far above every limit under test: a call still blocked then is reported, not waited for.
constexpr auto kHangBound = 60s;

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them) and never answers.
class BlackHole {
 public:
  std::string url() const {
    return "host=127.0.0.1 port=" + std::to_string(listener_.port()) + " user=nobody password=hunter2 dbname=none";
  }

 private:
  zuvo::testing::LoopbackListener listener_;
};

// Runs `call` on its own thread and gives its result, or nullopt when it is still blocked after the
// bound (the thread is then left behind: the test has failed anyway).
template <typename T>
std::optional<T> within_bound(std::function<T()> call) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (result.wait_for(kHangBound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(PostgresLimits, AServerThatNeverAnswersFailsTheOpenWithinTheConnectLimit) {
  BlackHole hole;
  FakeClock clock;
  auto log = std::make_shared<zuvo::testing::LogCapture>();
  const std::string url = hole.url();
  auto failure = within_bound<std::string>([url, log, &clock]() -> std::string {
    auto s = PostgresStore::open(url, log->logger(), clock, {.connect_timeout = 300ms});
    if (s) return "opened";
    return (s.error().is(Errc::kUnavailable) ? "unavailable: " : "other: ") + s.error().text();
  });
  ASSERT_TRUE(failure.has_value()) << "the open is still blocked";
  EXPECT_EQ(*failure, "unavailable: ping postgres: postgres: no connection within 300 ms");
  EXPECT_EQ(failure->find("hunter2"), std::string::npos);
}

TEST(PostgresLimits, AContextEndingWhileConnectingEndsTheWait) {
  BlackHole hole;
  pg::Pool pool(hole.url(), {.connect_timeout = std::chrono::milliseconds(kHangBound)}, discard_logger());
  const Context ctx = Context::background().with_cancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = pool.exec(ctx, "SELECT 1");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::kCanceled) << r.error().text();
}

// A paused server: a call on a kept connection (its statement never answered) and one that needs a
// new connection (its greeting never answered) each give up once the server is found silent; the
// calls after them fail at once with the silence's own error, those waiting for a connection
// included; once the server runs again the pool goes on.
TEST(PostgresLimits, APausedServerHoldsNoCallBackAndThePoolGoesOnOnceItAnswers) {
  testing::PausableServer server;
  ASSERT_FALSE(server.url().empty());
  const Context ctx = Context::background();
  struct Case {
    const char* name;
    int max_idle;
  };
  for (const Case& c : {Case{"a kept connection", 5}, Case{"a new connection", 0}}) {
    SCOPED_TRACE(c.name);
    zuvo::testing::LogCapture log;
    pg::Pool pool(server.url(),
                  {.max_open = 2, .max_idle = c.max_idle, .connect_timeout = 500ms, .answer_check = 200ms},
                  log.logger());
    ASSERT_TRUE(pool.exec(ctx, "SELECT 1"));
    server.pause();
    auto first = within_bound<std::optional<Error>>([&]() -> std::optional<Error> {
      auto r = pool.exec(ctx, "SELECT 1");
      return r ? std::nullopt : std::optional<Error>(r.error());
    });
    ASSERT_TRUE(first.has_value()) << "the call is still blocked";
    ASSERT_TRUE(first->has_value()) << "answered by a paused server";
    EXPECT_EQ((*first)->code(), Errc::kUnavailable) << (*first)->text();
    EXPECT_TRUE(log.has({"postgres server does not answer: memory calls fail at once until it does"}));

    // Three at once on a pool of two: none waits on the server or for another's connection.
    std::vector<std::future<Result<pg::QueryResult>>> later;
    for (int i = 0; i < 3; ++i) later.push_back(std::async(std::launch::async, [&] { return pool.exec(ctx, "SELECT 1"); }));
    for (auto& f : later) {
      auto r = f.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Errc::kUnavailable);
      EXPECT_TRUE(r.error().text().starts_with("postgres: the server has not answered for ")) << r.error().text();
    }

    server.resume();
    EXPECT_TRUE(zuvo::testing::eventually([&] { return pool.exec(ctx, "SELECT 1").has_value(); }));
    EXPECT_TRUE(log.has({"postgres server answers again"}));
  }
}

class PostgresLimitsOnServer : public ::testing::Test {
 protected:
  testing::PostgresDatabase db_;
  const Context ctx_ = Context::background();
};

TEST_F(PostgresLimitsOnServer, TheServerEndsAStatementAtTheLimitAndTheConnectionStaysUsable) {
  ASSERT_FALSE(db_.url().empty());
  pg::Pool pool(db_.url(), {.max_open = 1, .statement_timeout = 200ms}, discard_logger());
  auto r = within_bound<std::string>([&] {
    auto slow = pool.exec(ctx_, "SELECT pg_sleep(30)");
    return slow ? std::string("finished") : slow.error().text();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "postgres: the server ended the statement at its time limit (statement timeout)");
  auto quick = pool.exec(ctx_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(quick) << quick.error().text();
  const auto backend = quick->rows.at(0).at(0);

  // A statement's own shorter limit ends it the same way; the session has its own limit back after
  // it, on the same connection.
  auto own = within_bound<std::string>([&] {
    auto slow = pool.exec(ctx_, "SELECT pg_sleep(30)", {}, 50ms);
    return slow ? std::string("finished") : slow.error().text();
  });
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, "postgres: the server ended the statement at its time limit (statement timeout)");
  auto after = pool.exec(ctx_, "SELECT pg_backend_pid(), current_setting('statement_timeout')");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->rows.at(0).at(0), backend);
  EXPECT_EQ(after->rows.at(0).at(1), "200ms");
}

TEST_F(PostgresLimitsOnServer, ACallThatFindsNoFreeConnectionGivesUpAfterThePoolWait) {
  ASSERT_FALSE(db_.url().empty());
  pg::Pool pool(db_.url(), {.max_open = 1, .statement_timeout = 60s, .pool_wait = 100ms}, discard_logger());
  std::thread holder([&] { (void)pool.exec(ctx_, "SELECT pg_sleep(3)"); });
  // The only connection is busy once the server runs its statement.
  pg::Pool watcher(db_.url(), {}, discard_logger());
  bool busy = false;
  for (int i = 0; i < 500 && !busy; ++i) {
    auto rows = watcher.exec(ctx_, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(3)' "
                                   "AND state = 'active'");
    busy = rows && rows->rows.at(0).at(0) == "1";
    if (!busy) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(busy);
  auto r = pool.exec(ctx_, "SELECT 1");
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::kTimeout);
  EXPECT_EQ(r.error().text(), "postgres: no free connection within 100 ms");
}

StoredMessage test_message(const std::string& id, Time at) {
  return StoredMessage{.id = id, .session_id = "s", .role = "user", .content = "text of " + id, .source = "webui",
                       .chat_id = "c", .user_id = "", .created_at = at, .metadata = ""};
}

// The ids of the stored messages, newest first, read past the store.
std::vector<std::string> stored_ids(const std::string& url) {
  pg::Pool raw(url, {}, discard_logger());
  auto r = raw.exec(Context::background(), "SELECT id FROM messages ORDER BY created_at DESC, id");
  EXPECT_TRUE(r) << r.error().text();
  std::vector<std::string> out;
  for (const auto& row : r ? r->rows : std::vector<pg::Row>{}) out.push_back(row.at(0).value_or("NULL"));
  return out;
}

// Another client holds a lock on the messages table until it goes.
class TableLock {
 public:
  TableLock(const std::string& url, const std::string& table) : conn_(PQconnectdb(url.c_str())) {
    PGresult* r = PQexec(conn_, ("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
    PQclear(r);
  }
  ~TableLock() { PQfinish(conn_); }  // the transaction, and its lock, end with the connection

 private:
  PGconn* conn_;
};

// A lock held by another client: every call that needs the table fails at the lock limit, told
// as not done (the server ended the wait: nothing was stored or deleted), while calls that do not
// need it answer; once the lock goes, the store goes on and nothing was lost or doubled.
TEST_F(PostgresLimitsOnServer, ATableLockAnotherClientHoldsEndsEachWaitAtTheLockLimit) {
  ASSERT_FALSE(db_.url().empty());
  FakeClock clock;
  zuvo::testing::LogCapture log;
  auto opened = PostgresStore::open(db_.url(), log.logger(), clock, {.lock_timeout = 300ms});
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<PostgresStore> store = std::move(*opened);
  ASSERT_TRUE(testing::indexes_built(log));
  ASSERT_TRUE(store->save_message(ctx_, test_message("m1", clock.now())));
  clock.advance(1s);
  {
    TableLock lock(db_.url(), "messages");
    struct Case {
      const char* name;
      std::function<Status()> call;
    };
    const Case cases[] = {
        {"save", [&]() -> Status { return store->save_message(ctx_, test_message("m2", clock.now())); }},
        {"delete", [&]() -> Status { return store->delete_message(ctx_, "m1"); }},
        {"read", [&]() -> Status {
           auto r = store->get_recent_messages(ctx_, 10);
           return r ? ok() : Status(fail(r.error()));
         }},
        {"look up", [&]() -> Status {
           auto r = store->has_message(ctx_, "c", "m1");
           return r ? ok() : Status(fail(r.error()));
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto st = within_bound<Status>(c.call);
      ASSERT_TRUE(st.has_value()) << "still waiting for the lock";
      ASSERT_FALSE(*st);
      EXPECT_EQ(st->error().code(), Errc::kTimeout) << st->error().text();
      EXPECT_FALSE(st->error().is(Errc::kOutcomeUnknown)) << st->error().text();
      EXPECT_NE(st->error().text().find("another client holds a lock on the table"), std::string::npos)
          << st->error().text();
      EXPECT_NE(st->error().text().find("lock timeout"), std::string::npos) << st->error().text();
    }
    auto kv = within_bound<bool>([&] { return store->set_kv(ctx_, "k", "v").has_value(); });
    ASSERT_TRUE(kv.has_value());
    EXPECT_TRUE(*kv) << "a table nobody locked is used as before";
  }
  ASSERT_TRUE(store->save_message(ctx_, test_message("m2", clock.now())));
  EXPECT_EQ(stored_ids(db_.url()), (std::vector<std::string>{"m2", "m1"}));
}

// Connections open when the path to the server stalls (a half-open connection): a write on one is
// given up on at the statement limit, its connection dropped and its backend ended on the server,
// and it fails as "outcome unknown", whichever way the stall cut it; the next calls open fresh
// connections and answer; a retry under the same id finds it stored, or stores it, once.
TEST_F(PostgresLimitsOnServer, AStalledConnectionIsCancelledAndDroppedNotWaitedOut) {
  ASSERT_FALSE(db_.url().empty());
  struct Case {
    const char* name;
    testing::StallingProxy::Stall how;
    bool carried_out;  // whether the server got the write
  };
  const Case cases[] = {
      {"its answers held back", testing::StallingProxy::Stall::kAnswers, true},
      {"both ways", testing::StallingProxy::Stall::kBothWays, false},
  };
  FakeClock clock;
  pg::Pool watcher(db_.url(), {}, discard_logger());
  const auto backends = [&] {
    auto r = watcher.exec(ctx_, "SELECT pid::TEXT FROM pg_stat_activity WHERE datname = current_database() "
                                "AND pid <> pg_backend_pid() ORDER BY pid");
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> pids;
    for (const auto& row : r ? r->rows : std::vector<pg::Row>{}) pids.push_back(row.at(0).value_or(""));
    return pids;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StallingProxy proxy(db_.url());
    ASSERT_FALSE(proxy.url().empty());
    zuvo::testing::LogCapture log;
    auto opened = PostgresStore::open(proxy.url(), log.logger(), clock, {.statement_timeout = 1s});
    ASSERT_TRUE(opened) << opened.error().text();
    std::shared_ptr<PostgresStore> store = std::move(*opened);
    ASSERT_TRUE(testing::indexes_built(log));
    const std::string id = std::string("stalled-") + (c.carried_out ? "a" : "b");
    // One call at a time: the store keeps one connection, which the stall catches (those the index
    // builds used are gone once the server has seen them close).
    ASSERT_TRUE(store->set_kv(ctx_, "k", "v"));
    ASSERT_TRUE(zuvo::testing::eventually([&] { return backends().size() == 1; }));
    const std::vector<std::string> before = backends();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(proxy.stall(c.how), 1);

    auto st = within_bound<Status>([&] { return store->save_message(ctx_, test_message(id, clock.now())); });
    ASSERT_TRUE(st.has_value()) << "still waiting on the stalled connection";
    ASSERT_FALSE(*st) << "answered through a stalled connection";
    EXPECT_EQ(st->error().code(), Errc::kOutcomeUnknown) << st->error().text();
    EXPECT_TRUE(st->error().is(Errc::kUnavailable)) << st->error().text();
    EXPECT_TRUE(st->error().text().starts_with("save message: outcome unknown: postgres: no answer within"))
        << st->error().text();
    // Its backend was ended on the server: the write cannot take effect later unseen.
    EXPECT_TRUE(zuvo::testing::eventually([&] {
      const auto now = backends();
      return std::ranges::find(now, before[0]) == now.end();
    }));

    auto found = within_bound<Result<bool>>([&] { return store->has_message(ctx_, "c", id); });
    ASSERT_TRUE(found.has_value()) << "a fresh connection was not used";
    ASSERT_TRUE(*found) << found->error().text();
    EXPECT_EQ(**found, c.carried_out);
    if (!**found) {
      ASSERT_TRUE(store->save_message(ctx_, test_message(id, clock.now())));
    }
    const auto ids = stored_ids(db_.url());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
  }
}

// A statement given up on has its backend ended on the server its connection is on, never on
// another host of the address: here the first host stalls and takes no new connection (out of
// reach, or its slots full), and a fresh connection to the same address would land on the second
// host, where another program's sessions are. Nothing reaches the second host; the backend that
// could not be ended is logged.
TEST_F(PostgresLimitsOnServer, AGivenUpStatementsBackendIsEndedOnlyOnTheServerItRunsOn) {
  ASSERT_FALSE(db_.url().empty());
  testing::StallingProxy proxy(db_.url());
  ASSERT_FALSE(proxy.url().empty());
  zuvo::testing::LoopbackListener second_host;
  ASSERT_GE(second_host.fd(), 0);
  // Later keywords of a connection string take the place of earlier ones.
  const std::string two_hosts = proxy.url() + " host=127.0.0.1,127.0.0.1 port=" + std::to_string(proxy.port()) +
                                "," + std::to_string(second_host.port());
  zuvo::testing::LogCapture log;
  FakeClock clock;
  auto opened = PostgresStore::open(two_hosts, log.logger(), clock, {.statement_timeout = 1s});
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<PostgresStore> store = std::move(*opened);
  ASSERT_TRUE(testing::indexes_built(log));
  ASSERT_TRUE(store->set_kv(ctx_, "k", "v"));
  ASSERT_GE(proxy.stall(testing::StallingProxy::Stall::kBothWays), 1);
  proxy.refuse_new();

  auto st = within_bound<Status>([&] { return store->save_message(ctx_, test_message("m", clock.now())); });
  ASSERT_TRUE(st.has_value()) << "still waiting on the stalled connection";
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().code(), Errc::kOutcomeUnknown) << st->error().text();
  EXPECT_TRUE(zuvo::testing::eventually([&] { return log.has({"postgres backend of a statement given up on not ended"}); }));
  pollfd waiting{.fd = second_host.fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the address's second host";
}

// Connections that sat idle in the pool while the server ended their sessions (an administrator's
// pg_terminate_backend, a restart) are never handed out again, even when only the server's last
// words have arrived and its close has not (held back here by the proxy): the next calls, a write
// among them, run on a new connection, checked as every new one is, and do not fail.
TEST_F(PostgresLimitsOnServer, AnIdleConnectionWhoseServerSaidItEndsIsNotUsed) {
  ASSERT_FALSE(db_.url().empty());
  testing::StallingProxy proxy(db_.url());
  ASSERT_FALSE(proxy.url().empty());
  zuvo::testing::LogCapture log;
  FakeClock clock;
  auto opened = PostgresStore::open(proxy.url(), log.logger(), clock, {.statement_timeout = 1s});
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<PostgresStore> store = std::move(*opened);
  ASSERT_TRUE(testing::indexes_built(log));
  ASSERT_TRUE(store->save_message(ctx_, test_message("before", clock.now())));

  const int checked = log.count("postgres server checked");
  proxy.hold_closes();
  db_.end_sessions();
  // Every session's last words have reached the client side of the proxy.
  ASSERT_TRUE(zuvo::testing::eventually([&] { return proxy.open_links() == 0; }));

  auto saved = within_bound<Status>([&] { return store->save_message(ctx_, test_message("after", clock.now())); });
  ASSERT_TRUE(saved.has_value()) << "still waiting on a connection the server had ended";
  EXPECT_TRUE(*saved) << saved->error().text();
  auto found = within_bound<Result<bool>>([&] { return store->has_message(ctx_, "c", "before"); });
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(*found) << found->error().text();
  EXPECT_TRUE(**found);
  EXPECT_GE(proxy.open_links(), 1) << "no new connection";
  EXPECT_TRUE(log.has({"postgres server notice", "terminating connection due to administrator command"}));
  EXPECT_GT(log.count("postgres server checked"), checked) << "the new connection was not checked";
  const auto ids = stored_ids(db_.url());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "after"), 1);
}

// A failure the server reports is told in short, without the statement; the server's whole
// message goes to the log.
TEST_F(PostgresLimitsOnServer, AServerFailureIsToldInShortAndLoggedWhole) {
  ASSERT_FALSE(db_.url().empty());
  zuvo::testing::LogCapture log;
  pg::Pool pool(db_.url(), {}, log.logger());
  auto r = pool.exec(ctx_, "SELECT no_such_column FROM pg_class WHERE relname = $1", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "postgres: column \"no_such_column\" does not exist");
  EXPECT_TRUE(log.has({"postgres statement failed", "LINE 1: SELECT no_such_column"}));
}

// A server notice (an index that exists, a table skipped) goes to the log at debug level, never to
// the terminal: commands print no server lines.
TEST_F(PostgresLimitsOnServer, ServerNoticesGoToTheLogNotTheTerminal) {
  ASSERT_FALSE(db_.url().empty());
  zuvo::testing::LogCapture log;
  pg::Pool pool(db_.url(), {}, log.logger());
  ::testing::internal::CaptureStderr();
  auto r = pool.exec_batch(ctx_, "DO $$ BEGIN RAISE NOTICE 'a notice from the server'; END $$");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(printed.find("a notice from the server"), std::string::npos) << printed;
  EXPECT_TRUE(log.has({"postgres server notice", "a notice from the server"}));
}

}  // namespace
}  // namespace zuvo::memory
