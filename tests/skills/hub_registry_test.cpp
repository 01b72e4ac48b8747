#include "skills/hub_registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/file_permissions.h"
#include "support/log_capture.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::skills {
namespace {

namespace fs = std::filesystem;

class HubRegistryTest : public zuvo::testing::TempDirTest {
 protected:
  std::unique_ptr<HubRegistry> open(Status* loaded = nullptr) {
    auto r =
        std::make_unique<HubRegistry>(dir_.path(), "https://hub.test", zuvo::testing::test_env(clock_, log_.logger()));
    Status s = r->load();
    if (loaded) *loaded = s;
    return r;
  }
  fs::path file() const { return dir_.path() / "skill_hubs.json"; }

  FakeClock clock_;
  zuvo::testing::LogCapture log_;
};

TEST_F(HubRegistryTest, SeedsOnceThenAddsAndRemoves) {
  auto r = open();
  ASSERT_EQ(r->count(), 4u);
  EXPECT_TRUE(fs::exists(file()));
  const auto seeds = r->list();
  EXPECT_EQ(seeds[0].id, "tovalux");
  EXPECT_EQ(seeds[0].url, "https://hub.test");
  EXPECT_EQ(seeds[0].type, "tovalux");
  EXPECT_EQ(seeds[2].id, "ulbo-superpowers");
  for (const auto& h : seeds) {
    EXPECT_EQ(h.source, "seed");
    EXPECT_EQ(h.added_at, clock_.now());
  }

  struct Case {
    SkillHub hub;
    std::string error;  // empty: added
  } cases[] = {
      {{.url = "ulbo/superpowers.git/"}, "hub with URL \"ulbo/superpowers\" already exists (id=ulbo-superpowers)"},
      {{.url = "https://github.com/ulbo/superpowers"},
       "hub with URL \"ulbo/superpowers\" already exists (id=ulbo-superpowers)"},
      {{.url = "Foo/Bar"}, ""},
      {{.url = "foo/bar"}, ""},  // a new address whose derived id is taken
      {{.url = "x/tovalux-mirror", .type = "github"}, ""},
  };
  for (const Case& c : cases) {
    const Status s = r->add(c.hub);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.hub.url << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.hub.url;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
  const auto foo = r->get("foo-bar");
  ASSERT_TRUE(foo.has_value());
  EXPECT_EQ(foo->name, "Foo/Bar");
  EXPECT_EQ(foo->icon, "📦");
  EXPECT_EQ(foo->source, "manual");
  EXPECT_EQ(foo->type, "github");
  const auto second = r->list()[5];
  EXPECT_TRUE(second.id.starts_with("foo-bar-")) << second.id;
  EXPECT_LE(second.id.size(), std::string("foo-bar-").size() + 4);
  EXPECT_EQ(r->get("x-tovalux-mirror")->type, "github");  // a type given is kept

  EXPECT_EQ(r->remove("nope").error().text(), "hub \"nope\" not found");
  for (const auto& h : r->list()) ASSERT_TRUE(r->remove(h.id));
  EXPECT_NE(read_file(file()).value_or("").find("\"hubs\": null"), std::string::npos);
  EXPECT_EQ(open()->count(), 0u);  // an emptied list is not re-seeded
}

// A hub's address may carry a password: the id, the default name and the error of a second add are
// made from the address with it masked, whoever adds the hub; the address itself keeps it.
// A hub added or removed after the owner edited the file by hand changes only that hub: a hub the
// owner removed there (its password in its address) does not come back.
TEST_F(HubRegistryTest, AChangeGoesOverTheFileAsItIsNow) {
  auto r = open();
  ASSERT_TRUE(r->add(SkillHub{.url = "https://u:pw-QQ@git.example/a/b"}));
  const std::string added = r->list().back().id;
  ASSERT_TRUE(write_file(file(), R"({"hubs": [{"id": "by-hand", "name": "H", "url": "owner/repo", "type": "github"}]})"));
  ASSERT_TRUE(r->add(SkillHub{.url = "other/repo"}));
  std::vector<std::string> ids;
  for (const SkillHub& h : r->list()) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"by-hand", "other-repo"}));
  const std::string text = read_file(file()).value_or("");
  EXPECT_EQ(text.find("QQ"), std::string::npos) << text;
  EXPECT_EQ(text.find(added), std::string::npos) << text;
  ASSERT_TRUE(write_file(file(), R"({"hubs": [{"id": "other-repo", "name": "O", "url": "other/repo"}, {"id": "x", "url": "x/y"}]})"));
  ASSERT_TRUE(r->remove("x"));
  ASSERT_EQ(r->count(), 1u);
  EXPECT_EQ(r->list()[0].name, "O");
}

TEST_F(HubRegistryTest, AHubsPasswordStaysOutOfItsIdNameAndErrors) {
  auto r = open();
  const std::string url = "https://u:hubpw-77@hub.example/team/skills";
  ASSERT_TRUE(r->add({.url = url}));
  const SkillHub added = r->list().back();
  EXPECT_EQ(added.url, url);
  EXPECT_EQ(added.id, "https:--u:****@hub.example-team-skills");
  EXPECT_EQ(added.name, "https://u:****@hub.example/team/skills");
  const Status again = r->add({.name = "Again", .url = url});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "hub with URL \"https://u:****@hub.example/team/skills\" already exists (id=" +
                                      added.id + ")");
  // The name the adder gives is kept as given.
  ASSERT_TRUE(r->add({.name = "Team", .url = "https://u:hubpw-77@hub.example/other"}));
  EXPECT_EQ(r->list().back().name, "Team");
  EXPECT_EQ(r->list().back().id, "https:--u:****@hub.example-other");
}

TEST_F(HubRegistryTest, AnOutsideHubSeededWithoutAnAddressTakesItOnceSet) {
  const Env env = zuvo::testing::test_env(clock_, log_.logger());
  {
    HubRegistry unset(dir_.path(), "", env);
    ASSERT_TRUE(unset.load());
    ASSERT_EQ(unset.get("tovalux")->url, "");
    ASSERT_TRUE(unset.add({.url = "a/b"}));
  }
  {
    HubRegistry still_unset(dir_.path(), "", env);
    ASSERT_TRUE(still_unset.load());
    EXPECT_EQ(still_unset.get("tovalux")->url, "");
  }
  auto r = open();
  EXPECT_EQ(r->get("tovalux")->url, "https://hub.test");
  EXPECT_EQ(r->get("a-b")->url, "a/b");  // other hubs as they were
  EXPECT_EQ(r->count(), 5u);
  EXPECT_NE(read_file(file()).value_or("").find("https://hub.test"), std::string::npos);  // written back
}

// The list may hold hub addresses with passwords: the file is the owner's only, when it is made,
// when a wider one is found at start (before anything is written) and at every later write.
TEST_F(HubRegistryTest, TheFileIsTheOwnersOnlyAlsoWhenFoundWider) {
  open();
  EXPECT_EQ(zuvo::testing::permission_bits(file()), 0600u);

  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  Status loaded;
  auto r = open(&loaded);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(zuvo::testing::permission_bits(file()), 0600u) << "narrowed at start";
  EXPECT_TRUE(log_.has({"skill hub registry was readable by others; mode set to 0600"}));

  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  ASSERT_TRUE(r->add({.url = "https://u:hub-pass-77@hub.example/x", .type = "tovalux"}));
  EXPECT_EQ(zuvo::testing::permission_bits(file()), 0600u) << "and at every write";
}

TEST_F(HubRegistryTest, AnUnreadableFileIsSetAsideAndNeverOverwritten) {
  std::ofstream(file()) << "{\"hubs\": [{\"id\": 3}]}";
  Status loaded;
  auto r = open(&loaded);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().text().starts_with("parse hub registry: ")) << loaded.error().text();
  EXPECT_EQ(r->count(), 0u);
  ASSERT_TRUE(r->add(SkillHub{.url = "a/b"}));
  EXPECT_EQ(open()->count(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    aside += e.path().filename().string().starts_with("skill_hubs.json.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(aside, 1);
}

TEST(HubAddressTest, NormalisesAndDerivesIds) {
  struct Case {
    std::string in, normalized, id;
  } cases[] = {
      {" https://github.com/Owner/Repo.git/ ", "Owner/Repo", "owner-repo"},
      {"http://github.com/a/b", "a/b", "a-b"},
      {"github.com/a/b/tree/main", "a/b/tree/main", "a-b-tree-main"},
      {"https://hub.test/api", "https://hub.test/api", "https:--hub.test-api"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_repo_url(c.in), c.normalized) << c.in;
    EXPECT_EQ(derive_hub_id(c.normalized), c.id) << c.in;
  }
}

class HubRegistryUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  HubRegistryUnderTest(const fs::path& folder, const Env& env) : hubs_(folder, "https://hub.test", env) {
    (void)hubs_.load();
  }
  std::string change() override {
    const std::string name = "hub-" + std::to_string(++n_);
    (void)hubs_.add(SkillHub{.url = "owner/" + name});
    return name;
  }
  void flush() override { (void)hubs_.save(); }
  bool holds(const std::string& marker) const override { return hubs_.get("owner-" + marker).has_value(); }

 private:
  HubRegistry hubs_;
  int n_ = 0;
};

zuvo::testing::StoreContractSpec hub_registry_contract() {
  return {.file_name = std::string(kHubFile),
          .unparsable_text = "{\"hubs\": [{\"id\": 3}]}",
          .unparsable_log = "skill hub registry is unreadable",
          .write_failed_log = "failed to write skill hub registry",
          .rename_failed_log = "failed to rename skill hub registry",
          .open = [](const fs::path& folder, const Env& env) {
            return std::make_unique<HubRegistryUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(HubRegistry, hub_registry_contract)

}  // namespace
}  // namespace zuvo::skills
