#include "skills/matching.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "skills/builtin.h"
#include "skills_fixture.h"

namespace zuvo::skills {
namespace {

class SkillMatchingTest : public SkillsTest {
 protected:
  std::unique_ptr<Registry> with_builtins() {
    auto reg = open();
    BuiltinLoader(*reg, discard_logger()).load_builtins();
    return reg;
  }
  static int score_of(const Registry& reg, std::string_view id, std::string_view message) {
    const std::string expanded = expand_with_synonyms(to_lower(message));
    return score_skill(*reg.get(id), expanded, fields(expanded));
  }
  static std::vector<std::string> ids_of(const std::vector<SkillPtr>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->id);
    return out;
  }
};

TEST_F(SkillMatchingTest, ExpansionAppendsKeywordsOfEveryRowFound) {
  struct Case {
    std::string text, expanded;
  };
  const Case cases[] = {
      {"请帮我代码审查", "请帮我代码审查 code review quality review code-review"},
      {"review my code", "review my code"},  // no Chinese term: unchanged
      {"看看a股", "看看a股 a股 stock 选股"},
      {"中东局势", "中东局势 中东 middle east 地缘政治"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_with_synonyms(c.text), c.expanded) << c.text;
}

TEST_F(SkillMatchingTest, WorkedExampleScoresAndPicksCodeReview) {
  auto reg = with_builtins();
  const std::string message = "请帮我代码审查";
  EXPECT_EQ(score_of(*reg, "builtin-code-review", message), 35);
  EXPECT_EQ(score_of(*reg, "builtin-code-review-workflow", message), 31);
  EXPECT_EQ(ids_of(reg->match_skills(message, 1)), (std::vector<std::string>{"builtin-code-review"}));
  EXPECT_EQ(ids_of(reg->match_skills(message, 2)),
            (std::vector<std::string>{"builtin-code-review", "builtin-code-review-workflow"}));
}

TEST_F(SkillMatchingTest, ScoreParts) {
  Skill s;
  s.id = "x";
  s.enabled = true;
  struct Case {
    std::string what, name, trigger, tags, description, message;
    int score;
  };
  const Case cases[] = {
      // Trigger words of 3 bytes or more not on the stop list: +3 each, repeats counted.
      {"trigger words", "Zz", "When the user asks for stock advice", "", "", "any stock advice?", 6},
      {"repeated trigger word", "Zz", "stock stock", "", "", "stock", 6},
      {"short and stop words", "Zz", "to be or the and for when from user any new all every", "", "",
       "to be or the and for when from user any new all every", 0},
      {"colon stays part of a word", "Zz", "task: review", "", "", "my task review", 3},
      {"colon found", "Zz", "task: review", "", "", "task: review", 6},
      {"chinese trigger word", "Zz", "选股 时", "", "", "帮我选股", 3},
      // Tags: +5 each found in the expanded text; an empty tag always counts.
      {"tags", "Zz", "", "api|docs|swagger", "", "api docs please", 10},
      {"empty tag", "Zz", "", "|zzz", "", "hello", 5},
      // Name: +4 per message word over 3 bytes found in it; short words never count.
      {"name words", "Stock Picker", "", "", "", "stock picker pick", 12},
      {"short word against name", "Stock Picker", "", "", "", "sto pic", 0},
      // Description: +2 per message word over 3 bytes; repeats counted.
      {"description words", "Zz", "", "", "Tracks markets daily", "markets markets daily", 6},
      {"chinese via synonym to name and tag", "Stock Picker", "", "stock", "", "股票", 5 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Skill t = s;
    t.name = c.name;
    t.trigger = c.trigger;
    t.tags = c.tags.empty() ? std::vector<std::string>{} : split(c.tags, "|");
    t.description = c.description;
    const std::string expanded = expand_with_synonyms(to_lower(c.message));
    EXPECT_EQ(score_skill(t, expanded, fields(expanded)), c.score);
  }
}

TEST_F(SkillMatchingTest, DisabledSkillsScoreAThirdButAtLeastOne) {
  auto reg = with_builtins();
  ASSERT_TRUE(reg->set_enabled("builtin-code-review", false));
  EXPECT_EQ(score_of(*reg, "builtin-code-review", "请帮我代码审查"), 11);  // 35 / 3
  EXPECT_EQ(ids_of(reg->match_skills("请帮我代码审查", 1)), (std::vector<std::string>{"builtin-code-review-workflow"}));

  Skill tiny;
  tiny.id = "tiny";
  tiny.name = "zz";
  tiny.description = "word";
  tiny.enabled = false;
  EXPECT_EQ(score_skill(tiny, "word", {"word"}), 1);  // 2 / 3 rounds to 0, lifted to 1
  tiny.enabled = true;
  EXPECT_EQ(score_skill(tiny, "word", {"word"}), 2);
  tiny.enabled = false;
  EXPECT_EQ(score_skill(tiny, "none", {"none"}), 0);
}

TEST_F(SkillMatchingTest, UsingSkillsIsNeverMatched) {
  auto reg = with_builtins();
  // Every word of its trigger, tags and name.
  const std::string message = "every new task request from the user using skills meta invocation workflow superpowers";
  EXPECT_GT(score_of(*reg, "builtin-using-skills", message), 0);
  for (const auto& s : reg->match_skills(message, 100)) EXPECT_NE(s->id, "builtin-using-skills");
}

TEST_F(SkillMatchingTest, ChineseQueryReachesEnglishSkillsThroughSynonyms) {
  auto reg = with_builtins();
  const struct {
    std::string message, best;
  } cases[] = {
      {"帮我调试这个崩溃", "builtin-systematic-debugging"},
      {"整理一下会议纪要", "builtin-meeting-notes"},
      {"生成更新日志", "builtin-git-changelog"},
      {"查看路由和配额", "builtin-llm-manager"},
  };
  for (const auto& c : cases) {
    auto got = reg->match_skills(c.message, 1);
    ASSERT_EQ(got.size(), 1u) << c.message;
    EXPECT_EQ(got[0]->id, c.best) << c.message;
  }
}

TEST_F(SkillMatchingTest, LimitsAndEmptyResults) {
  auto reg = open();
  for (const char* id : {"w", "x", "y", "z"}) {
    Skill s = make(id, "Alpha");
    s.tags = {std::string("tag") + id};
    ASSERT_TRUE(reg->add(s));
  }
  ASSERT_TRUE(reg->add(make("e", "Other")));
  EXPECT_TRUE(reg->match_skills("nothing here", 5).empty());
  EXPECT_EQ(reg->match_skills("alpha", 0).size(), 3u);
  EXPECT_EQ(reg->match_skills("alpha", -2).size(), 3u);
  EXPECT_EQ(reg->match_skills("alpha", 10).size(), 4u);
  // Best first: the tag adds 5 to the name's 4.
  EXPECT_EQ(ids_of(reg->match_skills("alpha tagy", 1)), (std::vector<std::string>{"y"}));
}

TEST_F(SkillMatchingTest, ShortEnglishWordsCountOnlyAsTriggerWordsOrTags) {
  Skill s;
  s.id = "t";
  s.name = "tdd api helper";
  s.description = "tdd and api";
  s.enabled = true;
  const std::string expanded = expand_with_synonyms("tdd api");
  EXPECT_EQ(expanded, "tdd api");
  EXPECT_EQ(score_skill(s, expanded, fields(expanded)), 0);
  s.tags = {"tdd"};
  s.trigger = "api";
  EXPECT_EQ(score_skill(s, expanded, fields(expanded)), 5 + 3);
}

TEST_F(SkillMatchingTest, UpperCaseQueryIsLowered) {
  auto reg = with_builtins();
  auto got = reg->match_skills("Please write a GIT CHANGELOG", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->id, "builtin-git-changelog");
  const std::string upper = expand_with_synonyms(to_lower("A股行情"));
  EXPECT_EQ(upper, "a股行情 a股 stock 选股");
}

}  // namespace
}  // namespace zuvo::skills
