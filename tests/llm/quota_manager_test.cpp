/*
 * Checks a daily token quota per provider, held in memory and in one JSON file. Tests set a quota,
 * record usage, then read back whether the provider may still be used and what today's record
 * shows, moving a fake clock by hand where the day or the save delay matters. Persistence is
 * checked by loading the same path into a second manager. An adapter at the end runs the manager
 * through a shared store contract.
 */
#include "support/fake_clock.h"
#include "llm/quota_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/faulty_file_system.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/waits.h"
#include "support/test_env.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

// Members are built top to bottom and destroyed in reverse. The time zone is therefore set before
// the manager exists, lines_ outlives the logger that appends to it, and quotas_ goes before the
// clock and logger it was given.
class QuotaManagerTest : public zuvo::testing::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_ / "llm_daily_usage.json"; }

  // The clock starts at 2026-01-15 18:00 local time (UTC+8).
  zuvo::testing::ScopedTimeZone zone_{"CST-8"};
  FakeClock clock_;
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
  QuotaManager quotas_{file(), zuvo::testing::test_env(clock_, log_)};
};

// The limit counts as reached at equality: 999 of 1000 tokens still allows calls, 1000 does not.
// record_usage returns true just for the call that gets there. Later calls are still added to the
// total, while the remaining amounts stop at zero.
TEST_F(QuotaManagerTest, LimitIsReachedOnceAndBlocksTheRestOfTheDay) {
  quotas_.set_quota("p", 1000, true);
  struct Step {
    int64_t in, out;
    bool exhausted_now;
    bool can_use;
    double ratio;
    int64_t remaining;
  };
  const Step steps[] = {
      {0, 0, false, true, 1, 1000},       // a call without tokens still counts as a request
      {600, 399, false, true, 0.001, 1},  // 999 of 1000
      {1, 0, true, false, 0, 0},          // reaches the limit exactly
      {50, 50, false, false, 0, 0},       // a later call the same day reports nothing new
  };
  for (const auto& s : steps) {
    EXPECT_EQ(quotas_.record_usage("p", s.in, s.out), s.exhausted_now) << s.in;
    EXPECT_EQ(quotas_.can_use("p"), s.can_use) << s.in;
    EXPECT_NEAR(quotas_.remaining_ratio("p"), s.ratio, 1e-12) << s.in;
    EXPECT_EQ(quotas_.remaining_tokens("p"), s.remaining) << s.in;
  }
  // The steps add up to 0+600+1+50 = 651 input and 0+399+0+50 = 449 output tokens. The clock does
  // not move here, so exhausted_at equals now.
  const DailyUsage u = quotas_.get_all_usage().at("p");
  EXPECT_EQ(u.date, "2026-01-15");
  EXPECT_EQ(u.input_tokens, 651);
  EXPECT_EQ(u.output_tokens, 449);
  EXPECT_EQ(u.total_tokens, 1100);
  EXPECT_EQ(u.request_count, 4);
  EXPECT_EQ(u.quota_limit, 1000);
  EXPECT_TRUE(u.quota_exhausted);
  EXPECT_EQ(u.exhausted_at, clock_.now());
}

// Today's record follows set_quota without waiting for a call, and use carries over between steps:
// 600 + 4500 = 5100 passes 5000, then a limit of 8000 lies above it and clears both the flag and
// its time.
TEST_F(QuotaManagerTest, ANewQuotaShowsInTodaysRecordAtOnce) {
  quotas_.set_quota("p", 1000, true);
  ASSERT_FALSE(quotas_.record_usage("p", 600, 0));
  struct Step {
    int64_t limit;
    bool enabled;
    int64_t add;  // tokens counted after the change
    int64_t shown_limit;
    bool exhausted;
  };
  const Step steps[] = {
      {5000, true, 0, 5000, false},    // raised: shown before any further call
      {5000, true, 4500, 5000, true},  // reached
      {8000, true, 0, 8000, false},    // raised above the use: no longer exhausted
      {0, false, 0, 0, false},         // removed: unlimited
  };
  for (const auto& s : steps) {
    quotas_.set_quota("p", s.limit, s.enabled);
    if (s.add > 0) (void)quotas_.record_usage("p", s.add, 0);
    const DailyUsage u = quotas_.get_all_usage().at("p");
    EXPECT_EQ(u.quota_limit, s.shown_limit) << s.limit;
    EXPECT_EQ(u.quota_exhausted, s.exhausted) << s.limit;
    EXPECT_EQ(u.exhausted_at == Time{}, !s.exhausted) << s.limit;
  }
}

// A day ends at local midnight, not 24 hours after the first use. 120 tokens against 100 block up
// to the last nanosecond of 15 January, and the reads at midnight must see the new day themselves,
// as no usage has been recorded in it yet.
TEST_F(QuotaManagerTest, DayRollsOverAtLocalMidnight) {
  quotas_.set_quota("p", 100, true);
  EXPECT_TRUE(quotas_.record_usage("p", 60, 60));
  ASSERT_FALSE(quotas_.can_use("p"));
  const Time midnight = make_local_time(2026, 1, 16, 0, 0, 0);
  clock_.set(midnight - 1ns);
  EXPECT_FALSE(quotas_.can_use("p"));
  EXPECT_EQ(quotas_.get_all_usage().at("p").total_tokens, 120);

  clock_.set(midnight);
  // Yesterday's record no longer counts, before any call of the new day.
  EXPECT_TRUE(quotas_.can_use("p"));
  EXPECT_EQ(quotas_.remaining_ratio("p"), 1);
  EXPECT_EQ(quotas_.remaining_tokens("p"), 100);
  const DailyUsage empty = quotas_.get_all_usage().at("p");
  EXPECT_EQ(empty.date, "2026-01-16");
  EXPECT_EQ(empty.total_tokens, 0);
  EXPECT_EQ(empty.quota_limit, 100);

  EXPECT_FALSE(quotas_.record_usage("p", 10, 0));
  const DailyUsage fresh = quotas_.get_all_usage().at("p");
  EXPECT_EQ(fresh.date, "2026-01-16");
  EXPECT_EQ(fresh.total_tokens, 10);
  EXPECT_EQ(fresh.request_count, 1);
  EXPECT_FALSE(fresh.quota_exhausted);
  EXPECT_TRUE(is_zero(fresh.exhausted_at));
  // The new day reports exhaustion again, once.
  EXPECT_TRUE(quotas_.record_usage("p", 90, 0));
  EXPECT_FALSE(quotas_.record_usage("p", 1, 0));
}

// A quota limits just when it is enabled and its limit is above zero. Otherwise usage is still
// counted, the ratio stays 1, and -1 means unlimited, so a negative remainder must not be read as
// spent.
TEST_F(QuotaManagerTest, QuotasThatDoNotCountNeverLimit) {
  struct Case {
    std::string name;
    std::optional<DailyQuota> quota;
    bool listed_without_use;  // an empty record in the usage view before any call
  };
  const Case cases[] = {
      {"no quota", std::nullopt, false},
      {"disabled", DailyQuota{100, false}, false},
      {"enabled with limit 0", DailyQuota{0, true}, true},
      {"enabled with a negative limit", DailyQuota{-5, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaManager q(file(), zuvo::testing::test_env(clock_, log_));
    if (c.quota) q.set_quota("p", c.quota->daily_token_limit, c.quota->enabled);
    // Being listed before any use depends on enabled, not on the limit: 0 and -5 are listed, a
    // disabled 100 is not.
    EXPECT_EQ(q.get_all_usage().contains("p"), c.listed_without_use);
    EXPECT_FALSE(q.record_usage("p", 5000, 5000));
    EXPECT_TRUE(q.can_use("p"));
    EXPECT_EQ(q.remaining_ratio("p"), 1);
    EXPECT_EQ(q.remaining_tokens("p"), -1);
    const DailyUsage u = q.get_all_usage().at("p");
    EXPECT_EQ(u.total_tokens, 10000);
    EXPECT_FALSE(u.quota_exhausted);
    EXPECT_EQ(u.quota_limit, c.quota && c.quota->enabled ? c.quota->daily_token_limit : 0);
  }
}

// Covers an enabled quota without use, a disabled one with use and an exhausted one. The file is
// compared as text, so key order, indentation and time format are part of the result.
TEST_F(QuotaManagerTest, FileRoundTripsThroughARestart) {
  quotas_.set_quota("free:groq", 5000, true);
  quotas_.set_quota("ds", 100, false);
  quotas_.set_quota("cfg", 10, true);
  quotas_.record_usage("ds", 7, 3);
  quotas_.record_usage("cfg", 6, 6);
  ASSERT_TRUE(quotas_.save());
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = *read_file(file());
  // Providers are sorted, not kept in the order they were set. The disabled ds has quota_limit 0
  // in its record, though its own 100 is stored. free:groq has no usage entry because nothing was
  // recorded for it.
  EXPECT_EQ(text, R"({
  "quotas": {
    "cfg": {
      "daily_token_limit": 10,
      "enabled": true
    },
    "ds": {
      "daily_token_limit": 100,
      "enabled": false
    },
    "free:groq": {
      "daily_token_limit": 5000,
      "enabled": true
    }
  },
  "usage": {
    "cfg": {
      "provider_id": "cfg",
      "date": "2026-01-15",
      "input_tokens": 6,
      "output_tokens": 6,
      "total_tokens": 12,
      "quota_limit": 10,
      "quota_exhausted": true,
      "exhausted_at": "2026-01-15T18:00:00+08:00",
      "request_count": 1
    },
    "ds": {
      "provider_id": "ds",
      "date": "2026-01-15",
      "input_tokens": 7,
      "output_tokens": 3,
      "total_tokens": 10,
      "quota_limit": 0,
      "quota_exhausted": false,
      "exhausted_at": "0001-01-01T00:00:00Z",
      "request_count": 1
    }
  }
})");
  QuotaManager again(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.get_all_quotas(), quotas_.get_all_quotas());
  EXPECT_EQ(again.get_all_usage(), quotas_.get_all_usage());
  EXPECT_FALSE(again.can_use("cfg"));
  ASSERT_TRUE(again.save());
  EXPECT_EQ(*read_file(file()), text);
}

// A table in the file replaces the one in memory as a whole, so old is gone instead of merged. A
// null table leaves memory alone, which is why kept still has its 2 tokens.
TEST_F(QuotaManagerTest, LoadReplacesOnlyTheTablesTheFileHolds) {
  ASSERT_TRUE(write_file(file(), R"({"quotas": {"a": {"daily_token_limit": 50, "enabled": true}}, "usage": null})"));
  quotas_.set_quota("old", 1, true);
  quotas_.record_usage("kept", 1, 1);
  ASSERT_TRUE(quotas_.load());
  EXPECT_EQ(quotas_.get_all_quotas(), (std::map<std::string, DailyQuota>{{"a", {50, true}}}));
  EXPECT_EQ(quotas_.get_all_usage().at("kept").total_tokens, 2);
  // Start-up: the configuration's limits override the stored ones, others stay.
  quotas_.set_quota("a", 70, true);
  EXPECT_EQ(quotas_.get_quota("a")->daily_token_limit, 70);
  EXPECT_FALSE(quotas_.get_quota("nobody"));
}

// The clock stands on 15 January, so the 999 tokens of the day before neither block p nor show.
// The record of q is from today and goes on counting from its stored values.
TEST_F(QuotaManagerTest, RecordsOfEarlierDaysLoadButAreNotShown) {
  ASSERT_TRUE(write_file(file(), R"({"quotas": {}, "usage": {
    "p": {"provider_id": "p", "date": "2026-01-14", "total_tokens": 999, "quota_limit": 10, "quota_exhausted": true,
          "exhausted_at": "2026-01-14T12:00:00+08:00", "request_count": 3},
    "q": {"date": "2026-01-15", "total_tokens": 5, "request_count": 1}}})"));
  ASSERT_TRUE(quotas_.load());
  // An enabled quota gives p an empty record for today, so the lookup of p in the view below finds
  // one.
  quotas_.set_quota("p", 10, true);
  EXPECT_TRUE(quotas_.can_use("p"));
  const auto usage = quotas_.get_all_usage();
  EXPECT_EQ(usage.at("p").total_tokens, 0);
  EXPECT_EQ(usage.at("q").total_tokens, 5);
  quotas_.record_usage("q", 1, 1);
  EXPECT_EQ(quotas_.get_all_usage().at("q").request_count, 2);
  EXPECT_EQ(quotas_.get_all_usage().at("q").provider_id, "q");
}

// Broken syntax and valid JSON of the wrong shape are treated alike: the load fails, the tables in
// memory stay, and the file no longer sits under its own name.
TEST_F(QuotaManagerTest, UnparsableFileIsSetAsideReportedAndTablesStay) {
  const std::string bad[] = {"{", R"({"quotas": [1]})", R"({"usage": {"p": {"total_tokens": "lots"}}})",
                             R"({"usage": {"p": {"exhausted_at": "noon"}}})", R"("text")"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file(file(), text));
    QuotaManager q(file(), zuvo::testing::test_env(clock_, log_));
    q.set_quota("kept", 5, true);
    auto loaded = q.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("unmarshal quotas: ")) << loaded.error().text();
    EXPECT_EQ(q.get_quota("kept")->daily_token_limit, 5);
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    aside += e.path().filename().string().starts_with("llm_daily_usage.json.corrupt-");
  }
  // The fake clock stands still over the five bad files, so their new names must differ by more
  // than its time.
  EXPECT_EQ(aside, std::size(bad));
}

// Missing parent folders are created by the save. The failing case has a regular file where a
// folder is needed, which fails even for root.
TEST_F(QuotaManagerTest, SaveCreatesTheFolderAndReportsAWriteFailure) {
  QuotaManager nested(dir_ / "a" / "b" / "llm_daily_usage.json", zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(nested.save());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(write_file(dir_ / "blocker", "x"));
  QuotaManager blocked(dir_ / "blocker" / "llm_daily_usage.json", zuvo::testing::test_env(clock_, log_));
  auto saved = blocked.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("write quotas: ")) << saved.error().text();
}

// The save falls due 30 seconds after the first unsaved call. The call at 20 s does not restart
// the delay: nothing is on disk at 29 s, both calls are at 30 s. close writes pending usage
// without waiting and may be called twice.
TEST_F(QuotaManagerTest, UsageIsSavedWhileRunningAndFlushedAtClose) {
  // Gives -1 without a file, 0 without a record for p, else its request count. A separate manager
  // reads it, so the memory of quotas_ cannot hide a missing write.
  auto on_disk = [&]() -> int64_t {
    if (!std::filesystem::exists(file())) return -1;
    QuotaManager reader(file(), zuvo::testing::test_env(clock_, log_));
    EXPECT_TRUE(reader.load());
    auto all = reader.get_all_usage();
    return all.contains("p") ? all.at("p").request_count : 0;
  };
  auto eventually_on_disk = [&](int64_t n) {
    const auto until = std::chrono::steady_clock::now() + zuvo::testing::kWait;
    while (on_disk() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return on_disk() == n;
  };
  quotas_.record_usage("p", 1, 1);
  clock_.advance(20s);
  quotas_.record_usage("p", 1, 1);
  clock_.advance(9s);
  // Gives a write that comes too early real time to appear before the check.
  std::this_thread::sleep_for(zuvo::testing::kSettle);
  EXPECT_EQ(on_disk(), -1);
  clock_.advance(1s);
  EXPECT_TRUE(eventually_on_disk(2));

  quotas_.record_usage("p", 1, 1);
  ASSERT_TRUE(quotas_.close());
  EXPECT_EQ(on_disk(), 3);
  ASSERT_TRUE(quotas_.close());
}

TEST_F(QuotaManagerTest, FailedWriteKeepsTheOldFileAndTheUsagePending) {
  zuvo::testing::FaultyFileSystem fs;
  QuotaManager q(file(), zuvo::testing::test_env(clock_, log_, fs));
  q.set_quota("p", 100, true);
  q.record_usage("p", 10, 10);
  ASSERT_TRUE(q.save());
  const std::string before = *read_file(file());
  q.record_usage("p", 10, 10);
  for (auto* fault : {&fs.fail_write, &fs.fail_sync, &fs.fail_rename}) {
    *fault = true;
    auto saved = q.save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("write quotas: ")) << saved.error().text();
    EXPECT_EQ(*read_file(file()), before);
    *fault = false;
  }
  // A failed save must leave the usage marked as unsaved. Were the mark cleared, flush could
  // succeed with nothing to write, and the reread would show the 20 tokens saved first instead of
  // 40.
  ASSERT_TRUE(q.flush());
  QuotaManager reread(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get_all_usage().at("p").total_tokens, 40);
}

// Uses quota ids as the contract's markers: change adds a quota under a new id and returns it, and
// holds looks that id up.
class QuotaManagerUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  // The load result is dropped, so an unparsable file does not stop the store from opening.
  QuotaManagerUnderTest(const std::filesystem::path& folder, const Env& env)
      : quotas_(folder / "llm_daily_usage.json", env) {
    (void)quotas_.load();
  }
  std::string change() override {
    // Counting restarts at provider-1 in each instance, so ids are unique within one instance but
    // repeat after a reopen.
    const std::string id = "provider-" + std::to_string(++n_);
    quotas_.set_quota(id, 1000, true);
    return id;
  }
  void flush() override { (void)quotas_.flush(); }
  bool holds(const std::string& marker) const override { return quotas_.get_quota(marker).has_value(); }

 private:
  QuotaManager quotas_;
  int n_ = 0;
};

zuvo::testing::StoreContractSpec quota_manager_contract() {
  return {.file_name = "llm_daily_usage.json",
          .unparsable_text = "{\"quotas\": ",
          .unparsable_log = "daily quota file is unreadable",
          .write_failed_log = "failed to write daily quota file",
          .rename_failed_log = "failed to rename daily quota file",
          .open = [](const std::filesystem::path& folder, const Env& env) {
            return std::make_unique<QuotaManagerUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(QuotaManager, quota_manager_contract)

}  // namespace
}  // namespace zuvo::llm
