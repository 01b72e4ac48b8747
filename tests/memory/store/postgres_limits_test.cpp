// Nothing the PostgreSQL store does waits without a bound: a server that never answers fails the
// open within the connect limit, a statement that runs too long is ended by the server at the
// statement limit, a call that finds no free connection gives up after the pool wait, and a server
// that hangs (paused) holds a call back only until a probe finds it silent, and none after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory/store/internal/postgres_pool.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace zuvo::memory {
namespace {

using namespace std::chrono_literals;

// A bound far above every limit under test: a call still blocked then is reported, not waited for.
constexpr auto kHangBound = 60s;

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them) and never answers.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "black hole: cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  std::string url() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=nobody password=hunter2 dbname=none";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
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
  EXPECT_EQ(*r, "ERROR:  canceling statement due to statement timeout");
  auto quick = pool.exec(ctx_, "SELECT 1");
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(quick->rows.at(0).at(0), "1");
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

}  // namespace
}  // namespace zuvo::memory
