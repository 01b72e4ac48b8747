// A text search past the time limit on PostgreSQL says so and what the owner can do, never that the
// database is busy; one that cannot use its index (being built, or missing because the role may not
// build it) is bounded by a short limit of its own, and after one ended there the searches needing
// that index fail at once for a while, so a question's recall does not wait for table scans.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/store/internal/postgres_indexes.h"
#include "memory/store/internal/postgres_pool.h"
#include "memory/store/internal/postgres_search_bound.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "memory/store/search_limit.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace zuvo::memory {
namespace {

using namespace std::chrono_literals;

// Rows enough that scanning them for a substring takes longer than a millisecond.
constexpr int kScannedRows = 200'000;

class PostgresSearchLimit : public ::testing::Test {
 protected:
  testing::PostgresDatabase db_;
  const Context ctx_ = Context::background();
};

TEST_F(PostgresSearchLimit, ASearchWithoutItsIndexIsBoundedAndSaysWhyThenFailsAtOnceUntilTheIndexIsThere) {
  ASSERT_FALSE(db_.url().empty());
  pg::Pool pool(db_.url(), {.statement_timeout = 5s}, discard_logger());
  ASSERT_TRUE(pool.exec_batch(ctx_, fmt::format("CREATE TABLE notes AS SELECT 'note ' || n AS body FROM "
                                                "generate_series(1, {}) AS n",
                                                kScannedRows)));
  pg::IndexStates indexes;
  FakeClock clock;
  pg::SearchBound bound(pool, indexes, clock, 5s, 1ms);
  const std::string scan = "SELECT count(*) FROM notes WHERE body ILIKE '%needle%'";

  // Not built yet: the scan ends at the short limit and says the index is being built.
  auto first = bound.exec(ctx_, {"idx_notes"}, scan, {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(Errc::kTimeout));
  EXPECT_TRUE(first.error().is(Errc::kLimitReached)) << "the server's limit is told by its kind, not its words";
  const auto told = search_limit_text(first.error());
  ASSERT_TRUE(told) << first.error().text();
  EXPECT_EQ(*told,
            "the search ran past the memory database's time limit (1 ms): its text index is still being built (after "
            "an upgrade this takes minutes on a large store); searches are fast again once it is done");
  // The next search needing it fails at once with the same words, however quick it would be.
  auto next = bound.exec(ctx_, {"idx_notes"}, "SELECT 1", {});
  ASSERT_FALSE(next);
  EXPECT_EQ(search_limit_text(next.error()), told);
  // The pause is on the store's clock: a statement that fails when it runs is not run within it, and
  // runs once it is over.
  const std::string failing = "SELECT * FROM no_such_table";
  clock.advance(pg::SearchBound::kPause - 1s);
  auto paused = bound.exec(ctx_, {"idx_notes"}, failing, {});
  ASSERT_FALSE(paused);
  EXPECT_EQ(search_limit_text(paused.error()), told) << "still within the pause";
  clock.advance(1s);
  auto ran = bound.exec(ctx_, {"idx_notes"}, failing, {});
  ASSERT_FALSE(ran);
  EXPECT_FALSE(search_limit_text(ran.error())) << ran.error().text();
  // Another search, whose index is there, is not held back.
  indexes.set_ready("idx_other");
  EXPECT_TRUE(bound.exec(ctx_, {"idx_other"}, "SELECT 1", {}));

  // Once the index is there, the searches needing it run under the statement limit again, and one
  // past that limit says its index did not make it fast enough.
  indexes.set_ready("idx_notes");
  auto indexed = bound.exec(ctx_, {"idx_notes"}, scan, {});
  ASSERT_TRUE(indexed) << indexed.error().text();
  pg::SearchBound tight(pool, indexes, clock, 1ms, 1ms);
  auto slow = tight.exec(ctx_, {"idx_notes"}, "SELECT pg_sleep(5)", {});
  ASSERT_FALSE(slow);
  EXPECT_EQ(search_limit_text(slow.error()),
            "the search ran past the memory database's time limit (1 ms): it was answered from its text index and "
            "still took too long; search with fewer, more distinctive words");
}

// The store's own searches: a role that may use the tables but not build their indexes gets the
// short limit and words that name the role and what builds the index.
TEST_F(PostgresSearchLimit, AStoreWhoseRoleMayNotBuildTheIndexSaysSoWhenASearchRunsPastTheLimit) {
  ASSERT_FALSE(db_.url().empty());
  FakeClock clock;
  zuvo::testing::LogCapture log;
  const std::string role = db_.name() + "_user";
  db_.admin("CREATE ROLE " + role + " LOGIN");
  {
    auto owner = PostgresStore::open(db_.url(), log.logger(), clock);
    ASSERT_TRUE(owner) << owner.error().text();
    ASSERT_TRUE(testing::indexes_built(log, 1));
    (void)(*owner)->close();
    pg::Pool raw(db_.url(), {.statement_timeout = 60s}, discard_logger());
    ASSERT_TRUE(raw.exec_batch(
        ctx_, fmt::format("DROP INDEX idx_messages_content_trgm; "
                          "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at, "
                          "metadata) SELECT 'm' || n, 's', 'user', 'a message ' || n, 'webui', 'c', '', now(), '' "
                          "FROM generate_series(1, {}) AS n; "
                          "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {}",
                          kScannedRows, role)));
  }
  auto opened = PostgresStore::open(db_.url_as(role), log.logger(), clock, {.unindexed_search_timeout = 1ms});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::indexes_built(log, 2));
  auto found = (*opened)->search_messages(ctx_, "needle", 5);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(Errc::kTimeout));
  EXPECT_EQ(search_limit_text(found.error()),
            fmt::format("the search ran past the memory database's time limit (1 ms): its text index is missing, and "
                        "the role {} may not build it (only the owner of the table messages may): starting the "
                        "program once as that owner builds it",
                        role));
  EXPECT_TRUE(found.error().text().starts_with("search messages: ")) << found.error().text();
  (void)(*opened)->close();
  pg::Pool raw(db_.url(), {}, discard_logger());
  (void)raw.exec_batch(ctx_, "DROP OWNED BY " + role);
  db_.admin("DROP ROLE IF EXISTS " + role);
}

}  // namespace
}  // namespace zuvo::memory
