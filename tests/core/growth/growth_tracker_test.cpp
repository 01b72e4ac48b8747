/*
 * Checks GrowthTracker on what it computes from learning records (streak, trend, averages and the
 * prompt summary) and on what it writes: growth.json and two kinds of Markdown export. The fixture
 * pins the time zone and the clock, because local calendar days decide the streak and appear in
 * file names and texts. Table tests build a new tracker without a path for each row; the others
 * mostly open one on growth.json, and opening a second one there shows what was saved. An adapter
 * also runs the shared store contract.
 */
#include "core/growth/growth_tracker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "support/fake_clock.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/test_env.h"

namespace zuvo::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Runs each test in a fixed zone (UTC+8, no daylight saving) and restores the previous one.
class GrowthTrackerTest : public zuvo::testing::TempDirTest {
 protected:
  // zone_ is already in force here, since members are built before SetUp runs. A record one hour
  // old thus belongs to yesterday.
  void SetUp() override {
    // 00:30 local: midnight is half an hour behind.
    clock_.set(make_local_time(2026, 1, 15, 0, 30, 0));
  }

  std::unique_ptr<GrowthTracker> open(std::size_t max_keep = 500) {
    return GrowthTracker::open(dir_ / "growth.json", zuvo::testing::test_env(clock_, log_), max_keep);
  }
  static GrowthRecord rec(std::string id, Time ts, std::vector<DimensionScore> scores = {}) {
    GrowthRecord r;
    r.id = std::move(id);
    r.timestamp = ts;
    r.type = "self_learning";
    // Uses r.id, because id has been moved from by now.
    r.title = "T " + r.id;
    r.scores = std::move(scores);
    return r;
  }
  bool logged(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // In a POSIX zone text the sign is reversed: "XST-8" means eight hours east of Greenwich, UTC+8.
  zuvo::testing::ScopedTimeZone zone_{"XST-8"};
  FakeClock clock_;
  // Declared before log_, whose callback appends here: members are destroyed in reverse order, so
  // the list outlives the logger.
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view l) { lines_.emplace_back(l); }};
};

// growth.json keeps the contract of every state file.
class GrowthTrackerUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  GrowthTrackerUnderTest(const fs::path& folder, const Env& env)
      : clock_(env.clock), tracker_(GrowthTracker::open(folder / "growth.json", env)) {}
  std::string change() override {
    GrowthRecord r;
    r.id = "g-" + new_uuid().substr(0, 8);
    r.timestamp = clock_.now();
    r.type = "self_learning";
    tracker_->add_record(r);
    return r.id;
  }
  void flush() override { tracker_->flush(); }
  bool holds(const std::string& marker) const override {
    for (const auto& r : tracker_->records()) {
      if (r.id == marker) return true;
    }
    return false;
  }

 private:
  Clock& clock_;
  std::unique_ptr<GrowthTracker> tracker_;
};

// The damaged text is an array cut off in the middle. Two messages tell apart the two steps of a
// save, writing the temporary file and renaming it into place.
zuvo::testing::StoreContractSpec growth_tracker_contract() {
  return {.file_name = "growth.json",
          .unparsable_text = "[{\"id\": 1",
          .unparsable_log = "failed to parse growth records",
          .write_failed_log = "failed to write growth tmp",
          .rename_failed_log = "failed to rename growth file",
          .open = [](const fs::path& folder, const Env& env) {
            return std::make_unique<GrowthTrackerUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(GrowthTracker, growth_tracker_contract)

TEST_F(GrowthTrackerTest, MissingFileGivesEmptyStatsSilently) {
  auto t = open();
  const GrowthStats st = t->stats();
  EXPECT_EQ(st.total_records, 0);
  EXPECT_EQ(to_text(st.recent_trend), "insufficient_data");
  EXPECT_EQ(st.learning_streak, 0);
  EXPECT_EQ(t->growth_summary_for_prompt(), "");
  // A missing file is normal on a first start, so it must not raise a warning.
  EXPECT_FALSE(logged("level=WARN"));
}

TEST_F(GrowthTrackerTest, StreakAcrossDayBoundaries) {
  const Time now = clock_.now();  // 2026-01-15 00:30 local
  auto at = [](int day, int hour, int minute) { return make_local_time(2026, 1, day, hour, minute, 0); };
  struct Case {
    const char* name;
    std::vector<Time> stamps;
    int64_t want;
  };
  // The streak counts local calendar days with a record, backwards from today, or from yesterday
  // if today has none yet. So 23:59 on the 14th and 00:01 on the 15th are two days although two
  // minutes apart, and records on the 13th and 12th give 0, because both today and yesterday are
  // empty. A record dated tomorrow is ignored.
  const Case cases[] = {
      {"today, yesterday and the day before", {at(15, 0, 10), at(14, 12, 0), at(13, 8, 0)}, 3},
      {"only yesterday and the day before", {at(14, 23, 59), at(13, 0, 0)}, 2},
      {"only two and three days ago", {at(13, 12, 0), at(12, 12, 0)}, 0},
      {"minutes apart across midnight", {at(14, 23, 59), at(15, 0, 1)}, 2},
      {"a gap ends the streak", {at(15, 0, 0), at(13, 12, 0)}, 1},
      {"tomorrow neither starts nor extends", {at(16, 9, 0)}, 0},
      {"tomorrow beside today", {at(16, 9, 0), at(15, 0, 5)}, 1},
      {"many records on one day count once", {at(14, 1, 0), at(14, 2, 0), at(14, 3, 0)}, 1},
  };
  for (const Case& c : cases) {
    GrowthTracker t(zuvo::testing::test_env(clock_, log_));
    for (std::size_t i = 0; i < c.stamps.size(); ++i) t.add_record(rec(fmt::to_string(i), c.stamps[i]));
    EXPECT_EQ(t.stats().learning_streak, c.want) << c.name;
  }
  EXPECT_EQ(clock_.now(), now);
}

TEST_F(GrowthTrackerTest, StreakMovesWithTheClock) {
  GrowthTracker t(zuvo::testing::test_env(clock_, log_));
  t.add_record(rec("a", make_local_time(2026, 1, 14, 20, 0, 0)));
  t.add_record(rec("b", make_local_time(2026, 1, 15, 0, 20, 0)));
  EXPECT_EQ(t.stats().learning_streak, 2);
  clock_.set(make_local_time(2026, 1, 16, 0, 1, 0));  // the next day: today has nothing yet
  // Counted from the 15th, now yesterday, and the 14th. No record was added, so the streak has to
  // be worked out against the clock when stats() is called.
  EXPECT_EQ(t.stats().learning_streak, 2);
  clock_.set(make_local_time(2026, 1, 17, 0, 1, 0));  // two days on: the streak is broken
  EXPECT_EQ(t.stats().learning_streak, 0);
}

TEST_F(GrowthTrackerTest, StatisticsOverRecords) {
  auto t = open();
  // Time{} stands for "not given" and is replaced by the current time when the record is added.
  // The zero for memory counts in the overall score: (8 + 5 + 0) / 3 = 13/3.
  GrowthRecord a = rec("a", Time{}, {{"knowledge", 8, "n"}, {"coding", 5, ""}, {"memory", 0, ""}});
  a.type = "skill_learned";
  a.skill_id = "s1";
  a.skill_category = "tool";
  a.tokens_used = 100;
  t->add_record(a);
  // 30 hours before 00:30 on the 15th is 18:30 on the 13th. The overall score is (4 + 7) / 2 =
  // 5.5.
  GrowthRecord b = rec("b", clock_.now() - hours(30), {{"knowledge", 4, ""}, {"mood", 7, ""}});
  b.skill_id = "s1";  // the same skill again
  b.tokens_used = 50;
  t->add_record(b);
  GrowthRecord c = rec("c", clock_.now() - hours(1));
  c.overall_score = 7;  // no scores: the given overall score stays
  c.skill_id = "s2";
  c.skill_category = "coding";
  t->add_record(c);

  const auto all = t->records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "a");  // newest first: a got "now"
  EXPECT_EQ(all[0].timestamp, clock_.now());
  EXPECT_DOUBLE_EQ(all[0].overall_score, 13.0 / 3);
  EXPECT_EQ(all[1].id, "c");
  EXPECT_DOUBLE_EQ(all[1].overall_score, 7);
  EXPECT_DOUBLE_EQ(all[2].overall_score, 5.5);
  EXPECT_EQ(t->get_recent(1).size(), 1u);
  EXPECT_EQ(t->get_recent(10).size(), 3u);

  const GrowthStats st = t->stats();
  EXPECT_EQ(st.total_records, 3);
  // Skills are counted by distinct id: s1 appears twice, s2 once.
  EXPECT_EQ(st.total_skills, 2);
  EXPECT_EQ(st.total_tokens, 150);
  EXPECT_EQ(st.by_type, (std::map<std::string, int64_t>{{"self_learning", 2}, {"skill_learned", 1}}));
  EXPECT_EQ(st.by_category, (std::map<std::string, int64_t>{{"coding", 1}, {"tool", 1}}));
  // (8 + 4) / 2; record c has no scores and takes no part.
  EXPECT_DOUBLE_EQ(st.dimension_avg.at("knowledge"), 6);
  EXPECT_EQ(st.dimension_max.at("knowledge"), 8);
  EXPECT_DOUBLE_EQ(st.dimension_avg.at("memory"), 0);
  EXPECT_FALSE(st.dimension_max.contains("memory"));  // only zero scores: no maximum
  EXPECT_EQ(st.dimension_max.at("mood"), 7);          // unknown dimensions count like the others
  EXPECT_EQ(st.learning_streak, 3);  // a today, c yesterday at 23:30, b the day before

  // Memory is left out for its average of zero, and mood, though it averages 7, because it is not
  // one of the known dimensions.
  EXPECT_EQ(t->growth_summary_for_prompt(),
            "Growth: 3 learning records, 2 skills acquired, 3-day learning streak\n"
            "  知识积累 Knowledge: 6.0/10\n"
            "  编程能力 Coding: 5.0/10");

  // Written at once, oldest first, and read back the same.
  auto back = open();
  // t is still open and was not flushed, so add_record itself must have written the file.
  EXPECT_EQ(back->records(), all);
  EXPECT_TRUE(logged("growth records loaded"));
}

TEST_F(GrowthTrackerTest, OverallScoreAndTrendTable) {
  struct Case {
    const char* name;
    std::vector<double> overall;  // oldest first
    const char* want;
  };
  // At least six records are needed. The first n/2 are averaged against the rest, and a small
  // difference counts as stable: 3 to 2.6 is stable, 8 to 7 is declining. In the last row the
  // halves average 1 and (5 + 1 + 1 + 1) / 4 = 2, so improving; with the 5 in the first half it
  // would be 2 against 1, declining.
  const Case cases[] = {
      {"five records", {1, 9, 1, 9, 1}, "insufficient_data"},
      {"rising", {2, 2, 2, 3, 3, 3}, "improving"},
      {"small drop", {3, 3, 3, 2.6, 2.6, 2.6}, "stable"},
      {"falling", {8, 8, 8, 7, 7, 7}, "declining"},
      {"seven: first 3 against last 4", {1, 1, 1, 1.4, 1.4, 1.4, 1.4}, "stable"},
      {"seven: the middle record is in the second half", {1, 1, 1, 5, 1, 1, 1}, "improving"},
  };
  for (const Case& c : cases) {
    GrowthTracker t(zuvo::testing::test_env(clock_, log_));
    for (double o : c.overall) {
      // The records share one timestamp, so which half a record falls in depends on the order of
      // adding. No scores are given, so the overall score set here is kept.
      GrowthRecord r = rec("x", clock_.now());
      r.overall_score = o;
      t.add_record(r);
    }
    EXPECT_EQ(to_text(t.stats().recent_trend), c.want) << c.name;
  }
}

TEST_F(GrowthTrackerTest, LoadsEverythingButKeepsTheNewest500OnAdd) {
  Json arr = Json::array();
  for (int i = 0; i < 600; ++i) {
    GrowthRecord r = rec(fmt::format("r{}", i), clock_.now() - hours(600 - i));
    arr.push_back(r);
  }
  ASSERT_TRUE(write_file(dir_ / "growth.json", json_dump_pretty(arr)));
  auto t = open();
  // Loading does not trim: the limit of 500 is applied when a record is added. The add below makes
  // 601 and drops r0 to r100.
  EXPECT_EQ(t->stats().total_records, 600);
  t->add_record(rec("new", clock_.now()));
  EXPECT_EQ(t->stats().total_records, 500);
  auto file = json_parse(*read_file(dir_ / "growth.json"));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 500u);
  EXPECT_EQ((*file)[0]["id"], "r101");  // the oldest 101 were dropped
  EXPECT_EQ((*file)[499]["id"], "new");
}

TEST_F(GrowthTrackerTest, RecordFilesAreWrittenOnce) {
  auto t = open();
  GrowthRecord r = rec("a", make_local_time(2026, 1, 14, 9, 5, 7), {{"tool", 6, "learned new tool"}});
  r.title = "a/b: c?";
  r.type = "skill_learned";
  r.summary = "获得新技能 [tool] jq (来源: github)";
  r.skill_id = "sk1";
  r.skill_name = "jq";
  r.skill_category = "tool";
  r.source = "github";
  r.model_used = "m1";
  r.tokens_used = 42;
  t->add_record(r);
  GrowthRecord long_title = rec("b", make_local_time(2026, 1, 14, 10, 0, 0));
  // Each of the two characters takes three bytes in UTF-8: 37 + 3 = 40 bytes fit, and the second
  // is dropped whole, since a part of it would make the name invalid UTF-8.
  long_title.title = std::string(37, 'x') + "数据";  // 40 bytes end after 数; the cut falls inside 据
  t->add_record(long_title);

  const fs::path out = dir_ / "exports" / "deep";
  auto n = t->export_to_markdown(out);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  auto again = t->export_to_markdown(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);

  // The title "a/b: c?" becomes "a_b__c": the slash, the colon and the space each turn into an
  // underscore, and nothing is left of the question mark at the end.
  auto md = read_file(out / "growth_20260114_090507_a_b__c.md");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md,
            "# a/b: c?\n\n"
            "- **Date**: 2026-01-14 09:05:07\n"
            "- **Type**: skill_learned\n"
            "- **Skill**: jq (ID: sk1)\n"
            "- **Category**: tool\n"
            "- **Source**: github\n"
            "- **Overall Score**: 6.0/10\n"
            "- **Model**: m1\n"
            "- **Tokens Used**: 42\n"
            "\n## Summary\n\n获得新技能 [tool] jq (来源: github)\n"
            "\n## Dimension Scores\n\n| Dimension | Score | Note |\n|-----------|-------|------|\n"
            "| 工具使用 Tool Use | 6/10 | learned new tool |\n"
            "\n---\n*Auto-generated by ZUVOLANT Growth Tracker*\n");
  EXPECT_TRUE(fs::exists(out / ("growth_20260114_100000_" + std::string(37, 'x') + "数.md")));
  // A file already there is left as it is, not written over.
  ASSERT_TRUE(write_file(out / "growth_20260114_090507_a_b__c.md", "edited by hand"));
  auto third = t->export_to_markdown(out);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 0);
  EXPECT_EQ(read_file(out / "growth_20260114_090507_a_b__c.md").value(), "edited by hand");

  // A path below a regular file cannot be created, whatever the user's permissions, so this fails
  // even for root.
  ASSERT_TRUE(write_file(dir_ / "blocker", "x"));
  auto bad = t->export_to_markdown(dir_ / "blocker" / "sub");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("create growth output dir: ")) << bad.error().text();
}

TEST_F(GrowthTrackerTest, SummaryExport) {
  auto t = open();
  GrowthRecord a = rec("a", make_local_time(2026, 1, 14, 9, 0, 0), {{"knowledge", 8, ""}, {"memory", 0, ""}});
  t->add_record(a);
  GrowthRecord b = rec("b", make_local_time(2026, 1, 15, 0, 10, 0), {{"coding", 5, ""}});
  b.type = "task_completed";
  t->add_record(b);
  const fs::path path = dir_ / "reports" / "summary.md";
  ASSERT_TRUE(t->export_summary_markdown(path));
  auto md = read_file(path);
  ASSERT_TRUE(md);
  // The table lists the six known dimensions in a fixed order, at zero where nothing was scored,
  // while the prompt summary further down leaves such lines out. The recent records come newest
  // first, though a was added first.
  EXPECT_EQ(*md,
            "# ZUVOLANT Growth Summary\n\n"
            "*Generated: 2026-01-15 00:30:00*\n\n"
            "## Overview\n\n"
            "- **Total Learning Records**: 2\n"
            "- **Skills Acquired**: 0\n"
            "- **Learning Streak**: 2 days\n"
            "- **Total Tokens Consumed**: 0\n"
            "\n## Dimension Scores\n\n| Dimension | Average | Max |\n|-----------|---------|-----|\n"
            "| 知识积累 Knowledge | 8.0/10 | 8/10 |\n"
            "| 推理能力 Reasoning | 0.0/10 | 0/10 |\n"
            "| 编程能力 Coding | 5.0/10 | 5/10 |\n"
            "| 工具使用 Tool Use | 0.0/10 | 0/10 |\n"
            "| 创造力 Creativity | 0.0/10 | 0/10 |\n"
            "| 记忆运用 Memory | 0.0/10 | 0/10 |\n"
            "\n## By Type\n\n- self_learning: 1 records\n- task_completed: 1 records\n"
            "\n## Recent Records\n\n"
            "- ✅ **T b** — task_completed (score: 5.0) — 2026-01-15\n"
            "- 🔬 **T a** — self_learning (score: 4.0) — 2026-01-14\n"
            "\n---\n*Auto-generated by ZUVOLANT Growth Tracker*\n");
  EXPECT_EQ(t->growth_summary_for_prompt(),
            "Growth: 2 learning records, 0 skills acquired, 2-day learning streak\n"
            "  知识积累 Knowledge: 8.0/10\n  编程能力 Coding: 5.0/10");
}

TEST_F(GrowthTrackerTest, RecordJsonForm) {
  GrowthRecord r = rec("growth-1", make_local_time(2026, 1, 14, 9, 0, 0));
  Json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The skill fields are absent because they are empty in this record; summary, source and
  // model_used are empty too but keep their keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "type", "title", "summary", "source", "scores",
                                            "overall_score", "model_used", "tokens_used"}));
  EXPECT_TRUE(j["scores"].is_null());
  EXPECT_EQ(j["timestamp"], "2026-01-14T09:00:00+08:00");
}

}  // namespace
}  // namespace zuvo::core
