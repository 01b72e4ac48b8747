/*
 * Runs a pool limited to two connections against a database in a temporary directory. Tests hold
 * leases from acquire() to use up the pool, then let them go out of scope to hand the connections
 * back; a second thread stands in for a waiter. The setup callback counts its runs, which shows
 * how many connections were opened. Later tests follow cached statements through one connection
 * and a setup that fails.
 */
#include "memory/store/connection_pool.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

using std::chrono::milliseconds;

class ConnectionPoolTest : public zuvo::testing::TempDirTest {
 protected:
  ConnectionPool pool_{dir_ / "pool.db", 2, [this](SQLite::Database& db) {
                         setups_.fetch_add(1);
                         db.exec("PRAGMA busy_timeout = 5000");
                         return ok();
                       }};
  std::atomic<int> setups_{0};
  Context ctx_ = Context::background();
};

TEST_F(ConnectionPoolTest, OpensUpToTheLimitAndReusesReturnedConnections) {
  {
    auto a = pool_.acquire(ctx_);
    auto b = pool_.acquire(ctx_);
    ASSERT_TRUE(a && b);
    EXPECT_NE(&a->db(), &b->db());
  }
  // Each temporary lease ends within its own pass; if leases were not returned, the third pass
  // would find both connections taken.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool_.acquire(ctx_));
  EXPECT_EQ(setups_.load(), 2);  // every connection set up once, none opened beyond the limit
}

TEST_F(ConnectionPoolTest, WaitingForAConnectionEndsWithTheContext) {
  auto a = pool_.acquire(ctx_);
  auto b = pool_.acquire(ctx_);
  ASSERT_TRUE(a && b);
  auto waited = pool_.acquire(ctx_.with_timeout(milliseconds(50)));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(Errc::kDeadlineExceeded));

  // A returned connection wakes a waiter.
  std::optional<Result<ConnectionPool::Lease>> got;
  std::thread waiter([&] { got.emplace(pool_.acquire(ctx_.with_timeout(std::chrono::seconds(10)))); });
  // Gives the waiter time to block. Should it start late, it finds the returned connection and the
  // test still passes.
  std::this_thread::sleep_for(milliseconds(20));
  { auto release = std::move(*a); }
  waiter.join();
  ASSERT_TRUE(got && *got);
}

TEST_F(ConnectionPoolTest, CloseRefusesNewLeasesAndWakesWaiters) {
  auto a = pool_.acquire(ctx_);
  auto b = pool_.acquire(ctx_);
  std::optional<Result<ConnectionPool::Lease>> got;
  std::thread waiter([&] { got.emplace(pool_.acquire(ctx_.with_timeout(std::chrono::seconds(10)))); });
  std::this_thread::sleep_for(milliseconds(20));
  // Both leases are still held here, so only the close can end the wait early; kClosed rather than
  // kDeadlineExceeded proves it did.
  pool_.close();
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(Errc::kClosed));
  pool_.close();  // idempotent
  EXPECT_TRUE(pool_.closed());
}

TEST_F(ConnectionPoolTest, StatementsAreKeptPerConnectionAndHandedBackReset) {
  auto a = pool_.acquire(ctx_);
  ASSERT_TRUE(a);
  a->db().exec("PRAGMA journal_mode = WAL");
  a->db().exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)");
  Connection& c = a->connection();
  const std::string select = "SELECT n FROM t ORDER BY n";
  SQLite::Statement* kept = nullptr;
  {
    auto q = c.statement(select);
    // Left mid-read on purpose: without a reset on return, the next user's first step would give
    // 2, not 1.
    ASSERT_TRUE(q->executeStep());  // one row read, one left
    kept = &*q;
  }
  {
    auto q = c.statement(select);
    EXPECT_EQ(&*q, kept) << "prepared once per connection";
    ASSERT_TRUE(q->executeStep());
    EXPECT_EQ(q->getColumn(0).getInt(), 1) << "from the first row again";
    // The same text while it is lent out: a statement of its own.
    auto again = c.statement(select);
    EXPECT_NE(&*again, kept);
    ASSERT_TRUE(again->executeStep());
    EXPECT_EQ(again->getColumn(0).getInt(), 1);
  }
  {
    auto q = c.statement("SELECT ?");
    // An SQLite reset alone keeps bindings, so the next user would read 7 unless they are cleared
    // too.
    q->bind(1, 7);
  }
  {
    auto q = c.statement("SELECT ?");
    ASSERT_TRUE(q->executeStep());
    EXPECT_TRUE(q->getColumn(0).isNull()) << "no binding left from the last user";
  }

  // A statement handed back mid-way holds no read snapshot: a writer on another connection can
  // check the whole log into the database.
  { ASSERT_TRUE(c.statement(select)->executeStep()); }
  auto b = pool_.acquire(ctx_);
  ASSERT_TRUE(b);
  b->db().exec("INSERT INTO t VALUES (3)");
  // The first result column is SQLite's busy flag: 0 when the checkpoint completed, 1 when a
  // reader or writer blocked it.
  SQLite::Statement checkpoint(b->db(), "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.executeStep());
  EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "busy: a reader still holds the old snapshot";

  // More texts than are kept: the oldest make room, every one still runs.
  for (std::size_t i = 0; i <= Connection::kMaxStatements; ++i) {
    auto q = c.statement("SELECT " + std::to_string(i));
    ASSERT_TRUE(q->executeStep());
    EXPECT_EQ(q->getColumn(0).getInt64(), static_cast<int64_t>(i));
  }
  auto q = c.statement(select);
  ASSERT_TRUE(q->executeStep());
  EXPECT_EQ(q->getColumn(0).getInt(), 1);
}

TEST_F(ConnectionPoolTest, FailedSetupFreesTheSlot) {
  std::atomic<int> calls{0};
  ConnectionPool pool(dir_ / "other.db", 1, [&](SQLite::Database&) -> Status {
    // With a limit of one, a slot lost to this failure would leave the second acquire waiting
    // until its five seconds ran out.
    if (calls.fetch_add(1) == 0) return fail("first setup fails");
    return ok();
  });
  auto first = pool.acquire(ctx_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "first setup fails");
  EXPECT_TRUE(pool.acquire(ctx_.with_timeout(std::chrono::seconds(5))));
}

}  // namespace
}  // namespace zuvo::memory
