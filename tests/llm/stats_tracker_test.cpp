/*
 * Exercises the per-provider usage statistics: how calls are added up and priced, how the totals
 * are written to and read from JSON, and when the file is saved without being asked. Loading from
 * a path also makes that path the tracker's own file, which the delayed save, flush() and close()
 * then write to. A fake clock sets the time of each call and decides when a save is due, while
 * tests that wait for the save itself poll in real time. At the end the tracker is wrapped so that
 * it can run against the contract shared by the state stores.
 */
#include "support/fake_clock.h"
#include "llm/stats_tracker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/faulty_file_system.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/waits.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

// True once `done` holds, polling up to the test wait bound.
template <typename F>
bool eventually(F done) {
  // The bound uses the real clock, because the fake one stands still while the test waits.
  const auto until = std::chrono::steady_clock::now() + zuvo::testing::kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class StatsTrackerTest : public zuvo::testing::TempDirTest {
 protected:
  bool log_has(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::filesystem::path file() const { return dir_ / "llm_stats.json"; }
  std::size_t set_aside_count() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      // The comparison adds 1 or 0. The name after the prefix varies, so only the prefix is
      // matched.
      n += e.path().filename().string().starts_with("llm_stats.json.corrupt-");
    }
    return n;
  }

  // In this notation the sign is reversed: "CST-8" lies eight hours east of UTC, which is why the
  // saved times end in +08:00. A fixed zone keeps the expected file text the same on every
  // machine.
  zuvo::testing::ScopedTimeZone zone_{"CST-8"};
  FakeClock clock_;
  std::vector<std::string> lines_;
  // Members are built in the order written. The log sink appends to lines_, and stats_ is given
  // clock_ and log_, so it has to stay last.
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
  StatsTracker stats_{clock_, log_, zuvo::real_file_system()};
};

TEST_F(StatsTrackerTest, SuccessfulCallsArePricedFromTheBuiltInCatalog) {
  struct Case {
    std::string name;
    std::string model;
    TokenUsage usage;
    double cost;
    std::string currency;
  };
  // For deepseek-chat, 1 million input tokens cost 1 and half a million output tokens cost 1,
  // giving 2. For gpt-4o, 2,000 x 2.5 / 1e6 + 1,000 x 10 / 1e6 = 0.015. A free catalog model still
  // reports its currency; a model not found by its exact name reports none.
  const Case cases[] = {
      {"CNY model", "deepseek-chat", {.prompt_tokens = 1'000'000, .completion_tokens = 500'000}, 2, "CNY"},
      {"USD model", "gpt-4o", {.prompt_tokens = 2'000, .completion_tokens = 1'000}, 0.015, "USD"},
      {"free model", "internlm3-latest", {.prompt_tokens = 5'000, .completion_tokens = 5'000}, 0, "CNY"},
      {"other case is not priced", "GPT-4o", {.prompt_tokens = 2'000, .completion_tokens = 1'000}, 0, ""},
      {"local model", "llama3:8b", {.prompt_tokens = 2'000, .completion_tokens = 1'000}, 0, ""},
  };
  for (const auto& c : cases) {
    // A new tracker for each case keeps the totals for "p" from adding up.
    StatsTracker s(clock_, log_, zuvo::real_file_system());
    s.record("p", c.model, c.usage, 100ms, std::nullopt);
    const auto got = s.get_by_provider("p");
    ASSERT_TRUE(got) << c.name;
    EXPECT_DOUBLE_EQ(got->total_cost, c.cost) << c.name;
    EXPECT_EQ(got->cost_currency, c.currency) << c.name;
    EXPECT_EQ(got->total_input_tokens, c.usage.prompt_tokens) << c.name;
    EXPECT_EQ(got->total_output_tokens, c.usage.completion_tokens) << c.name;
    EXPECT_EQ(got->success_count, 1) << c.name;
  }
}

TEST_F(StatsTrackerTest, MixedCurrenciesAddUpUnderTheLatestPricedCurrency) {
  stats_.record("p", "deepseek-chat", {.prompt_tokens = 1'000'000}, 0ms, std::nullopt);  // 1 CNY
  stats_.record("p", "gpt-4o", {.prompt_tokens = 1'000'000}, 0ms, std::nullopt);         // 2.5 USD
  stats_.record("p", "my-local-model", {.prompt_tokens = 1'000'000}, 0ms, std::nullopt);
  const auto got = stats_.get_by_provider("p");
  // Amounts are added as plain numbers without conversion: 1 + 2.5 = 3.5. The unpriced third call
  // adds its tokens but changes neither the cost nor the currency.
  EXPECT_DOUBLE_EQ(got->total_cost, 3.5);
  EXPECT_EQ(got->cost_currency, "USD");
  EXPECT_EQ(stats_.total_tokens(), 3'000'000);
}

TEST_F(StatsTrackerTest, FailedCallCountsItsLatencyButNoTokensOrCost) {
  stats_.record("p", "gpt-4o", {.prompt_tokens = 100, .completion_tokens = 100}, 300ms, std::nullopt);
  // Moving the clock lets the last_used check show that a failed call updates it too.
  clock_.advance(1min);
  // The usage is filled in on purpose: because an error is given, these 999 tokens must be
  // ignored.
  stats_.record("p", "gpt-4o", {.prompt_tokens = 999, .completion_tokens = 999}, 100ms + 999us,
                Error("503 service unavailable"));
  const ProviderStats s = *stats_.get_by_provider("p");
  EXPECT_EQ(s.total_requests, 2);
  EXPECT_EQ(s.success_count, 1);
  EXPECT_EQ(s.error_count, 1);
  EXPECT_EQ(s.total_input_tokens, 100);
  EXPECT_EQ(s.total_output_tokens, 100);
  EXPECT_DOUBLE_EQ(s.total_cost, 100 / 1e6 * 2.5 + 100 / 1e6 * 10);
  EXPECT_EQ(s.avg_latency_ms, 200);  // (300 + 100) / 2, the fraction of a millisecond cut
  EXPECT_EQ(s.last_error, "503 service unavailable");
  EXPECT_EQ(s.last_used, clock_.now());
  EXPECT_FALSE(stats_.get_by_provider("other"));
}

TEST_F(StatsTrackerTest, AveragingGoesOnAfterALoad) {
  // Covers three oddities at once: a null entry, an entry without provider_id, and a field name in
  // different case.
  ASSERT_TRUE(write_file(file(), R"({"p": {"provider_id": "p", "total_requests": 10, "avg_latency_ms": 200},
                                     "gone": null, "q": {"Total_Requests": 2}})"));
  ASSERT_TRUE(stats_.load_from(file()));
  stats_.record("p", "x", {}, 310ms, std::nullopt);
  // The average is continued from the loaded count: (10 x 200 + 310) / 11 = 210.
  EXPECT_EQ(stats_.get_by_provider("p")->avg_latency_ms, 210);
  // The null entry is dropped, leaving "p" and "q". "q" takes its id from its key, and
  // Total_Requests is still read as 2.
  EXPECT_EQ(stats_.get_all().size(), 2u);
  EXPECT_EQ(stats_.get_by_provider("q")->provider_id, "q");
  EXPECT_EQ(stats_.get_by_provider("q")->total_requests, 2);
}

TEST_F(StatsTrackerTest, FileRoundTripsThroughARestart) {
  stats_.record("ds", "deepseek-chat", {.prompt_tokens = 1'500, .completion_tokens = 700}, 1234ms, std::nullopt);
  clock_.advance(90s);
  stats_.record("free:groq", "llama", {}, 50ms, Error("429 too many requests"));
  ASSERT_TRUE(stats_.save_to(file()));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner can write, everyone can read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = *read_file(file());
  // Pins the layout of the file byte for byte. The cost is 1,500 x 1 / 1e6 + 700 x 2 / 1e6 =
  // 0.0029, the two times are 90 seconds apart, and last_error appears only where there is one.
  EXPECT_EQ(text, R"({
  "ds": {
    "provider_id": "ds",
    "total_requests": 1,
    "success_count": 1,
    "error_count": 0,
    "total_input_tokens": 1500,
    "total_output_tokens": 700,
    "total_cost": 0.0029,
    "cost_currency": "CNY",
    "avg_latency_ms": 1234,
    "last_used": "2026-01-15T18:00:00+08:00"
  },
  "free:groq": {
    "provider_id": "free:groq",
    "total_requests": 1,
    "success_count": 0,
    "error_count": 1,
    "total_input_tokens": 0,
    "total_output_tokens": 0,
    "total_cost": 0,
    "cost_currency": "",
    "avg_latency_ms": 50,
    "last_used": "2026-01-15T18:01:30+08:00",
    "last_error": "429 too many requests"
  }
})");
  StatsTracker again(clock_, log_, zuvo::real_file_system());
  ASSERT_TRUE(again.load_from(file()));
  EXPECT_EQ(again.get_all(), stats_.get_all());
  ASSERT_TRUE(again.save_to(file()));
  // Loading and saving again must reproduce the same text, so nothing is lost or rounded on the
  // way.
  EXPECT_EQ(*read_file(file()), text);
}

TEST_F(StatsTrackerTest, LoadingAMissingFileChangesNothingAndAFileOfNullEmpties) {
  stats_.record("p", "x", {}, 1ms, std::nullopt);
  // A missing file is a normal first start: the load succeeds and what was recorded before stays.
  ASSERT_TRUE(stats_.load_from(file()));
  EXPECT_EQ(stats_.get_all().size(), 1u);
  ASSERT_TRUE(write_file(file(), "null"));
  ASSERT_TRUE(stats_.load_from(file()));
  // A load replaces the contents instead of merging, so a file holding null clears them.
  EXPECT_TRUE(stats_.get_all().empty());
}

TEST_F(StatsTrackerTest, UnparsableFileIsSetAsideAndReported) {
  // In turn: cut-off JSON, a list instead of an object, a field of the wrong type, and an entry
  // that is not an object.
  const std::string bad[] = {"{\"p\": {", "[1, 2]", R"({"p": {"total_requests": "many"}})", R"({"p": 7})"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file(file(), text));
    StatsTracker s(clock_, log_, zuvo::real_file_system());
    // Recorded before the load, to show that a failed load leaves the totals in memory untouched.
    s.record("kept", "x", {}, 1ms, std::nullopt);
    auto loaded = s.load_from(file());
    s.record("kept", "x", {}, 1ms, std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("unmarshal stats: ")) << loaded.error().text();
    EXPECT_TRUE(s.get_by_provider("kept"));
    // The damaged file is moved away, not copied, so its old path is free. That path remains the
    // tracker's own file even though the load failed, which the flush below relies on.
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The next save writes a fresh file; the damaged one stays aside.
    ASSERT_TRUE(s.flush());
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_TRUE(log_has(".corrupt-"));
    std::filesystem::remove(file());
  }
  // One file set aside per damaged input: a later one must not overwrite an earlier one, although
  // the fake clock has not moved.
  EXPECT_EQ(set_aside_count(), std::size(bad));
}

TEST_F(StatsTrackerTest, SavingIntoAMissingFolderFailsWithTheFileSystemsError) {
  stats_.record("p", "x", {}, 1ms, std::nullopt);
  auto saved = stats_.save_to(dir_ / "missing" / "llm_stats.json");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("no such file or directory"), std::string::npos) << saved.error().text();
  // The file system's error is passed on without a prefix of its own.
  EXPECT_FALSE(saved.error().text().starts_with("write")) << saved.error().text();
  // Saving must not create the missing folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(StatsTrackerTest, OwnFileIsSavedThirtySecondsAfterTheOldestChangeAndFlushedAtClose) {
  // The file does not exist yet. The load is still needed, because it tells the tracker where its
  // own file is.
  ASSERT_TRUE(stats_.load_from(file()));
  // Reads the file through a separate tracker: -1 means no file, 0 no entry for "p", otherwise the
  // saved number of requests. It also fails the test if a half-written file is ever seen.
  auto on_disk = [&]() -> int64_t {
    if (!std::filesystem::exists(file())) return -1;
    StatsTracker reader(clock_, log_, zuvo::real_file_system());
    EXPECT_TRUE(reader.load_from(file()));
    auto p = reader.get_by_provider("p");
    return p ? p->total_requests : 0;
  };
  const Time start = clock_.now();
  auto call_at = [&](Duration after_start) {
    // The clock is set before recording, since the time of the change decides when the save is
    // due.
    clock_.set(start + after_start);
    stats_.record("p", "x", {}, 1ms, std::nullopt);
  };
  call_at(0s);
  call_at(10s);
  clock_.set(start + 29s);
  // Real time for a save that comes too early to show itself; at 29 s none is due.
  std::this_thread::sleep_for(zuvo::testing::kSettle);
  EXPECT_EQ(on_disk(), -1);
  // 30 s after the first call, though only 20 s after the second, so the oldest unsaved change
  // sets the time. Both calls are in the file.
  clock_.set(start + 30s);
  EXPECT_TRUE(eventually([&] { return on_disk() == 2; }));

  // Calls every 10 s do not postpone the save.
  call_at(40s);
  call_at(50s);
  call_at(60s);
  // The oldest change since the last save is the one at 40 s, so the next is due at 70 s. It
  // brings the total to 2 + 3 = 5.
  clock_.set(start + 70s);
  EXPECT_TRUE(eventually([&] { return on_disk() == 5; }));

  call_at(75s);
  // The call at 75 s would not be due before 105 s. Closing writes it right away.
  ASSERT_TRUE(stats_.close());
  EXPECT_EQ(on_disk(), 6);
  ASSERT_TRUE(stats_.close());  // idempotent
  // After close nothing is written while running any more; a flush still writes.
  call_at(80s);
  clock_.set(start + 2h);
  std::this_thread::sleep_for(zuvo::testing::kSettle);
  EXPECT_EQ(on_disk(), 6);
  ASSERT_TRUE(stats_.flush());
  EXPECT_EQ(on_disk(), 7);
}

TEST_F(StatsTrackerTest, ACrashDuringASaveLeavesThePreviousFileWhole) {
  zuvo::testing::FaultyFileSystem fs;
  StatsTracker stats(clock_, log_, fs);
  // The file is missing at this point; loading only makes it the one that flush() writes.
  ASSERT_TRUE(stats.load_from(file()));
  stats.record("p", "gpt-4o", {.prompt_tokens = 10}, 1ms, std::nullopt);
  ASSERT_TRUE(stats.flush());
  const std::string before = *read_file(file());
  // Makes the save fail just before the new content would take the place of the old file. The old
  // file must stay readable and unchanged.
  fs.stop_before_rename = true;
  stats.record("p", "gpt-4o", {.prompt_tokens = 10}, 1ms, std::nullopt);
  EXPECT_FALSE(stats.flush());
  EXPECT_EQ(*read_file(file()), before);
  StatsTracker reread(clock_, log_, zuvo::real_file_system());
  ASSERT_TRUE(reread.load_from(file()));
  EXPECT_EQ(reread.get_by_provider("p")->total_requests, 1);
  // The change stays pending and is written by the next flush that works.
  fs.stop_before_rename = false;
  ASSERT_TRUE(stats.flush());
  // The same reader can be used again because a load replaces its contents: it shows 2 requests,
  // not 1 + 2.
  ASSERT_TRUE(reread.load_from(file()));
  EXPECT_EQ(reread.get_by_provider("p")->total_requests, 2);
}

// Fits the tracker to the interface of the shared store tests. A change is one recorded call under
// a new provider id, and that id is the marker by which the tests look for it later.
class StatsTrackerUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  // The result of the load is ignored, so the store also opens over a damaged file. The load is
  // what ties the tracker to the file in this folder.
  StatsTrackerUnderTest(const std::filesystem::path& folder, const Env& env) : stats_(env.clock, env.log, env.fs) {
    (void)stats_.load_from(folder / "llm_stats.json");
  }
  std::string change() override {
    // The counter belongs to this object, so a reopened store starts again at "provider-1" and
    // adds to that entry if it was loaded.
    const std::string id = "provider-" + std::to_string(++n_);
    stats_.record(id, "unknown-model", TokenUsage{.prompt_tokens = 3, .completion_tokens = 4},
                  std::chrono::milliseconds(5), std::nullopt);
    return id;
  }
  void flush() override { (void)stats_.flush(); }
  // Looks only at memory. To check what reached the disk, a second store has to be opened on the
  // same folder.
  bool holds(const std::string& marker) const override { return stats_.get_by_provider(marker).has_value(); }

 private:
  StatsTracker stats_;
  int n_ = 0;
};

zuvo::testing::StoreContractSpec stats_tracker_contract() {
  // The file name must match the one the wrapper loads, and the log texts must match what the
  // tracker writes, so a change on either side has to be made on both.
  return {.file_name = "llm_stats.json",
          .unparsable_text = "{\"provider-1\": ",
          .unparsable_log = "usage statistics file is unreadable",
          .write_failed_log = "failed to write usage statistics file",
          .rename_failed_log = "failed to rename usage statistics file",
          .open = [](const std::filesystem::path& folder, const Env& env) {
            // Each call builds a new store on the given folder, which lets the same contents be
            // opened again as after a restart.
            return std::make_unique<StatsTrackerUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(StatsTracker, stats_tracker_contract)

}  // namespace
}  // namespace zuvo::llm
