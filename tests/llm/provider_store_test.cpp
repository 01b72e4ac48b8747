/*
 * Checks the store that keeps provider entries and routes in one JSON file, from loading and
 * editing to merging with the configuration and feeding a router. Most tests change a store, then
 * look at the file itself or open a second store on the same path, because memory and disk can
 * differ after a failed save. Files are watched through their text, mode and inode, which tells a
 * skipped save from a repeated one. At the end an adapter puts the store through the contract
 * shared by state stores.
 */
#include "support/fake_clock.h"
#include "llm/provider_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "router_fixture.h"
#include "support/faulty_file_system.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::llm {
namespace {

// Derives name and model from the id, so entries with different ids differ in content too. An
// empty source is what a merge later reads as "runtime".
ProviderStoreEntry entry(const std::string& id, const std::string& source = "") {
  return ProviderStoreEntry{.id = id, .name = "Name " + id, .api_type = "openai", .model = "m-" + id,
                            .enabled = true, .source = source};
}

// Folds id, source and order into one comparable list; an entry without a source shows as "a/".
std::vector<std::string> ids_and_sources(const std::vector<ProviderStoreEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id + "/" + e.source);
  return out;
}

class ProviderStoreTest : public zuvo::testing::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_ / "llm_router.json"; }
  // The placeholder makes a failed comparison say that the file is absent instead of showing an
  // empty text.
  std::string file_text() const { return read_file(file()).value_or("<missing>"); }
  // A save puts a new file in place of the old one, so an unchanged inode means that nothing was
  // written. Gives 0 when there is no file.
  ino_t inode() const {
    struct stat st{};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Keeps the permission bits alone, so the result can be compared with values such as 0600.
  unsigned mode() const {
    struct stat st{};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // A second store on the same path knows just what reached the disk, as after a restart.
  std::unique_ptr<ProviderConfigStore> reopen() {
    auto s = std::make_unique<ProviderConfigStore>(file(), zuvo::testing::test_env(clock_, log_.logger()));
    EXPECT_TRUE(s->load());
    return s;
  }

  // The store is built from the clock and the log, and members are made in the order of
  // declaration and destroyed in reverse, so these two have to stay above it.
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  ProviderConfigStore store_{file(), zuvo::testing::test_env(clock_, log_.logger())};
};

TEST_F(ProviderStoreTest, MissingFileIsAnEmptyStoreAndEntriesWriteInDeclaredOrder) {
  ASSERT_TRUE(store_.load());
  EXPECT_TRUE(store_.providers().empty());
  // Loading alone creates no file; the first change does.
  EXPECT_FALSE(std::filesystem::exists(file()));

  ProviderStoreEntry e = entry("a", "runtime");
  e.api_key = "sk-1";
  e.temperature = 0.7;
  e.max_tokens = 4096;
  ASSERT_TRUE(store_.upsert_provider(e));
  ASSERT_TRUE(store_.set_route("default", "a"));
  // Compares the whole text, which fixes the order of keys and the indentation. Empty strings such
  // as base_url are written out, while the daily token limit, unset here, leaves no key.
  EXPECT_EQ(file_text(), R"({
  "providers": [
    {
      "id": "a",
      "name": "Name a",
      "api_type": "openai",
      "base_url": "",
      "api_key": "sk-1",
      "model": "m-a",
      "max_tokens": 4096,
      "temperature": 0.7,
      "enabled": true,
      "description": "",
      "source": "runtime"
    }
  ],
  "routes": {
    "default": "a"
  }
})");
  // The file holds API keys in plain text, so the owner alone may read it.
  EXPECT_EQ(mode(), 0600u);
  auto again = reopen();
  EXPECT_EQ(again->providers(), std::vector<ProviderStoreEntry>{e});
  EXPECT_TRUE(again->has_provider("a"));
  EXPECT_FALSE(again->has_provider("b"));
}

TEST_F(ProviderStoreTest, AFileOthersCanReadIsRestrictedToTheOwnerOnLoad) {
  ASSERT_TRUE(write_file(file(), R"({"providers": [{"id": "a", "api_key": "k"}], "routes": {}})"));
  // Sets the mode explicitly, so the test does not depend on what write_file or the umask gave the
  // file.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(store_.load());
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(log_.has("provider store was readable by others; mode set to 0600"));
  EXPECT_TRUE(store_.has_provider("a"));
}

TEST_F(ProviderStoreTest, UpsertKeepsPlacesAndRemoveDropsRoutesDownToANullList) {
  ASSERT_TRUE(store_.upsert_provider(entry("a")));
  ASSERT_TRUE(store_.upsert_provider(entry("b")));
  // Same id, other model: the entry must be replaced where it stands, ahead of "b", not moved to
  // the end.
  ProviderStoreEntry a2 = entry("a");
  a2.model = "m-new";
  ASSERT_TRUE(store_.upsert_provider(a2));
  ASSERT_TRUE(store_.upsert_provider(entry("c")));
  EXPECT_EQ(ids_and_sources(store_.providers()), (std::vector<std::string>{"a/", "b/", "c/"}));
  EXPECT_EQ(store_.providers()[0].model, "m-new");

  // Two of the routes lead to "a", so its removal has to drop both and leave "coding" alone.
  ASSERT_TRUE(store_.set_routes(RouteTable{{"default", "a"}, {"coding", "b"}, {"brain", "a"}}));
  ASSERT_TRUE(store_.remove_provider("a"));
  EXPECT_EQ(store_.routes(), (RouteTable{{"coding", "b"}}));
  ASSERT_TRUE(store_.remove_provider("b"));
  ASSERT_TRUE(store_.remove_provider("c"));
  // Once the last provider is gone the list is written as null rather than [], so loading has to
  // accept null as an empty list, which the reopened store confirms.
  EXPECT_NE(file_text().find(R"("providers": null)"), std::string::npos) << file_text();
  auto again = reopen();
  EXPECT_TRUE(again->providers().empty());
  EXPECT_TRUE(again->routes().empty());
}

TEST_F(ProviderStoreTest, SyncMergesConfigurationWithRuntimeEntries) {
  struct Case {
    std::string name;
    std::vector<ProviderStoreEntry> stored;
    RouteTable stored_routes;
    std::vector<ProviderStoreEntry> config;
    RouteTable config_routes;
    // Expected entries as "id/source", in order.
    std::vector<std::string> merged;
    RouteTable routes;
  };
  ProviderStoreEntry configured_x = entry("x");
  // A model that the stored entry lacks, so the check of the first provider's model shows whose
  // content was kept.
  configured_x.model = "from-config";
  // A merge puts the configured entries first, in their order and marked "config", then the stored
  // runtime entries whose ids the configuration does not have. Stored {r1, x} with configured {x}
  // thus gives x/config, r1/runtime. A stored route holds as long as its target survives;
  // otherwise the configured route is taken if its target exists. In the fifth row "default" led
  // to c, which is gone, and the configuration offers d, which does not exist, so the route is
  // dropped, while "brain" still reaches a.
  const Case cases[] = {
      {"configuration replaces a runtime entry in its own place",
       {entry("r1", "runtime"), entry("x", "runtime")}, {},
       {configured_x}, {},
       {"x/config", "r1/runtime"}, {}},
      {"entries that left the configuration go, unknown sources too, empty source is runtime",
       {entry("gone", "config"), entry("odd", "other"), entry("old", "")}, {{"coding", "gone"}},
       {entry("a")}, {},
       {"a/config", "old/runtime"}, {}},
      {"stored route wins when both targets exist",
       {entry("b", "runtime")}, {{"default", "b"}},
       {entry("a")}, {{"default", "a"}},
       {"a/config", "b/runtime"}, {{"default", "b"}}},
      {"stored route to a missing provider is repaired from the configuration",
       {entry("c", "config")}, {{"default", "c"}},
       {entry("a")}, {{"default", "a"}},
       {"a/config"}, {{"default", "a"}}},
      {"a route nobody can repair disappears",
       {entry("c", "config")}, {{"default", "c"}, {"brain", "a"}},
       {entry("a")}, {{"default", "d"}},
       {"a/config"}, {{"brain", "a"}}},
      {"two configured entries with one id both stay",
       {}, {},
       {entry("dup"), entry("dup")}, {},
       {"dup/config", "dup/config"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty start on disk as well as in memory, hence the removal here and a new
    // store in place of the fixture's.
    std::filesystem::remove(file());
    ProviderConfigStore store(file(), zuvo::testing::test_env(clock_, log_.logger()));
    if (!c.stored.empty()) {
      // An import keeps the sources as given, which lets a row plant entries marked "config",
      // "other" or with no source, as an earlier run could have left them.
      ASSERT_TRUE(store.import_from_config(c.stored, c.stored_routes));
    }
    const ConfigSync sync = store.sync_with_config(c.config, c.config_routes);
    ASSERT_TRUE(sync.saved);
    EXPECT_TRUE(sync.changed);
    EXPECT_EQ(ids_and_sources(store.providers()), c.merged);
    EXPECT_EQ(store.routes(), c.routes);
    // Configured entries lead the merged list, so the first one must carry the configuration's
    // content and not just its id.
    EXPECT_EQ(store.providers()[0].model, c.config[0].model);
    // What the merge produced must also have been saved, sources included.
    auto again = reopen();
    EXPECT_EQ(again->providers(), store.providers());
    // A report computes the same merge without a store.
    const ProviderStoreData merged =
        merge_with_config(ProviderStoreData{.providers = c.stored, .routes = c.stored_routes}, c.config, c.config_routes);
    EXPECT_EQ(merged.providers, store.providers());
    EXPECT_EQ(merged.routes, store.routes());
  }
}

// A report reads the store's file as it is: missing holds nothing, an unusable one is an error that
// quotes no key, and neither the file nor its mode changes.
TEST_F(ProviderStoreTest, AReportReadsTheFileWithoutChangingIt) {
  auto none = read_provider_store(file());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, ProviderStoreData{});
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_TRUE(store_.import_from_config({entry("a", "runtime")}, RouteTable{{"chat", "a"}}));
  // Opens the mode on purpose: load() would narrow it to 0600, while the report must leave it as
  // it found it.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  auto read = read_provider_store(file());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->providers, store_.providers());
  EXPECT_EQ(read->routes, (RouteTable{{"chat", "a"}}));
  EXPECT_EQ(mode(), 0644u) << "a report leaves the mode to the next start";

  // The text breaks off after a complete entry with a key, so a parser message that quoted its
  // surroundings would give the key away.
  const std::string broken = R"({"providers": [{"id": "a", "api_key": "sk-SECRET"}, )";
  ASSERT_TRUE(write_file(file(), broken));
  auto refused = read_provider_store(file());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("parse provider store: ")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("SECRET"), std::string::npos);
  EXPECT_EQ(file_text(), broken);
  // A store that loads a broken file keeps a copy under another name; reading for a report must
  // not, so the folder still holds one file.
  int files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1) << "nothing is set aside";
}

TEST_F(ProviderStoreTest, SecondStartWithTheSameConfigurationWritesNothing) {
  const std::vector<ProviderStoreEntry> config{entry("a"), entry("b")};
  const RouteTable routes{{"default", "b"}};
  ASSERT_TRUE(store_.load());
  // The runtime entry is not in the configuration, so the second start has to carry it through the
  // merge and still find nothing to write.
  ASSERT_TRUE(store_.upsert_provider(entry("rt", "runtime")));
  EXPECT_EQ(store_.sync_with_config(config, routes).changed, true);
  const std::string written = file_text();
  const ino_t first = inode();

  auto second = reopen();
  EXPECT_EQ(second->sync_with_config(config, routes).changed, false);
  EXPECT_EQ(inode(), first);  // an atomic save would have replaced the file
  EXPECT_EQ(file_text(), written);

  // A new key alone, with the same id and routes, is enough of a difference to be saved.
  ProviderStoreEntry changed = entry("a");
  changed.api_key = "rotated";
  EXPECT_EQ(second->sync_with_config({changed, entry("b")}, routes).changed, true);
  EXPECT_NE(inode(), first);
}

TEST_F(ProviderStoreTest, ImportOnlyFillsAnEmptyStore) {
  ASSERT_TRUE(store_.import_from_config({entry("a")}, RouteTable{{"default", "a"}}));
  const ino_t first = inode();
  // Reports success although it does nothing: a store that already has providers keeps its entries
  // and routes, and the inode below shows that no save took place.
  ASSERT_TRUE(store_.import_from_config({entry("b")}, RouteTable{{"default", "b"}}));
  EXPECT_EQ(ids_and_sources(store_.providers()), std::vector<std::string>{"a/"});
  EXPECT_EQ(store_.routes(), (RouteTable{{"default", "a"}}));
  EXPECT_EQ(inode(), first);
}

TEST_F(ProviderStoreTest, UnreadableFileIsSetAsideAndKeptFromTheNextSave) {
  const std::string broken = R"({"providers": [{"id": "a", "api_key": "sk-SECRET"}, )";
  ASSERT_TRUE(write_file(file(), broken));
  auto loaded = store_.load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with("parse provider store: ")) << loaded.error().text();
  EXPECT_EQ(loaded.error().text().find("SECRET"), std::string::npos);
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;

  // The failed load does not make the store unusable. It goes on from empty data, and this save
  // writes a good file under the usual name, which is why the broken text must already be kept
  // elsewhere.
  ASSERT_TRUE(store_.sync_with_config({entry("b")}, {}).saved);
  int aside = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
    if (f.path().filename().string().starts_with("llm_router.json.corrupt-")) {
      ++aside;
      // The copy has to be byte for byte the old file, since it is all the owner has left to
      // recover the entries from.
      EXPECT_EQ(read_file(f.path()).value_or(""), broken);
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(ids_and_sources(reopen()->providers()), std::vector<std::string>{"b/config"});

  // Wrong types are refused the same way.
  ASSERT_TRUE(write_file(file(), R"({"providers": [{"id": 7}], "routes": null})"));
  ProviderConfigStore typed(file(), zuvo::testing::test_env(clock_, log_.logger()));
  // Valid JSON with a number for an id is refused too, and the error gives the position and the
  // field.
  EXPECT_TRUE(typed.load().error().text().starts_with("parse provider store: providers[0]: id"));
}

TEST_F(ProviderStoreTest, FailedSaveKeepsTheChangeForTheNextSave) {
  zuvo::testing::FaultyFileSystem fs;
  ProviderConfigStore store(file(), zuvo::testing::test_env(clock_, log_.logger(), fs));
  fs.fail_write = true;
  // The call reports the failed write, but the entry stays in memory, as the next lines show.
  EXPECT_FALSE(store.upsert_provider(entry("a")));
  fs.fail_write = false;
  EXPECT_TRUE(store.has_provider("a"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // A save writes the whole store, so setting a route also brings the provider to disk that could
  // not be written before.
  ASSERT_TRUE(store.set_route("default", "a"));
  auto again = reopen();
  EXPECT_TRUE(again->has_provider("a"));
  EXPECT_EQ(again->routes(), (RouteTable{{"default", "a"}}));

  // A merge whose save fails still says that the data changed, and why the save failed.
  fs.fail_write = true;
  // `changed` and `saved` answer different questions, so a caller can use the merged data even
  // when it could not be written.
  const ConfigSync sync = store.sync_with_config({entry("c")}, {});
  EXPECT_TRUE(sync.changed);
  EXPECT_FALSE(sync.saved);
  EXPECT_TRUE(store.has_provider("c"));
}

// An edit goes over the file as it is now: what the owner wrote there by hand stays, in the
// provider edited and in the others. After a save that failed, the store's own change is newer
// than the file and is not dropped for it.
TEST_F(ProviderStoreTest, AnEditGoesOverTheFileAsItIsNowUnlessAChangeIsUnsaved) {
  zuvo::testing::FaultyFileSystem fs;
  ProviderConfigStore store(file(), zuvo::testing::test_env(clock_, log_.logger(), fs));
  ASSERT_TRUE(store.upsert_provider(entry("a")));
  ASSERT_TRUE(store.upsert_provider(entry("b")));
  {
    // Another store on the same file plays the owner's editor. The first store still has the old
    // entries in memory, so the edit below passes only if it reads the file again.
    auto by_hand = reopen();
    ProviderStoreEntry a = by_hand->providers()[0];
    a.model = "m-by-hand";
    ProviderStoreEntry b = by_hand->providers()[1];
    b.base_url = "http://127.0.0.1:19/v1";
    ASSERT_TRUE(by_hand->upsert_provider(a));
    ASSERT_TRUE(by_hand->upsert_provider(b));
  }
  // The callback receives the entry as it now stands on disk and returns the one to store.
  // EXPECT_TRUE does not stop the lambda, so value_or lets it run on to a readable failure when
  // nothing was passed.
  auto edited = store.edit_provider("a", [](const std::optional<ProviderStoreEntry>& stored) -> Result<ProviderStoreEntry> {
    EXPECT_TRUE(stored);
    ProviderStoreEntry e = stored.value_or(ProviderStoreEntry{});
    EXPECT_EQ(e.model, "m-by-hand");
    e.max_tokens = 2000;
    return e;
  });
  ASSERT_TRUE(edited) << edited.error().text();
  auto on_disk = read_provider_store(file());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->providers[0].model, "m-by-hand");
  EXPECT_EQ(on_disk->providers[0].max_tokens, 2000);
  // Provider b was not the one edited, yet its address written by hand survives, because the whole
  // file was taken over before the change.
  EXPECT_EQ(on_disk->providers[1].base_url, "http://127.0.0.1:19/v1");

  // A refusal changes nothing.
  auto refused = store.edit_provider("a", [](const std::optional<ProviderStoreEntry>&) -> Result<ProviderStoreEntry> {
    return fail("no");
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_provider_store(file())->providers[0].max_tokens, 2000);

  // The store's change whose save failed is kept over the older file.
  fs.fail_write = true;
  // The file now has a and b, while c exists in memory alone. Reading the file again at the next
  // edit would lose c.
  EXPECT_FALSE(store.upsert_provider(entry("c")));
  fs.fail_write = false;
  // Gives the entry back unchanged; the save that follows still has to write c, which makes three
  // providers on disk.
  auto kept = store.edit_provider("a", [](const std::optional<ProviderStoreEntry>& stored) -> Result<ProviderStoreEntry> {
    return stored.value_or(ProviderStoreEntry{});
  });
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(store.has_provider("c"));
  EXPECT_EQ(read_provider_store(file())->providers.size(), 3u);
}

TEST_F(ProviderStoreTest, RouterConfigsCarryTheEntriesWithTheirConfiguredTimeout) {
  ProviderStoreEntry a = entry("a");
  // The capital letter must come through as written, since the store passes the type on without
  // changing its case.
  a.api_type = "Anthropic";
  a.api_key = "k";
  a.max_tokens = 1000;
  a.temperature = 0.3;
  a.timeout = std::chrono::seconds(45);  // the configuration's own limit of each attempt
  a.description = "d";
  a.daily_token_limit = 5000;
  ProviderStoreEntry off = entry("off");
  // Disabled entries are handed over as well, with the flag cleared, so it is the router that
  // leaves them out.
  off.enabled = false;
  // No routes are given at all, which differs in type from an empty table; the entries are stored
  // either way.
  ASSERT_TRUE(store_.import_from_config({a, off}, std::nullopt));
  EXPECT_EQ(store_.to_router_configs(),
            (std::vector<RouterConfig>{{.id = "a",
                                        .name = "Name a",
                                        .api_type = "Anthropic",
                                        .base_url = "",
                                        .api_key = "k",
                                        .model = "m-a",
                                        .max_tokens = 1000,
                                        .temperature = 0.3,
                                        .timeout = std::chrono::seconds(45),
                                        .enabled = true,
                                        .description = "d"},
                                       {.id = "off",
                                        .name = "Name off",
                                        .api_type = "openai",
                                        .model = "m-off",
                                        .enabled = false}}));
  // The daily limit is saved but has no place in the router configurations expected above.
  EXPECT_NE(file_text().find(R"("daily_token_limit": 5000)"), std::string::npos);
  // The 45 seconds live in memory alone, so a store opened from this file has to get them from the
  // configuration again.
  EXPECT_EQ(file_text().find("timeout"), std::string::npos) << "the configuration holds it, not the store's file";

  // Two configured entries with one id: the router built from the store registers the later one.
  ProviderStoreEntry first = entry("dup");
  ProviderStoreEntry second = entry("dup");
  second.model = "later";
  // The entries "a" and "off" were imported without a source, so this merge keeps them as runtime
  // entries behind the two configured ones.
  ASSERT_TRUE(store_.sync_with_config({first, second}, {}).saved);
  Router router(store_.to_router_configs(), store_.routes(), nullptr, zuvo::testing::test_env(clock_, log_.logger()),
                RouterOptions{.factory = [](const RouterConfig& c) {
                  // Makes a fake that carries the configured model, so building the router needs
                  // no real provider.
                  return std::make_shared<testing::FakeProvider>(std::make_shared<testing::FakeScript>(), c.model);
                }});
  EXPECT_EQ(router.get_provider_config("dup")->model, "later");
  // The id "dup" yields one model, that of the later entry, and the disabled "off" yields none.
  EXPECT_EQ(router.models(), (std::vector<std::string>{"m-a", "later"}));  // "a" stays as a runtime entry
}

// Adapts the store to the interface of the shared contract, which makes a change, forces a save
// and asks whether a given change is held, without knowing what a provider is.
class ProviderStoreUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  ProviderStoreUnderTest(const std::filesystem::path& folder, const Env& env)
      : store_(folder / "llm_router.json", env) {
    (void)store_.load();
  }
  std::string change() override {
    // Counting up gives a new id for each change, and the id doubles as the marker that holds()
    // looks for later. The result of the upsert is ignored, since its save may be made to fail.
    const std::string id = "provider-" + std::to_string(++n_);
    (void)store_.upsert_provider(ProviderStoreEntry{.id = id, .name = id, .api_type = "openai"});
    return id;
  }
  // Saves without a new change, which gives a change whose own save failed another chance to reach
  // the disk.
  void flush() override { (void)store_.save(); }
  bool holds(const std::string& marker) const override { return store_.has_provider(marker); }

 private:
  ProviderConfigStore store_;
  int n_ = 0;
};

zuvo::testing::StoreContractSpec provider_store_contract() {
  // The log texts have to match the store's own messages, so a change of wording there needs the
  // same change here. The unparsable text is JSON that stops before a value.
  return {.file_name = "llm_router.json",
          .unparsable_text = "{\"providers\": ",
          .unparsable_log = "provider store is unreadable",
          .write_failed_log = "failed to write provider store",
          .rename_failed_log = "failed to rename provider store",
          .open = [](const std::filesystem::path& folder, const Env& env) {
            return std::make_unique<ProviderStoreUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(ProviderConfigStore, provider_store_contract)

}  // namespace
}  // namespace zuvo::llm
