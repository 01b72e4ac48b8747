/*
 * Checks how a learning answer turns into a growth record, first through the parsing and scoring
 * functions alone and then through whole learning runs on the fake agent. The table tests feed
 * text straight to `parse_learning_report` and `skill_growth_scores`. The fixture tests script the
 * pipeline's answer, call the job directly, and read the outcome from the console deliveries, the
 * log and a shared growth tracker. Time moves only when a test advances the fake clock, which is
 * what makes the interval between runs testable.
 */
#include "agent/jobs/autonomous_learning.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/jobs/background_fixture.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using core::DimensionScore;

TEST(LearningReport, TitleAndSummary) {
  struct Case {
    std::string name;
    std::string answer;
    std::string title;
    std::string summary;
  };
  // Ten characters over the title limit: without a report heading the answer itself becomes the
  // title, cut to 60 characters plus "...".
  const std::string long_plain(70, 'z');
  // The summary joins non-blank lines with single spaces and stops after five. In the second case
  // the assessment heading comes first and is kept as line one, so l5 is the fifth line and l6 is
  // dropped. With an empty topic the title falls back to the whole answer, while the summary still
  // starts below the heading.
  const Case cases[] = {
      {"report", "intro\n📚 Learning Report:   Rust async runtimes  \nTokio drives futures.\n\n  It has a scheduler.\n"
                 "Growth Self-Assessment (score 0-10 for each):\n- knowledge: 7 learned a lot",
       "Rust async runtimes", "Tokio drives futures. It has a scheduler."},
      {"heading right after report",
       "📚 Learning Report: Git\nGrowth self-assessment:\n- coding: 5 ok\nl3\nl4\nl5\nl6",
       "Git", "Growth self-assessment: - coding: 5 ok l3 l4 l5"},
      {"no heading", "Learning Report: Vim\na\nb", "Vim", "a b"},
      {"empty topic", "Learning Report:\nsummary line", "Learning Report:\nsummary line", "summary line"},
      {"no report, long", long_plain, std::string(60, 'z') + "...", ""},
      {"no report, short", "short answer", "short answer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::GrowthRecord r = parse_learning_report(c.answer);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.summary, c.summary);
  }
}

TEST(LearningReport, ScoreLines) {
  struct Case {
    std::string line;
    std::vector<DimensionScore> scores;  // empty: the default
  };
  // Expected whenever no line yields a valid score, so a record never ends up without scores in
  // these cases.
  const std::vector<DimensionScore> fallback = {{"knowledge", 3, "auto-scored: learning completed"}};
  // Scores are clamped to 0..10, so 12 becomes 10 and -3 becomes 0. A bracketed number or an
  // unknown dimension does not count as a score, and a repeated dimension keeps both entries in
  // order.
  const Case cases[] = {
      {"- Knowledge: 12 read three papers", {{"knowledge", 10, "read three papers"}}},
      {"* tool: -3", {{"tool", 0, ""}}},
      {"- memory: [7] remembered", fallback},
      {"coding:4   wrote   tests ", {{"coding", 4, "wrote   tests"}}},
      {"- creativity: 6 a\n- creativity: 8 b", {{"creativity", 6, "a"}, {"creativity", 8, "b"}}},
      {"- humour: 9 jokes", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_learning_report(c.line).scores, c.scores);
  }
}

TEST(SkillGrowth, ScoresByExactCategory) {
  struct Case {
    std::string category;
    std::vector<DimensionScore> scores;
  };
  // Matching is case-sensitive: "Tool" misses the "tool" entry and gets the same default as
  // "knowledge".
  const Case cases[] = {
      {"tool", {{"tool", 6, "learned new tool"}, {"knowledge", 3, "tool documentation"}}},
      {"coding", {{"coding", 5, "coding skill acquired"}, {"reasoning", 3, "code logic"}}},
      {"project", {{"knowledge", 5, "project analysis"}, {"reasoning", 3, "understanding architecture"}}},
      {"workflow", {{"reasoning", 4, "workflow design"}, {"creativity", 3, "process optimization"}}},
      {"Tool", {{"knowledge", 5, "new knowledge"}}},
      {"knowledge", {{"knowledge", 5, "new knowledge"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(skill_growth_scores(c.category), c.scores);
  }
}

class LearningTest : public BackgroundTest {
 protected:
  // Both values must be in place before the first `agent()` call, because the fixture builds the
  // agent once from these settings and components.
  LearningTest() {
    settings.llm_model = "qwen-max";
    components.growth = growth;
  }
  void learn() { autonomous_learning(agent(), Context::background()); }

  std::shared_ptr<core::GrowthTracker> growth = std::make_shared<core::GrowthTracker>(
      zuvo::testing::test_env(clock, log.logger()));
};

TEST_F(LearningTest, AtMostOneRunInThirtyMinutesEvenWhenItFails) {
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return fail("llm complete (round 0): offline");
  });
  learn();
  ASSERT_EQ(pipeline.calls(), 1);
  EXPECT_TRUE(log.has({"autonomous learning failed", "offline"}));
  const Message m = pipeline.seen().front();
  EXPECT_TRUE(m.id.starts_with("learn-"));
  EXPECT_EQ(m.chat_id, "system-learning");
  EXPECT_EQ(m.source, "system");
  EXPECT_EQ(m.user_name, "System");
  EXPECT_NE(m.text.find("- At the end, write a learning report in this EXACT format:\n"), std::string::npos);
  EXPECT_NE(m.text.find("📚 Learning Report: [topic]\n[2-3 sentence summary of what you learned]\n\nGrowth "),
            std::string::npos);

  // The failed first run still starts the interval. Attempts at 10 and 20 minutes are held back,
  // and the one at 31 minutes goes through.
  clock.advance(std::chrono::minutes(10));
  learn();
  clock.advance(std::chrono::minutes(10));
  learn();
  EXPECT_EQ(pipeline.calls(), 1);
  clock.advance(std::chrono::minutes(11));
  learn();
  EXPECT_EQ(pipeline.calls(), 2);
  EXPECT_TRUE(growth->records().empty());  // failed runs leave no record
}

// A stored time that cannot be parsed must not block learning for good.
TEST_F(LearningTest, UnreadableStampLetsTheRunStart) {
  (void)memory->set_kv(Context::background(), "last_learning_time", "yesterday-ish");
  learn();
  EXPECT_EQ(pipeline.calls(), 1);
}

TEST_F(LearningTest, ReportBecomesNoticeAndGrowthRecord) {
  // The 300 dots push the report past the 200-byte cut of the notice; they match no score line, so
  // two scores remain.
  const std::string report = "📚 Learning Report: SQLite FTS5\nbm25 ranks hits.\nGrowth Self-Assessment:\n"
                             "- knowledge: 8 ranking\n- tool: 5 sqlite3 shell\n" + std::string(300, '.');
  pipeline.set([&](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    EXPECT_FALSE(on_event);
    return Response{.text = report, .metadata = {}};
  });
  learn();
  const auto notices = console_events("scheduled_result");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].chat_id, "system-learning");
  EXPECT_EQ(notices[0].content, "💡 自主学习完成:\n" + report.substr(0, 200) + "...");
  EXPECT_TRUE(chat->deliveries().empty());

  const auto records = growth->records();
  ASSERT_EQ(records.size(), 1u);
  const core::GrowthRecord& r = records[0];
  EXPECT_TRUE(r.id.starts_with("growth-"));
  EXPECT_EQ(r.type, "self_learning");
  EXPECT_EQ(r.source, "autonomous_learning");
  EXPECT_EQ(r.title, "SQLite FTS5");
  EXPECT_EQ(r.summary, "bm25 ranks hits.");
  EXPECT_EQ(r.scores, (std::vector<DimensionScore>{{"knowledge", 8, "ranking"}, {"tool", 5, "sqlite3 shell"}}));
  // The mean of the two scores: (8 + 5) / 2 = 6.5.
  EXPECT_DOUBLE_EQ(r.overall_score, 6.5);
  EXPECT_EQ(r.model_used, "qwen-max");
  EXPECT_TRUE(log.has({"growth record created", "SQLite FTS5", "scores=2", "overall=6.5"}));
}

TEST_F(LearningTest, SkillRecordWithRouterModel) {
  auto router = std::make_shared<FakeRouter>();
  // The router's active model takes precedence over the "qwen-max" from the settings, as the
  // recorded model shows.
  router->active.model = "deepseek-chat";
  components.router = router;
  record_skill_growth(agent(), "skill-1", "Docker basics", "Tool", "model");
  const auto records = growth->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, "skill_learned");
  EXPECT_EQ(records[0].title, "学习技能: Docker basics");
  EXPECT_EQ(records[0].summary, "获得新技能 [Tool] Docker basics (来源: model)");
  EXPECT_EQ(records[0].skill_category, "Tool");
  EXPECT_EQ(records[0].scores, (std::vector<DimensionScore>{{"knowledge", 5, "new knowledge"}}));
  EXPECT_EQ(records[0].model_used, "deepseek-chat");
}

}  // namespace
}  // namespace zuvo::agent::testing
