/*
 * Exercises the store that lays price overrides over the built-in model catalog: merging,
 * updating, the JSON file on disk, and what happens when loading or saving fails. The tests build
 * a CatalogOverrideStore on a path in the fixture's temporary folder and take time from a
 * FakeClock, so time stamps can be compared exactly. Prices are read back through merged_model and
 * checked against the built-in table, which overrides must leave alone. The last part wraps the
 * store in an adapter so that the shared state store contract runs on it as well.
 */
#include "support/fake_clock.h"
#include "llm/catalog_overrides.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "llm/stats_tracker.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/test_env.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

// Returns a reference into the given catalog, so the catalog must outlive its use. A temporary
// catalog works only if the value is read within the same expression, as in
// merged_model(store.get_merged_catalog(), ...).cost_input.
const CatalogModel& merged_model(const std::vector<CatalogEntry>& catalog, const std::string& vendor,
                                 const std::string& model) {
  for (const auto& e : catalog) {
    if (e.id != vendor) continue;
    for (const auto& m : e.models) {
      if (m.id == model) return m;
    }
  }
  // With a reference as the result there is no "not found" value to return; the exception makes
  // the running test fail with the name it looked for.
  throw std::runtime_error("no such model: " + vendor + "/" + model);
}

// Member order matters here: the logger's sink writes into lines_, so lines_ is declared first and
// destroyed last.
class CatalogOverridesTest : public zuvo::testing::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_ / "catalog_overrides.json"; }

  // POSIX zone strings count hours west of UTC as positive, so CST-8 is eight hours ahead. That is
  // where the +08:00 in the expected file text comes from.
  zuvo::testing::ScopedTimeZone zone_{"CST-8"};
  FakeClock clock_;
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
};

TEST_F(CatalogOverridesTest, WithoutOverridesTheMergedCatalogIsTheBuiltInOne) {
  CatalogOverrideStore store(file(), zuvo::testing::test_env(clock_, log_));
  // No file exists yet, and loading counts that as success with no overrides.
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.get_merged_catalog(), builtin_catalog());
  // These counts pin the built-in table, so adding a vendor to a region means changing them. An
  // unknown region gives an empty list, not an error.
  EXPECT_EQ(store.get_merged_catalog_by_region("cn").size(), 13u);
  EXPECT_EQ(store.get_merged_catalog_by_region("global").size(), 6u);
  EXPECT_TRUE(store.get_merged_catalog_by_region("mars").empty());
  EXPECT_TRUE(is_zero(store.updated_at()));
}

// An override replaces the two prices as a pair. A price left out is 0 and does not fall back to
// the built-in one: over the built-in 1 and 2, an override with only cost_input 0.5 gives 0.5 and
// 0. Keys match whatever their case.
TEST_F(CatalogOverridesTest, OverrideReplacesBothPricesOfThatModelOnly) {
  struct Case {
    std::string name;
    std::string body;  // one model override as posted
    double in, out;
  };
  const Case cases[] = {
      {"both prices", R"({"cost_input": 0.5, "cost_output": 1.5})", 0.5, 1.5},
      {"input only leaves output at 0", R"({"cost_input": 0.5})", 0.5, 0},
      {"output only leaves input at 0", R"({"COST_OUTPUT": 3})", 0, 3},
      {"empty object zeroes both", R"({})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogModelOverride o;
    ASSERT_TRUE(catalog_model_override_from_json(*json_parse(c.body), o));
    CatalogOverrideStore store(file(), zuvo::testing::test_env(clock_, log_));
    ASSERT_TRUE(store.update_batch({{"deepseek", {{"deepseek-chat", o}}}}));
    // Kept in a local because the reference taken on the next line points into it.
    const auto merged = store.get_merged_catalog();
    const CatalogModel& chat = merged_model(merged, "deepseek", "deepseek-chat");
    EXPECT_EQ(chat.cost_input, c.in);
    EXPECT_EQ(chat.cost_output, c.out);
    // Only the prices are overridden; the currency still comes from the built-in entry.
    EXPECT_EQ(chat.currency, "CNY");
    EXPECT_EQ(merged_model(merged, "deepseek", "deepseek-reasoner"), *find_builtin_model("deepseek-reasoner"));
    // The built-in table the statistics price from never changes.
    EXPECT_EQ(find_builtin_model("deepseek-chat")->cost_input, 1);
    EXPECT_EQ(find_builtin_model("deepseek-chat")->cost_output, 2);
  }
  // A price of the wrong type, or a value that is not an object, is refused instead of being read
  // as zero.
  CatalogModelOverride o;
  EXPECT_FALSE(catalog_model_override_from_json(*json_parse(R"({"cost_input": "cheap"})"), o));
  EXPECT_FALSE(catalog_model_override_from_json(*json_parse(R"([1, 2])"), o));
}

TEST_F(CatalogOverridesTest, OverrideDoesNotChangeWhatTheStatisticsCharge) {
  CatalogOverrideStore store(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(store.update_batch({{"deepseek", {{"deepseek-chat", {100, 200}}}}}));
  StatsTracker stats(clock_, log_, zuvo::real_file_system());
  // Cost comes from the built-in prices per million tokens: 1 × 1 + 0.5 × 2 = 2. With the
  // overridden prices it would be 1 × 100 + 0.5 × 200 = 200, so a mix-up could not go unnoticed.
  stats.record("ds", "deepseek-chat", {.prompt_tokens = 1'000'000, .completion_tokens = 500'000}, 10ms, std::nullopt);
  EXPECT_DOUBLE_EQ(stats.get_by_provider("ds")->total_cost, 2);
}

TEST_F(CatalogOverridesTest, BatchKeepsEarlierOverridesOfOtherModelsAndStampsTheTime) {
  CatalogOverrideStore store(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(store.update_batch({{"openai", {{"gpt-4o", {1, 2}}, {"o1", {3, 4}}}}}));
  clock_.advance(1h);
  // The merge works per model, not per vendor: gpt-4o gets its new prices, while o1 of the same
  // vendor, absent from this batch, keeps those of the first.
  ASSERT_TRUE(store.update_batch({{"openai", {{"gpt-4o", {5, 6}}}}, {"qwen", {{"qwen-plus", {7, 8}}}}}));
  EXPECT_EQ(store.updated_at(), clock_.now());
  const auto merged = store.get_merged_catalog();
  EXPECT_EQ(merged_model(merged, "openai", "gpt-4o").cost_input, 5);
  EXPECT_EQ(merged_model(merged, "openai", "o1").cost_output, 4);
  EXPECT_EQ(merged_model(merged, "qwen", "qwen-plus").cost_input, 7);
  EXPECT_EQ(merged_model(merged, "openai", "gpt-4o-mini"), *find_builtin_model("gpt-4o-mini"));

  // update_model changes memory only.
  clock_.advance(1min);
  store.update_model("openai", "o1", 9, 9);
  EXPECT_EQ(store.updated_at(), clock_.now());
  EXPECT_EQ(merged_model(store.get_merged_catalog(), "openai", "o1").cost_input, 9);
  // A second store sees only what the last batch wrote, so o1 is still 3 on disk while the first
  // store holds 9 in memory.
  CatalogOverrideStore reread(file(), zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(merged_model(reread.get_merged_catalog(), "openai", "o1").cost_input, 3);
}

TEST_F(CatalogOverridesTest, FileRoundTripsThroughARestartKeepingUnknownVendors) {
  {
    // The folder "sub" does not exist yet, so saving has to create it. The inner block destroys
    // this store before the file is examined.
    CatalogOverrideStore store(dir_ / "sub" / "catalog_overrides.json", zuvo::testing::test_env(clock_, log_));
    ASSERT_TRUE(store.update_batch({{"deepseek", {{"deepseek-chat", {0.5, 1.25}}}},
                                    {"nobody", {{"x-model", {1, 1}}}},
                                    {"openai", {{"not-a-model", {2, 2}}}}}));
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: 0755 for the created folder and
  // 0644 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "sub" / "catalog_overrides.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string text = *read_file(dir_ / "sub" / "catalog_overrides.json");
  // The file is compared byte for byte, with its two-space indent and no newline at the end.
  // Vendors and models the built-in catalog does not know are written too, so they are not lost.
  EXPECT_EQ(text, R"({
  "updated_at": "2026-01-15T18:00:00+08:00",
  "providers": {
    "deepseek": {
      "models": {
        "deepseek-chat": {
          "cost_input": 0.5,
          "cost_output": 1.25
        }
      }
    },
    "nobody": {
      "models": {
        "x-model": {
          "cost_input": 1,
          "cost_output": 1
        }
      }
    },
    "openai": {
      "models": {
        "not-a-model": {
          "cost_input": 2,
          "cost_output": 2
        }
      }
    }
  }
})");
  CatalogOverrideStore again(dir_ / "sub" / "catalog_overrides.json", zuvo::testing::test_env(clock_, log_));
  ASSERT_TRUE(again.load());
  // The clock has not moved since the batch, so the stamp read from the file must equal the
  // current time.
  EXPECT_EQ(again.updated_at(), clock_.now());
  EXPECT_EQ(again.overrides().providers.size(), 3u);
  EXPECT_EQ(merged_model(again.get_merged_catalog(), "deepseek", "deepseek-chat").cost_output, 1.25);
  // Saving what was just loaded must give the same bytes.
  ASSERT_TRUE(again.save());
  EXPECT_EQ(*read_file(dir_ / "sub" / "catalog_overrides.json"), text);
}

TEST_F(CatalogOverridesTest, UnparsableFileIsSetAsideReportedAndLeavesTheStoreAsItWas) {
  // Four ways to fail: broken JSON, an array where an object belongs, a price that is text, and a
  // time that does not parse.
  const std::string bad[] = {"{not json", R"({"providers": []})",
                             R"({"providers": {"openai": {"models": {"gpt-4o": {"cost_input": "x"}}}}})",
                             R"({"updated_at": "yesterday"})"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file(file(), text));
    CatalogOverrideStore store(file(), zuvo::testing::test_env(clock_, log_));
    // This override exists only in memory. Finding it after the failed load shows that a bad file
    // changes nothing in the store.
    store.update_model("openai", "gpt-4o", 1, 1);
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("parse catalog overrides: ")) << loaded.error().text();
    EXPECT_EQ(merged_model(store.get_merged_catalog(), "openai", "gpt-4o").cost_input, 1);
    EXPECT_FALSE(std::filesystem::exists(file()));
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("catalog_overrides.json.corrupt-")) {
        ++aside;
        // The bad file is renamed, not deleted: its text is intact under the .corrupt- name for
        // someone to repair.
        EXPECT_EQ(*read_file(e.path()), text);
        // Removed so that the next round starts from zero and its count of 1 stands for its own
        // file alone.
        std::filesystem::remove(e.path());
      }
    }
    EXPECT_EQ(aside, 1u);
  }
  // A file holding null, or no providers, loads as no overrides.
  for (const char* text : {"null", R"({"providers": null})", "{}"}) {
    ASSERT_TRUE(write_file(file(), text));
    CatalogOverrideStore store(file(), zuvo::testing::test_env(clock_, log_));
    // Here the load succeeds, so it replaces the state in memory: this override must be gone
    // afterwards.
    store.update_model("openai", "gpt-4o", 1, 1);
    ASSERT_TRUE(store.load()) << text;
    EXPECT_EQ(store.get_merged_catalog(), builtin_catalog()) << text;
  }
}

TEST_F(CatalogOverridesTest, FailedSaveStillKeepsTheMergeAndItsTime) {
  // A regular file stands where the parent folder should be, so the path cannot be created. Unlike
  // removed permissions, this also stops a test that runs as root.
  ASSERT_TRUE(write_file(dir_ / "blocker", "a file where a folder should be"));
  CatalogOverrideStore store(dir_ / "blocker" / "catalog_overrides.json", zuvo::testing::test_env(clock_, log_));
  auto saved = store.update_batch({{"openai", {{"gpt-4o", {1, 1}}}}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("write catalog overrides: ")) << saved.error().text();
  // The merge and its time stamp stay in memory although the write failed; the caller gets the
  // error, but nothing is rolled back.
  EXPECT_EQ(store.updated_at(), clock_.now());
  EXPECT_EQ(merged_model(store.get_merged_catalog(), "openai", "gpt-4o").cost_input, 1);
}

// Adapts the store to the shared contract tests. The constructor loads at once, so opening the
// same folder again behaves like a restart.
class CatalogOverridesUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  CatalogOverridesUnderTest(const std::filesystem::path& folder, const Env& env)
      : store_(folder / "catalog_overrides.json", env) {
    (void)store_.load();
  }
  std::string change() override {
    // The counter gives each change of one instance a vendor of its own, and that name is the
    // marker holds() looks for later. A new instance starts again at vendor-1.
    const std::string vendor = "vendor-" + std::to_string(++n_);
    (void)store_.update_batch({{vendor, {{"model", CatalogModelOverride{1, 2}}}}});
    return vendor;
  }
  void flush() override { (void)store_.save(); }
  bool holds(const std::string& marker) const override { return store_.overrides().providers.contains(marker); }

 private:
  CatalogOverrideStore store_;
  int n_ = 0;
};

// The log texts must match what the store writes on each failure, so rewording a message there
// means changing it here. The unparsable text is JSON cut off after a key.
zuvo::testing::StoreContractSpec catalog_overrides_contract() {
  return {.file_name = "catalog_overrides.json",
          .unparsable_text = "{\"providers\": ",
          .unparsable_log = "catalog overrides file is unreadable",
          .write_failed_log = "failed to write catalog overrides file",
          .rename_failed_log = "failed to rename catalog overrides file",
          .open = [](const std::filesystem::path& folder, const Env& env) {
            return std::make_unique<CatalogOverridesUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(CatalogOverrideStore, catalog_overrides_contract)

}  // namespace
}  // namespace zuvo::llm
