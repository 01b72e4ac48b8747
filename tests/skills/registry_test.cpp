#include "skills/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "skills_fixture.h"
#include "support/file_permissions.h"

namespace zuvo::skills {
namespace {

using SkillRegistryTest = SkillsTest;

std::vector<std::string> ids_of(const std::vector<SkillPtr>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SkillRegistryTest, FileFormKeepsKeyOrderTwoSpacesAndNoTrailingLineBreak) {
  auto reg = open();
  Skill s = make("alpha", "Alpha");
  s.description = "A <b> & c";
  s.content = "# Alpha\n";
  ASSERT_TRUE(reg->add(s));

  auto text = read_file(skill_file("alpha"));
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_TRUE(text->starts_with("{\n  \"id\": \"alpha\",\n  \"name\": \"Alpha\",\n"));
  EXPECT_NE(text->find("\"A \\u003cb\\u003e \\u0026 c\""), std::string::npos);
  EXPECT_NE(text->find("\"tags\": null"), std::string::npos);  // a list never filled
  auto j = json_parse(*text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "source", "tags", "content",
                                            "usage", "trigger", "enabled", "builtin", "created_at", "updated_at"}));
  EXPECT_EQ((*j)["created_at"], format_rfc3339_nano(clock_.now()));

  struct stat st{};
  ASSERT_EQ(::stat(skill_file("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(skill_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SkillRegistryTest, SkillsSurviveARestartFieldByField) {
  Skill s = make("full", "Full");
  s.description = "desc";
  s.category = "research";
  s.source = "github:o/r";
  s.tags = {"a", "b"};
  s.content = "# Full\n\n## Use\n中文";
  s.usage = "ask";
  s.trigger = "when asked";
  s.builtin = true;
  s.created_at = clock_.now() - std::chrono::hours(5) + std::chrono::nanoseconds(120);
  {
    auto reg = open();
    ASSERT_TRUE(reg->add(s));
  }
  auto reg = open();
  auto got = reg->get("full");
  ASSERT_NE(got, nullptr);
  s.updated_at = clock_.now();
  EXPECT_EQ(*got, s);
}

TEST_F(SkillRegistryTest, LoadRules) {
  put_file("a.json", R"({"ID":"shared","NAME":"from a","Extra":1})");  // keys in any case, others ignored
  put_file("b.json", R"({"id":"shared","name":"from b"})");              // later file name wins
  put_file("x.JSON", R"({"id":"upper","name":"u"})");                    // extension is case-sensitive
  put_file("c.json", R"({"name":"no id"})");
  put_file("d.json", R"({"id":"../escape","name":"bad id"})");
  put_file("e.json", R"({"id":"named-in-file","name":"e"})");             // the id inside counts, not the file name
  put_file("f.json", "");                                                // blank: passed over
  ASSERT_TRUE(make_dirs(skill_dir() / "y.json"));
  ASSERT_TRUE(write_file(skill_dir() / "y.json" / "z.json", R"({"id":"nested","name":"n"})"));

  auto reg = open();
  EXPECT_EQ(ids_of(reg->skills()), (std::vector<std::string>{"named-in-file", "shared"}));
  EXPECT_EQ(reg->get("shared")->name, "from b");
  EXPECT_EQ(reg->count(), 2u);
}

TEST_F(SkillRegistryTest, UnparsableFileIsSetAsideAndNeverOverwritten) {
  const std::vector<std::string> bad = {
      "{not json",
      R"({"id":"dup","name":7})",               // wrong type
      R"({"id":"dup","created_at":"yesterday"})",  // not a time
      R"(["dup"])",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(skill_dir());
    put_file("dup.json", text);
    auto reg = open();
    EXPECT_EQ(reg->count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(skill_file("dup")));
    auto listing = files();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_TRUE(listing[0].starts_with("dup.json.corrupt-")) << listing[0];
    auto kept = read_file(skill_dir() / listing[0]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, text);
    ASSERT_TRUE(reg->add(make("dup")));  // the name is free again
  }
}

TEST_F(SkillRegistryTest, UnparsableFileThatCannotBeMovedIsNeverOverwritten) {
  put_file("dup.json", "{broken");
  std::unique_ptr<Registry> reg;
  {
    zuvo::testing::FilePermissionsEnforced enforced;  // root too cannot rename in a read-only folder
    ASSERT_TRUE(enforced.active());
    std::filesystem::permissions(skill_dir(), std::filesystem::perms(0555));
    reg = open();
    std::filesystem::permissions(skill_dir(), std::filesystem::perms(0755));
  }
  EXPECT_EQ(logged("could not be set aside"), 1u);

  auto st = reg->add(make("dup"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("could not be set aside"), std::string::npos);
  EXPECT_EQ(*read_file(skill_file("dup")), "{broken");
  EXPECT_TRUE(reg->add(make("other")));
}

TEST_F(SkillRegistryTest, MissingFolderIsCreatedAndUnusableFolderGivesAnEmptyRegistry) {
  EXPECT_EQ(open()->count(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(skill_dir()));

  std::filesystem::remove_all(skill_dir());
  ASSERT_TRUE(write_file(skill_dir(), "a file where the folder should be"));
  auto reg = open();
  EXPECT_EQ(reg->count(), 0u);
  EXPECT_FALSE(reg->add(make("a")));  // the write fails ...
  EXPECT_NE(reg->get("a"), nullptr);  // ... but the map keeps the skill
}

TEST_F(SkillRegistryTest, AddRefusesMissingFieldsAndUnsafeIds) {
  auto reg = open();
  struct Case {
    std::string id, name, error;
  };
  const Case cases[] = {
      {"", "n", "skill ID is required"},
      {"x", "", "skill name is required"},
      {"a/b", "n", "invalid skill ID \"a/b\""},
      {"..", "n", "invalid skill ID \"..\""},
      {".", "n", "invalid skill ID \".\""},
      {"a\\b", "n", "invalid skill ID"},
      {"c:d", "n", "invalid skill ID"},
      {std::string("nul\0x", 5), "n", "invalid skill ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = reg->add(make(c.id, c.name));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    EXPECT_EQ(reg->get(c.id), nullptr);
  }
  EXPECT_EQ(reg->count(), 0u);
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "skills"));
}

TEST_F(SkillRegistryTest, AddStampsTimesAndReplaces) {
  auto reg = open();
  const Time t0 = clock_.now();
  ASSERT_TRUE(reg->add(make("a", "First")));
  auto first = reg->get("a");
  EXPECT_EQ(first->created_at, t0);
  EXPECT_EQ(first->updated_at, t0);

  clock_.advance(std::chrono::minutes(1));
  ASSERT_TRUE(reg->add(make("a", "Second")));  // a record with no creation time: now
  EXPECT_EQ(reg->get("a")->created_at, t0 + std::chrono::minutes(1));
  EXPECT_EQ(reg->get("a")->name, "Second");

  Skill kept = make("a", "Third");
  kept.created_at = t0 - std::chrono::hours(1);
  clock_.advance(std::chrono::minutes(1));
  ASSERT_TRUE(reg->add(kept));
  EXPECT_EQ(reg->get("a")->created_at, t0 - std::chrono::hours(1));
  EXPECT_EQ(reg->get("a")->updated_at, t0 + std::chrono::minutes(2));
  EXPECT_EQ(reg->count(), 1u);

  EXPECT_EQ(first->name, "First");  // a snapshot handed out earlier never changes
}

TEST_F(SkillRegistryTest, SetEnabledWritesANewSnapshot) {
  auto reg = open();
  ASSERT_TRUE(reg->add(make("a")));
  auto before = reg->get("a");
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(reg->set_enabled("a", false));
  EXPECT_TRUE(before->enabled);
  EXPECT_FALSE(reg->get("a")->enabled);
  EXPECT_EQ(reg->get("a")->updated_at, clock_.now());
  EXPECT_EQ(reg->get("a")->created_at, before->created_at);
  EXPECT_FALSE(open()->get("a")->enabled);  // written through

  auto st = reg->set_enabled("nope", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "skill not found: nope");
}

TEST_F(SkillRegistryTest, Remove) {
  auto reg = open();
  ASSERT_TRUE(reg->add(make("a")));
  ASSERT_TRUE(reg->add(make("b")));
  ASSERT_TRUE(reg->remove("a"));
  EXPECT_EQ(reg->get("a"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(skill_file("a")));

  auto missing = reg->remove("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "skill not found: a");

  // The file is already gone: the skill still leaves the map, and the deletion error is the result.
  std::filesystem::remove(skill_file("b"));
  auto gone = reg->remove("b");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Errc::kNotFound));
  EXPECT_NE(gone.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(reg->count(), 0u);
}

TEST_F(SkillRegistryTest, SearchListsAndCategories) {
  auto reg = open();
  Skill review = make("review", "Reviewer");
  review.tags = {"code-review"};
  review.category = "development";
  Skill news = make("news", "News Watch", false);
  news.description = "Follows the PRESS";
  news.category = "research";
  Skill plain = make("plain", "Plain");
  ASSERT_TRUE(reg->add(review));
  ASSERT_TRUE(reg->add(news));
  ASSERT_TRUE(reg->add(plain));

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", {"news", "plain", "review"}},
      {"CODE", {"review"}},          // a tag, compared in lower case
      {"press", {"news"}},           // the description
      {"DEVELOP", {"review"}},       // the category
      {"watch", {"news"}},           // the name
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(reg->search(c.query)), c.ids) << c.query;

  EXPECT_EQ(ids_of(reg->enabled_skills()), (std::vector<std::string>{"plain", "review"}));
  auto cats = reg->categories();
  std::sort(cats.begin(), cats.end());
  EXPECT_EQ(cats, (std::vector<std::string>{"", "development", "research"}));
}

TEST_F(SkillRegistryTest, SummaryBrief) {
  auto reg = open();
  EXPECT_EQ(reg->summary_brief(), "");
  ASSERT_TRUE(reg->add(make("a", "A", false)));
  const std::string tail =
      " enabled. Use `skill_manager` tool (action: \"search\", query: \"...\") to find and load relevant skills on "
      "demand. Do NOT guess skill content — always search first.\n";
  EXPECT_EQ(reg->summary_brief(), "## Skills: 0" + tail);
  ASSERT_TRUE(reg->add(make("b")));
  EXPECT_EQ(reg->summary_brief(), "## Skills: 1" + tail);
}

TEST_F(SkillRegistryTest, SummaryGroupsEnabledSkillsByCategory) {
  auto reg = open();
  EXPECT_EQ(reg->summary(), "");
  Skill wf = make("wf", "Flow");
  wf.category = "workflow";
  wf.description = "Does flows";
  wf.trigger = "on flow";
  Skill ml = make("ml", "Learn");
  ml.category = "meta-learning";
  ml.description = "Learns";
  Skill odd = make("odd", "Odd");
  odd.category = "éclair";
  odd.description = "Other";
  odd.trigger = "never shown";
  Skill none = make("none", "Bare");
  Skill off = make("off", "Off", false);
  off.category = "tool";
  for (const auto& s : {wf, ml, odd, none, off}) ASSERT_TRUE(reg->add(s));

  const std::string out = reg->summary();
  EXPECT_TRUE(out.starts_with("## Skill System (5 skills, 4 enabled)")) << out;
  EXPECT_NE(out.find("### How to Use Skills"), std::string::npos);
  EXPECT_NE(out.find("**Invocation Rule:** Before starting ANY task:"), std::string::npos);
  EXPECT_NE(out.find("\"Using [Skill Name] for this task\""), std::string::npos);
  const auto dir = out.find("### Skill Directory\n");
  ASSERT_NE(dir, std::string::npos);
  const std::string listing = out.substr(dir + std::string("### Skill Directory\n").size());
  EXPECT_EQ(listing,
            "\n**⚙️ Workflow**\n- **Flow** (`wf`): Does flows [Trigger: on flow]\n"
            "\n**🧠 Meta-learning**\n- **Learn** (`ml`): Learns\n"
            "\n**📦 **\n- **Bare** (`none`): \n"
            "\n**📦 Éclair**\n- **Odd** (`odd`): Other\n");
}

TEST_F(SkillRegistryTest, SkillFullContentCutsAfter2000Bytes) {
  auto reg = open();
  const std::string header =
      "\n## Pre-Matched Active Skills\n"
      "The following skills were matched to the user's request. Follow their process directly.\n\n";
  Skill exact = make("exact", "Exact");
  exact.content = std::string(2000, 'a');
  exact.trigger = "always";
  Skill over = make("over", "Over");
  over.content = std::string(2000, 'b') + "c";
  Skill off = make("off", "Off", false);
  off.content = "hidden";
  for (const auto& s : {exact, over, off}) ASSERT_TRUE(reg->add(s));

  EXPECT_EQ(reg->skill_full_content({}), header);
  EXPECT_EQ(reg->skill_full_content({"missing", "off"}), header);
  EXPECT_EQ(reg->skill_full_content({"over", "missing", "exact"}),
            header + "### 🎯 Over (`over`)\n\n" + std::string(2000, 'b') +
                "\n...(content truncated for token efficiency)\n\n---\n\n" +
                "### 🎯 Exact (`exact`)\n**Trigger:** always\n\n" + std::string(2000, 'a') + "\n\n---\n\n");
}

TEST_F(SkillRegistryTest, ReadersRunBesideWriters) {
  auto reg = open();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& s : reg->skills()) EXPECT_FALSE(s->id.empty());
      (void)reg->match_skills("name", 3);
    }
  });
  for (int i = 0; i < 90; ++i) {
    const std::string id = "s" + std::to_string(i % 7);
    EXPECT_TRUE(reg->add(make(id)));
    EXPECT_TRUE(reg->set_enabled(id, i % 2 == 0));
    if (i % 3 == 0) {
      EXPECT_TRUE(reg->remove(id));
    }
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace zuvo::skills
