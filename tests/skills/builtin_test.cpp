#include "skills/builtin.h"

#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "skills_fixture.h"

namespace zuvo::skills {
namespace {

using BuiltinSkillsTest = SkillsTest;

TEST_F(BuiltinSkillsTest, TableHoldsTheEighteenSkillsInOrder) {
  const auto& table = builtin_skills();
  ASSERT_EQ(table.size(), 18u);
  const std::vector<std::string_view> ids = {
      "builtin-web-research",     "builtin-code-review",          "builtin-project-summarizer",
      "builtin-meeting-notes",    "builtin-daily-digest",         "builtin-git-changelog",
      "builtin-api-documentation", "builtin-experience-review",   "builtin-company-news",
      "builtin-using-skills",     "builtin-brainstorming",        "builtin-writing-plans",
      "builtin-tdd",              "builtin-systematic-debugging", "builtin-code-review-workflow",
      "builtin-pricing-update",   "builtin-llm-manager",          "builtin-turix-cua",
  };
  const std::set<std::string_view> categories = {"workflow", "development", "research", "productivity",
                                                 "tool",     "knowledge",   "meta-learning"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const BuiltinSkill& b = table[i];
    SCOPED_TRACE(b.id);
    EXPECT_EQ(b.id, ids[i]);
    EXPECT_TRUE(categories.contains(b.category));
    EXPECT_FALSE(b.name.empty());
    EXPECT_FALSE(b.description.empty());
    EXPECT_FALSE(b.tags.empty());
    // The first nine are task recipes without trigger or usage; the rest have a trigger.
    EXPECT_EQ(b.trigger.empty(), i < 9);
    EXPECT_EQ(b.usage.empty(), i < 9 || b.id == "builtin-turix-cua");
    EXPECT_EQ(b.min_tier, b.id == "builtin-company-news" ? 1 : 0);
    // Markdown opening with a top-level heading, then second-level sections.
    EXPECT_TRUE(b.content.starts_with("# ")) << b.content.substr(0, 40);
    EXPECT_NE(b.content.find("\n## "), std::string_view::npos);
    // Only the two tool texts about the router exceed what a pre-matched copy gives in full.
    const bool long_text = b.id == "builtin-pricing-update" || b.id == "builtin-llm-manager";
    EXPECT_EQ(b.content.size() > kSkillFullContentLimit, long_text) << b.content.size();
  }
  EXPECT_NE(table[7].content.find("经验记录.md"), std::string_view::npos);
  EXPECT_NE(table[15].content.find("POST /api/router/catalog/update"), std::string_view::npos);
  EXPECT_EQ(table[17].description, "Desktop automation via TuriX-CUA — control mouse, keyboard, and GUI apps through visual AI");
  EXPECT_EQ(table[17].tags.size(), 10u);
}

TEST_F(BuiltinSkillsTest, EmptyFolderGetsAllEighteenAndASecondStartWritesNone) {
  {
    auto reg = open();
    EXPECT_EQ(BuiltinLoader(*reg, log_).load_builtins(), 18);
    EXPECT_EQ(reg->count(), 18u);
  }
  EXPECT_EQ(files().size(), 18u);
  EXPECT_EQ(logged("loaded builtin skill"), 18u);
  EXPECT_EQ(logged("msg=\"builtin skills loaded\" loaded=18 total=18"), 1u);

  auto reg = open();
  auto stored = reg->get("builtin-tdd");
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->enabled);
  EXPECT_TRUE(stored->builtin);
  EXPECT_EQ(stored->source, "");
  EXPECT_EQ(stored->category, "development");
  EXPECT_EQ(stored->trigger, "Any code writing task: new features, bug fixes, refactoring");
  EXPECT_EQ(stored->tags, (std::vector<std::string>{"tdd", "test", "testing", "red-green-refactor", "superpowers"}));
  EXPECT_EQ(stored->created_at, clock_.now());

  const auto before = std::filesystem::last_write_time(skill_file("builtin-tdd"));
  lines_.clear();
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(BuiltinLoader(*reg, log_).load_builtins(), 0);
  EXPECT_EQ(logged("builtin skill already exists, skipping"), 18u);
  EXPECT_EQ(logged("loaded=0 total=18"), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(skill_file("builtin-tdd")), before);
  EXPECT_EQ(reg->get("builtin-tdd")->updated_at, stored->updated_at);
}

TEST_F(BuiltinSkillsTest, OwnerChangesSurviveAndDeletedSkillsComeBack) {
  {
    auto reg = open();
    BuiltinLoader(*reg, log_).load_builtins();
    ASSERT_TRUE(reg->set_enabled("builtin-brainstorming", false));
    ASSERT_TRUE(reg->remove("builtin-daily-digest"));
    Skill edited = *reg->get("builtin-web-research");
    edited.category = "";
    ASSERT_TRUE(reg->add(edited));
  }
  auto reg = open();
  EXPECT_EQ(BuiltinLoader(*reg, log_).load_builtins(), 1);
  EXPECT_FALSE(reg->get("builtin-brainstorming")->enabled);
  EXPECT_EQ(reg->get("builtin-web-research")->category, "");
  auto back = reg->get("builtin-daily-digest");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->enabled);
  EXPECT_EQ(back->category, "productivity");
}

TEST_F(BuiltinSkillsTest, ASkillThatCannotBeWrittenIsLoggedAndLoadingGoesOn) {
  auto reg = open();
  // A folder standing where one skill's file goes makes that one write fail.
  ASSERT_TRUE(make_dirs(skill_file("builtin-git-changelog")));
  ASSERT_TRUE(write_file(skill_file("builtin-git-changelog") / "keep", "x"));
  EXPECT_EQ(BuiltinLoader(*reg, log_).load_builtins(), 17);
  EXPECT_EQ(logged("failed to load builtin skill"), 1u);
  EXPECT_EQ(logged("id=builtin-git-changelog error="), 1u);
  EXPECT_EQ(reg->count(), 18u);  // the map keeps the record even though its file failed
}

}  // namespace
}  // namespace zuvo::skills
