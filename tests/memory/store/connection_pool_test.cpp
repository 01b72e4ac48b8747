#include "memory/store/connection_pool.h"

#include <SQLiteCpp/Database.h>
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
  pool_.close();
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(Errc::kClosed));
  pool_.close();  // idempotent
  EXPECT_TRUE(pool_.closed());
}

TEST_F(ConnectionPoolTest, FailedSetupFreesTheSlot) {
  std::atomic<int> calls{0};
  ConnectionPool pool(dir_ / "other.db", 1, [&](SQLite::Database&) -> Status {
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
