/*
 * Runs the marketplace end to end with a fake registry server, a recording installer and a
 * temporary folder. Refresh brings remote entries into the catalog, install finds an entry there,
 * takes its content or downloads it and hands it to the installer, and publish sends an entry out
 * while keeping it locally. The tests follow each step through the requests the server saw, the
 * calls the installer got, the transactions and the log. An installer has to be set before an
 * install can succeed, and remote entries become installable after a refresh.
 */
#include "market/marketplace.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::market {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;

// The arguments of one install_skill call, held as copies so they can be checked after the call
// returns.
struct InstalledSkill {
  std::string id, name, description, category, source;
  std::vector<std::string> tags;
  std::string content;
};

struct RecordingInstaller final : SkillInstaller {
  Status install_skill(const std::string& id, const std::string& name, const std::string& description,
                       const std::string& category, const std::string& source, const std::vector<std::string>& tags,
                       const std::string& content) override {
    if (refuse) return fail("skill folder is read-only");
    // Filled by position, and the first five fields are all strings: reordering the struct without
    // this line would still compile but mix up the values.
    installed.push_back({id, name, description, category, source, tags, content});
    return ok();
  }
  std::vector<InstalledSkill> installed;
  bool refuse = false;
};

class MarketplaceTest : public zuvo::testing::TempDirTest {
 protected:
  // An empty address means no registry. Every marketplace opened in a test uses the same folder,
  // so a later one reads what an earlier one stored.
  std::unique_ptr<Marketplace> open(std::string registry) {
    return std::make_unique<Marketplace>(
        MarketplaceOptions{.registry_url = std::move(registry), .zuvo_id = "agent-1", .data_dir = dir_.path()},
        zuvo::testing::test_env(clock_, log_.logger()));
  }
  // Either file counts, so a false result means that neither the catalog nor the transactions were
  // saved.
  bool files_written() const {
    return fs::exists(dir_.path() / "market_catalog.json") || fs::exists(dir_.path() / "market_transactions.json");
  }

  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  FakeServer registry_;
};

TEST_F(MarketplaceTest, WithoutARegistryItSaysSoAndStillServesTheCatalog) {
  auto m = open("");
  EXPECT_FALSE(m->registry_configured());
  const auto refreshed = m->refresh_catalog(Context::background());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().text(), "market registry not configured");
  EXPECT_EQ(nlohmann::json::parse(m->catalog_json()).size(), 6u);
  EXPECT_EQ(m->search_json(""), m->catalog_json());
  // No match is written as "null", not "[]", so readers of this text must accept both null and an
  // array.
  EXPECT_EQ(m->search_json("no such thing"), "null");
  EXPECT_FALSE(files_written());

  // Installs end before anything is fetched or written.
  EXPECT_EQ(m->install(Context::background(), "zuvo-gene-none").error().text(),
            "skill not found in catalog: zuvo-gene-none");
  // This gene id is in the catalog, so the call gets past the lookup and stops at the missing
  // installer: the lookup comes first.
  EXPECT_EQ(m->install(Context::background(), "zuvo-gene-web-research").error().text(),
            "no skill installer configured");
  EXPECT_FALSE(files_written());

  // Publishing keeps the entry locally and says why the registry did not get it.
  ASSERT_TRUE(m->publish(Context::background(), "notes", "Notes", "take notes", "tool", "# Notes", {"free", 0}));
  // Publish succeeded even though the registry step failed; the cause shows up in the log and not
  // in the result.
  EXPECT_TRUE(log_.has({"failed to publish to remote registry, saving locally", "market registry not configured"}));
  EXPECT_EQ(m->catalog_count(), 7u);
  EXPECT_EQ(registry_.request_count(), 0u);
}

TEST_F(MarketplaceTest, RefreshPublishAndInstallAgainstTheRegistry) {
  // Both download addresses point back at this server: one path is served, the other answers 404.
  // Remote B has no price, and the list is still accepted.
  registry_.on_json("GET", "/api/v1/catalog",
                    R"([{"gene_id":"zuvo-gene-remote-a","id":"remote-a","name":"Remote A","author":"alice",)"
                    R"("price":2.5,"download_url":")" +
                        registry_.url("/files/a.md") +
                        R"("},)"
                        R"({"gene_id":"zuvo-gene-remote-b","id":"remote-b","name":"Remote B","author":"bob",)"
                        R"("download_url":")" +
                        registry_.url("/files/missing.md") + R"("}])");
  registry_.on("GET", "/files/a.md", [](net::Request&) {
    net::Response r;
    r.status = 200;
    r.body = "# Remote A\nsteps";
    return r;
  });
  registry_.on_status("GET", "/files/missing.md", 404, "<html>not here</html>");
  // Answers 201 to show that publishing accepts more than a plain 200; the log check after the
  // publish confirms it.
  registry_.on_json("POST", "/api/v1/publish", "{}", 201);

  // With the slash kept, the request path would be "/api/v1//catalog" and miss the route set
  // above.
  auto m = open(registry_.url("/api/v1/"));  // a trailing slash is dropped
  auto installer = std::make_shared<RecordingInstaller>();
  m->set_installer(installer);

  ASSERT_TRUE(m->refresh_catalog(Context::background()));
  const auto first = registry_.wait_for_request(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, "/api/v1/catalog");
  EXPECT_EQ(first->header("X-Zuvo-ID"), "agent-1");
  // Six seeds plus the two remote entries.
  EXPECT_EQ(m->catalog_count(), 8u);
  EXPECT_EQ(m->catalog().back().source, "remote");

  // Publish: the registry gets the entry and the content; the catalog keeps a local entry.
  ASSERT_TRUE(m->publish(Context::background(), "notes", "Notes", "take notes", "tool", "# Notes", {"per_use", 0.5}));
  // Must be read before the installs below, whose download would then be the last request.
  const auto published = registry_.requests().back();
  EXPECT_EQ(published.path, "/api/v1/publish");
  EXPECT_EQ(published.header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(published.body);
  EXPECT_EQ(body["content"], "# Notes");
  EXPECT_EQ(body["entry"]["gene_id"], "zuvo-gene-notes");
  // The author is the zuvo_id passed in by the fixture, the same value that goes out in the
  // X-Zuvo-ID header.
  EXPECT_EQ(body["entry"]["author"], "agent-1");
  EXPECT_FALSE(log_.has("failed to publish to remote registry, saving locally"));

  // Install of a seed (content carried), of a remote entry (downloaded), and a refused download.
  ASSERT_TRUE(m->install(Context::background(), "zuvo-gene-web-research"));
  ASSERT_TRUE(m->install(Context::background(), "zuvo-gene-remote-a"));
  const auto refused = m->install(Context::background(), "zuvo-gene-remote-b");
  ASSERT_FALSE(refused.has_value());
  // Checks the start of the message alone, so whatever follows the status is left open.
  EXPECT_TRUE(refused.error().text().starts_with("download skill: HTTP 404")) << refused.error().text();
  // The 404 never reached the installer. The check is an ASSERT because the elements are indexed
  // next.
  ASSERT_EQ(installer->installed.size(), 2u);
  // A reference into the vector, valid here because no later install in this test appends to it.
  const InstalledSkill& seed = installer->installed[0];
  EXPECT_EQ(seed.id, "web-research");
  EXPECT_EQ(seed.name, "Web Research Assistant");
  EXPECT_EQ(seed.category, "tool");
  EXPECT_EQ(seed.source, "market:zuvo-gene-web-research");
  EXPECT_EQ(seed.tags, (std::vector<std::string>{"research", "web", "summary"}));
  EXPECT_TRUE(seed.content.starts_with("# Web Research Assistant\n"));
  EXPECT_EQ(installer->installed[1].content, "# Remote A\nsteps");

  // Zero asks for the full history. It comes newest first, so index 0 is the install of Remote A
  // and index 2 the publish.
  const auto history = m->transaction_history(0);
  ASSERT_EQ(history.size(), 3u);  // publish, two installs; nothing for the refused one
  EXPECT_EQ(history[0].type, "install");
  // Seller and amount come from the catalog entry, here its author "alice" and its price of 2.5;
  // the buyer is this agent.
  EXPECT_EQ(history[0].seller, "alice");
  EXPECT_EQ(history[0].buyer, "agent-1");
  EXPECT_DOUBLE_EQ(history[0].amount, 2.5);
  EXPECT_EQ(history[1].seller, "zuvolant-team");
  EXPECT_EQ(history[2].type, "publish");
  EXPECT_EQ(m->earnings().total_published, 1);

  // Everything survives a restart.
  auto again = open("");
  // The 8 entries from before plus the published one. No registry is set this time, so the remote
  // entries must come from the saved file.
  EXPECT_EQ(again->catalog().size(), 9u);
  for (const auto& e : again->catalog()) {
    if (e.gene_id == "zuvo-gene-web-research") {
      EXPECT_EQ(e.installs, 1251);
    }
    // The failed download left the count at 0: installs go up when an install completes, not when
    // it is tried.
    if (e.gene_id == "zuvo-gene-remote-b") {
      EXPECT_EQ(e.installs, 0);
    }
    if (e.gene_id == "zuvo-gene-notes") {
      EXPECT_EQ(e.source, "local");
    }
  }
  EXPECT_EQ(again->transaction_history(0).size(), 3u);
}

TEST_F(MarketplaceTest, RegistryFailuresAndDownloadRefusals) {
  auto m = open(registry_.url("/api/v1"));
  auto installer = std::make_shared<RecordingInstaller>();
  m->set_installer(installer);
  registry_.on_status("GET", "/api/v1/catalog", 500, "boom");
  EXPECT_EQ(m->refresh_catalog(Context::background()).error().text(), "registry returned 500");
  registry_.on_json("GET", "/api/v1/catalog", "{not json");
  EXPECT_TRUE(m->refresh_catalog(Context::background()).error().text().starts_with("decode catalog: "));
  // Valid JSON with a wrong field type is refused under the same error prefix as broken JSON.
  registry_.on_json("GET", "/api/v1/catalog", R"([{"gene_id": 7}])");
  EXPECT_TRUE(m->refresh_catalog(Context::background()).error().text().starts_with("decode catalog: "));
  // None of the three failed refreshes touched the entries already there; the six seeds remain.
  EXPECT_EQ(m->catalog_count(), 6u);

  registry_.on("GET", "/files/huge.md", [](net::Request&) {
    net::Response r;
    r.status = 200;
    // Ten bytes over the limit, so the download has to be refused for its size although the status
    // is 200.
    r.body = std::string(kMaxSkillDownload + 10, 'x');
    return r;
  });
  registry_.on_status("POST", "/api/v1/publish", 500);
  ASSERT_TRUE(m->publish(Context::background(), "p", "P", "", "tool", "x", {}));
  EXPECT_TRUE(log_.has({"failed to publish to remote registry, saving locally", "publish failed: HTTP 500"}));

  struct Case {
    std::string url;
    std::string error_start;
  } cases[] = {
      {registry_.url("/files/huge.md"), "download skill: answer larger than"},
      {"file:///etc/passwd", "download skill: refused address"},
      {"ftp://example.invalid/a.md", "download skill: refused address"},
  };
  // Remote entries come in through a refresh.
  std::string list = "[";
  // The index ties each entry to its case: i = 1 becomes "zuvo-gene-d1", which the install loop
  // below builds again. The comma goes before every entry but the first, and the closing bracket
  // is added when the route is set.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (i > 0) list += ",";
    // The address is put into the JSON without escaping, so a new case must not contain quotes or
    // backslashes.
    list += R"({"gene_id":"zuvo-gene-d)" + std::to_string(i) + R"(","id":"d)" + std::to_string(i) +
            R"(","download_url":")" + cases[i].url + R"("})";
  }
  registry_.on_json("GET", "/api/v1/catalog", list + "]");
  // The refresh accepts entries whatever their download address; the refusal comes at install
  // time.
  ASSERT_TRUE(m->refresh_catalog(Context::background()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = m->install(Context::background(), "zuvo-gene-d" + std::to_string(i));
    ASSERT_FALSE(r.has_value()) << cases[i].url;
    EXPECT_TRUE(r.error().text().starts_with(cases[i].error_start)) << r.error().text();
  }
  // All three installs failed before the installer was called, so no partial content was handed
  // over.
  EXPECT_TRUE(installer->installed.empty());

  // An unreachable registry keeps the local catalog and is only logged.
  const std::size_t before = m->catalog_count();
  registry_.stop();
  // A registry that cannot be reached still gives success, unlike the 500 answer above, which is
  // an error. Callers that need to tell fresh data from old have just the log line to go by.
  ASSERT_TRUE(m->refresh_catalog(Context::background()));
  EXPECT_TRUE(log_.has("registry unreachable, using local catalog"));
  EXPECT_EQ(m->catalog_count(), before);
}

// Pages count from 1. Page 2 of size 2 skips (2 - 1) * 2 = 2 entries and shows the third and
// fourth; page 4 skips all 6 and is empty without being an error. Page 0 turns paging off and
// ignores the size.
TEST_F(MarketplaceTest, BrowsePages) {
  auto m = open("");
  struct Case {
    int page, size;
    std::vector<std::string> ids;
  } cases[] = {
      {2, 2, {"git-changelog", "daily-digest"}},
      {3, 2, {"api-docs-generator", "project-scaffolder"}},
      {4, 2, {}},
      {0,
       2,
       {"web-research", "code-reviewer", "git-changelog", "daily-digest", "api-docs-generator", "project-scaffolder"}},
  };
  for (const Case& c : cases) {
    auto [entries, total] = m->browse("", "", c.page, c.size);
    // The total is counted before the page is cut, so it stays 6 even for the empty page.
    EXPECT_EQ(total, 6u);
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.page;
  }
  // The category filter does lower the total: three of the six seeds are tools.
  EXPECT_EQ(m->browse("", "tool", 1, 10).second, 3u);
}

}  // namespace
}  // namespace zuvo::market
