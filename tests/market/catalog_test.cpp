/*
 * Checks the market catalog against a real temporary folder: which entries it serves, how
 * additions and registry merges replace one another, and what survives a save and reload. The
 * fixture opens catalogs on one folder, so opening a second time stands for a restart and sees
 * what was saved or put there by hand. Changes stay in memory until save, which is why the tests
 * call it before reopening. The last part adapts the catalog to the store contract shared with
 * other state stores.
 */
#include "market/catalog.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::market {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the entries, so comparing the result checks both which entries were chosen
// and how they are sorted.
std::vector<std::string> ids_of(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

class CatalogTest : public zuvo::testing::TempDirTest {
 protected:
  // Each call builds a fresh catalog and loads it from the same folder, while the clock and the
  // captured log carry over from earlier calls in the test.
  std::unique_ptr<Catalog> open() {
    auto c = std::make_unique<Catalog>(dir_.path(), zuvo::testing::test_env(clock_, log_.logger()));
    c->load();
    return c;
  }
  fs::path file() const { return dir_.path() / "market_catalog.json"; }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next open. Any earlier file is truncated.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  FakeClock clock_;
  zuvo::testing::LogCapture log_;
};

TEST_F(CatalogTest, SeedsServeWithoutAFileAndSearchKeepsCatalogOrder) {
  auto c = open();
  EXPECT_EQ(ids_of(c->entries()),
            (std::vector<std::string>{"web-research", "code-reviewer", "git-changelog", "daily-digest",
                                      "api-docs-generator", "project-scaffolder"}));
  EXPECT_FALSE(fs::exists(file()));  // nothing written until a save
  for (const auto& e : c->entries()) {
    EXPECT_TRUE(e.content.starts_with("# " + e.name + "\n")) << e.id;
    EXPECT_EQ(e.source, "seed");
    EXPECT_EQ(e.author, "zuvolant-team");
  }
  // A max_price of -1 means no limit: taken as a real limit it would drop the seeds, whose price
  // is 0. The query ignores case, as "REVIEW" shows, but the category does not, so "Tool" finds
  // nothing.
  struct Case {
    std::string query, category;
    double max_price;
    std::vector<std::string> ids;
  } cases[] = {
      {"", "", -1, ids_of(c->entries())},
      {"REVIEW", "", -1, {"code-reviewer"}},  // name, id and tag match: one copy
      {"", "Tool", -1, {}},
      {"", "tool", -1, {"web-research", "code-reviewer", "api-docs-generator"}},
      {"", "", 0, ids_of(c->entries())},       // price 0 is not above 0
      {"zuvo-gene-web-research", "", -1, {}},  // gene ids are not searched
      {"automation", "workflow", -1, {"daily-digest"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ids_of(c->search(k.query, k.category, k.max_price)), k.ids) << k.query << "/" << k.category;
  }
}

TEST_F(CatalogTest, AddMergeAndSaveRoundTrip) {
  auto c = open();
  // A copy of the third seed, git-changelog; editing it leaves the catalog alone until add is
  // called.
  CatalogEntry changelog = c->entries()[2];
  changelog.name = "Changelog v2";
  c->add(changelog);  // same gene id: replaced in place
  CatalogEntry digest{.gene_id = "zuvo-gene-digest-2", .id = "daily-digest", .name = "Digest 2", .source = "local"};
  c->add(digest);  // same id, new gene id: replaces the fourth
  c->add(CatalogEntry{.gene_id = "zuvo-gene-mine", .id = "mine", .name = "Mine", .source = "local"});
  EXPECT_EQ(c->entries()[2].name, "Changelog v2");
  EXPECT_EQ(c->entries()[3].gene_id, "zuvo-gene-digest-2");
  // Six seeds and "mine" make 7, since the other two additions replaced entries instead of
  // appending.
  EXPECT_EQ(c->count(), 7u);

  c->replace_remote(
      {CatalogEntry{.gene_id = "zuvo-gene-r1", .id = "r1"}, CatalogEntry{.gene_id = "zuvo-gene-r2", .id = "r2"}});
  c->add(CatalogEntry{.gene_id = "zuvo-gene-blank", .id = "blank"});  // empty source: dropped at the next merge
  // The merge swaps out the whole remote part. The 7 entries had gained r1, r2 and blank; those
  // three go and r3 comes, which leaves 8. Seeds and local entries keep their places.
  c->replace_remote({CatalogEntry{.gene_id = "zuvo-gene-r3", .id = "r3", .source = "seed"}});
  EXPECT_EQ(ids_of(c->entries()),
            (std::vector<std::string>{"web-research", "code-reviewer", "git-changelog", "daily-digest",
                                      "api-docs-generator", "project-scaffolder", "mine", "r3"}));
  // The registry sent r3 with source "seed", and the merge overwrote it. Kept as sent, it would
  // outlive later merges as the real seeds do.
  EXPECT_EQ(c->entries().back().source, "remote");
  // Counted before the save, so that the reopened catalog can show the raised number, 1251. An
  // unknown gene id is reported as false.
  EXPECT_TRUE(c->count_install("zuvo-gene-web-research"));
  EXPECT_FALSE(c->count_install("zuvo-gene-none"));

  c->save();
  const std::string text = *read_file(file());
  // An unset time is still written, as year 1, whereas an empty download_url is left out of the
  // file.
  EXPECT_NE(text.find("\"updated_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(text.find("download_url"), std::string::npos);
  EXPECT_NE(text.find("\"tags\": null"), std::string::npos);  // the remote entries have none
  auto again = open();
  EXPECT_EQ(again->entries(), c->entries());
  EXPECT_EQ(again->get_by_gene_id("zuvo-gene-web-research")->installs, 1251);
}

TEST_F(CatalogTest, EmptyArrayStaysEmptyAndBrokenFilesAreSetAside) {
  // A readable file with no entries is a valid state and must not bring the seeds back. Those
  // return when there is no file or it is broken.
  put("[]");
  EXPECT_EQ(open()->count(), 0u);
  put("null");
  EXPECT_EQ(open()->count(), 0u);
  put("[{\"gene_id\": 5}]");  // a record that cannot be read whole
  auto c = open();
  EXPECT_EQ(c->count(), 6u);
  EXPECT_FALSE(fs::exists(file()));  // set aside, not left to be overwritten
  EXPECT_TRUE(log_.has({"level=WARN"}));
  // Writes a new file under the normal name, which the next open must read without setting it
  // aside; hence the count of exactly one below.
  c->save();
  EXPECT_EQ(open()->count(), 6u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    aside += e.path().filename().string().starts_with("market_catalog.json.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(aside, 1);
}

// Adapter through which the shared store contract drives a catalog. It loads on construction, so a
// new instance on the same folder shows what was really stored.
class CatalogUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  CatalogUnderTest(const fs::path& folder, const Env& env) : catalog_(folder, env) { catalog_.load(); }
  std::string change() override {
    // The marker is new on each call, since add would replace an entry with the same id. Numbering
    // restarts at skill-1 in every instance, so markers are unique within one instance only.
    const std::string id = "skill-" + std::to_string(++n_);
    catalog_.add(CatalogEntry{.gene_id = "zuvo-gene-" + id, .id = id, .source = "local"});
    return id;
  }
  void flush() override { catalog_.save(); }
  bool holds(const std::string& marker) const override {
    return catalog_.get_by_gene_id("zuvo-gene-" + marker).has_value();
  }

 private:
  Catalog catalog_;
  int n_ = 0;
};

// The unparsable text breaks off after a key, so it fails as JSON itself rather than as a record
// with a wrong field type.
zuvo::testing::StoreContractSpec catalog_contract() {
  return {
      .file_name = "market_catalog.json",
      .unparsable_text = "[{\"id\": ",
      .unparsable_log = "market catalog",
      .write_failed_log = "failed to write market catalog",
      .rename_failed_log = "failed to rename market catalog",
      .open = [](const fs::path& folder, const Env& env) { return std::make_unique<CatalogUnderTest>(folder, env); }};
}

ZUVO_STATE_STORE_CONTRACT(MarketCatalog, catalog_contract)

}  // namespace
}  // namespace zuvo::market
