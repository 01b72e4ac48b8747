// Many router threads report outcomes, usage and quota at once: no count may be lost, and saves
// running meanwhile must neither block nor tear the files.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "llm/free_key_store.h"
#include "llm/health_monitor.h"
#include "llm/quota_manager.h"
#include "llm/rate_limiter.h"
#include "llm/stats_tracker.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

class LlmStoresConcurrencyTest : public zuvo::testing::TempDirTest {};

// Each thread makes 500 calls, even ones for provider a and odd ones for b, and reports them to
// the stores shared by all threads. The final counts are known exactly, so a single lost update
// fails the test.
TEST_F(LlmStoresConcurrencyTest, EightThreadsLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  const std::string providers[] = {"a", "b"};
  FakeClock clock;
  Logger& log = discard_logger();
  StatsTracker stats(clock, log, zuvo::real_file_system());
  ASSERT_TRUE(stats.load_from(dir_ / "llm_stats.json"));
  QuotaManager quotas(dir_ / "llm_daily_usage.json", zuvo::testing::test_env(clock, log));
  quotas.set_quota("a", int64_t{kThreads} * kCalls * 3 / 2, true);  // reached half-way through
  HealthMonitor health(clock, log);
  RateLimiter limiter(clock);
  limiter.register_limits("a", {.rpm = 0, .rpd = 0});
  FreeKeyStore keys(dir_ / "free_llm_keys.json", zuvo::testing::test_env(clock, log));

  std::atomic<int> exhausted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while threads
    // run; the rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string& p = providers[i % 2];
        // Each fifth call fails. These calls are alternately even and odd (0, 5, 10), so both
        // providers get the same number of failures.
        const bool failed = i % 5 == 0;
        stats.record(p, "gpt-4o", {.prompt_tokens = 2, .completion_tokens = 1}, 10ms,
                     failed ? std::optional<Error>(Error("503")) : std::nullopt);
        if (failed) {
          health.record_failure(p, Error("503"));
        } else {
          health.record_success(p, 10ms);
        }
        // record_usage must run once per call, so the two providers are handled on separate lines;
        // only for a is the returned value counted.
        if (p == "a" && quotas.record_usage(p, 2, 1)) exhausted++;
        if (p == "b") quotas.record_usage(p, 2, 1);
        limiter.record(p);
        (void)limiter.can_request(p);
        (void)quotas.can_use(p);
        (void)stats.all_stats();
        (void)health.is_healthy(p);
        // Five times per thread, at 0, 100, 200, 300 and 400. Each thread keeps rewriting its own
        // key, t0 to t7, so eight keys remain at the end.
        if (i % 100 == 0) {
          (void)stats.flush();
          (void)quotas.save();
          (void)keys.set("t" + std::to_string(t), "k" + std::to_string(i));
          clock.advance(1s);  // lets the delayed saves run meanwhile
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // 8 * 500 / 2 = 2000 calls per provider, and 8 * 100 / 2 = 400 of them failed.
  constexpr int64_t kPerProvider = int64_t{kThreads} * kCalls / 2;
  constexpr int64_t kFailedPerProvider = int64_t{kThreads} * (kCalls / 5) / 2;
  for (const auto& p : providers) {
    SCOPED_TRACE(p);
    const ProviderStats s = *stats.get_by_provider(p);
    EXPECT_EQ(s.total_requests, kPerProvider);
    EXPECT_EQ(s.error_count, kFailedPerProvider);
    EXPECT_EQ(s.success_count, kPerProvider - kFailedPerProvider);
    // The statistics add tokens only for successful calls, 2 * 1600 = 3200 input tokens, while the
    // quota was told of each call: 3 * 2000 = 6000 tokens.
    EXPECT_EQ(s.total_input_tokens, 2 * (kPerProvider - kFailedPerProvider));
    EXPECT_EQ(health.get_health(p).total_calls, kPerProvider);
    EXPECT_EQ(quotas.usage().at(p).request_count, kPerProvider);
    EXPECT_EQ(quotas.usage().at(p).total_tokens, 3 * kPerProvider);
  }
  EXPECT_EQ(limiter.get_status("a").day_used, kPerProvider);
  // Exhaustion is reported by a single call among all the threads, not again by each one that
  // finds the quota used up.
  EXPECT_EQ(exhausted.load(), 1);
  EXPECT_EQ(keys.count(), static_cast<std::size_t>(kThreads));

  // What reaches the files after the shut-down flush is the whole count.
  ASSERT_TRUE(stats.close());
  ASSERT_TRUE(quotas.close());
  StatsTracker stats_again(clock, log, zuvo::real_file_system());
  ASSERT_TRUE(stats_again.load_from(dir_ / "llm_stats.json"));
  EXPECT_EQ(stats_again.all_stats(), stats.all_stats());
  QuotaManager quotas_again(dir_ / "llm_daily_usage.json", zuvo::testing::test_env(clock, log));
  ASSERT_TRUE(quotas_again.load());
  EXPECT_EQ(quotas_again.usage(), quotas.usage());
  FreeKeyStore keys_again(dir_ / "free_llm_keys.json", zuvo::testing::test_env(clock, log));
  ASSERT_TRUE(keys_again.load());
  EXPECT_EQ(keys_again.all(), keys.all());
}

}  // namespace
}  // namespace zuvo::llm
