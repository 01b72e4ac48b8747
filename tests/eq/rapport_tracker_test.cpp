/*
 * Checks how a RapportTracker turns a run of emotion messages into a score, a level, a day streak
 * and milestones. Apart from the threshold table, each test builds a tracker on a FakeClock, feeds
 * it through update(emotion, engaged) and reads the outcome back from score(), level(), summary()
 * or the JSON of state(). The tracker takes its time from that clock, so a test that needs a day
 * change must set the clock before the next update. Results depend on the whole sequence of
 * messages, so the order and number of updates in a test matter.
 */
#include "support/fake_clock.h"
#include "eq/rapport_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/time_zone.h"

namespace zuvo::eq {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> milestones(const RapportTracker& tracker) {
  return tracker.state()["milestones"].get<std::vector<std::string>>();
}

TEST(RapportTracker, StartsFriendlyAtFifty) {
  FakeClock clock;
  RapportTracker tracker(clock);
  EXPECT_EQ(tracker.score(), 50);
  EXPECT_EQ(tracker.level(), "friendly");
  EXPECT_TRUE(milestones(tracker).empty());
}

// Each row is one update from the starting 50. A positive emotion adds 1.5, a neutral one 0.2, sad
// nothing, and a negative one takes 0.5; an engaged message adds a further 0.5. So happy and
// engaged gives 50 + 1.5 + 0.5 = 52, while angry and engaged gives 50 - 0.5 + 0.5 = 50.
TEST(RapportTracker, OneMessageByEmotion) {
  struct Case {
    const char* emotion;
    bool engaged;
    double score;
    int positive, negative;
  };
  const Case cases[] = {
      {"happy", true, 52.0, 1, 0},     {"excited", true, 52.0, 1, 0}, {"grateful", true, 52.0, 1, 0},
      {"neutral", true, 50.7, 0, 0},   {"curious", true, 50.7, 0, 0}, {"confused", true, 50.7, 0, 0},
      {"anxious", true, 50.7, 0, 0},   {"calm", true, 50.7, 0, 0},    {"sad", true, 50.5, 0, 0},
      {"angry", true, 50.0, 0, 1},     {"frustrated", true, 50.0, 0, 1},
      {"sad", false, 50.0, 0, 0},      {"happy", false, 51.5, 1, 0},  {"angry", false, 49.5, 0, 1},
      {"neutral", false, 50.2, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh tracker per row puts the score back at 50 and the counts at 0; with a shared one
    // each row would depend on those above it.
    FakeClock clock;
    RapportTracker tracker(clock);
    tracker.update(c.emotion, c.engaged);
    const Json state = tracker.state();
    EXPECT_DOUBLE_EQ(tracker.score(), c.score) << c.emotion << " " << c.engaged;
    EXPECT_EQ(state["total_messages"], 1) << c.emotion;
    EXPECT_EQ(state["positive_count"], c.positive) << c.emotion;
    EXPECT_EQ(state["negative_count"], c.negative) << c.emotion;
  }
}

TEST(RapportTracker, EveryStepStaysWithinBounds) {
  FakeClock clock;
  RapportTracker tracker(clock);
  for (int i = 0; i < 24; ++i) tracker.update("happy", true);  // 98
  for (int i = 0; i < 3; ++i) tracker.update("sad", true);     // 99.5
  EXPECT_DOUBLE_EQ(tracker.score(), 99.5);
  tracker.update("happy", true);
  EXPECT_EQ(tracker.score(), 100);
  tracker.update("happy", true);
  EXPECT_EQ(tracker.score(), 100);

  // 200 steps of 0.5 use up exactly the 100 points there are, so the loop lands on 0 without
  // needing the lower bound. The engaged message after it tests the bound: unbounded, -0.5 and
  // +0.5 would cancel and leave 0.
  for (int i = 0; i < 200; ++i) tracker.update("angry", false);
  EXPECT_EQ(tracker.score(), 0);
  // 0 - 0.5 is held at 0 before the engagement step adds 0.5.
  tracker.update("angry", true);
  EXPECT_EQ(tracker.score(), 0.5);
}

TEST(RapportTracker, LevelThresholds) {
  struct Case {
    double score;
    const char* level;
  };
  // The thresholds 90, 70, 50 and 25 belong to the higher level, so each is tried at its exact
  // value and 0.01 below it.
  const Case cases[] = {{100, "best_friend"}, {90, "best_friend"}, {89.99, "trusted"},    {70, "trusted"},
                        {69.99, "friendly"},   {50, "friendly"},    {49.99, "acquainted"}, {25, "acquainted"},
                        {24.99, "stranger"},   {0, "stranger"}};
  for (const Case& c : cases) EXPECT_EQ(rapport_level(c.score), c.level) << c.score;
}

TEST(RapportTracker, MilestonesAreAddedOnceInOrder) {
  FakeClock clock;
  RapportTracker tracker(clock);
  for (int i = 0; i < 9; ++i) tracker.update("neutral", false);  // 51.8
  EXPECT_TRUE(milestones(tracker).empty());
  tracker.update("neutral", false);
  EXPECT_EQ(milestones(tracker), std::vector<std::string>{"first_10"});

  // 52 + 19 x 2 = 90 on the 29th message: best_friend once, kept when the score falls.
  for (int i = 0; i < 19; ++i) tracker.update("happy", true);
  EXPECT_GE(tracker.score(), 90);
  EXPECT_EQ(milestones(tracker), (std::vector<std::string>{"first_10", "best_friend"}));
  // 30 x 0.5 takes the score from 90 to about 75, and the 40 happy messages then lift it past 90
  // again. This second crossing must not add best_friend twice.
  for (int i = 0; i < 30; ++i) tracker.update("angry", false);
  EXPECT_LT(tracker.score(), 90);
  for (int i = 0; i < 40; ++i) tracker.update("happy", true);
  EXPECT_EQ(milestones(tracker), (std::vector<std::string>{"first_10", "best_friend"}));

  while (tracker.state()["total_messages"].get<int>() < 99) tracker.update("sad", false);
  // 10 + 19 + 30 + 40 messages already make 99, so the loop above has nothing left to send; it
  // would fill the gap if an earlier loop became shorter. The next message is the hundredth.
  EXPECT_EQ(milestones(tracker).size(), 2u);
  tracker.update("sad", false);
  EXPECT_EQ(milestones(tracker), (std::vector<std::string>{"first_10", "best_friend", "first_100"}));
}

TEST(RapportTracker, StreakCountsDayChangesWithin48Hours) {
  // A POSIX zone offset counts westward, so CST-8 is eight hours ahead of UTC. Local midnight on 2
  // May is still 16:00 on 1 May in UTC, and counting days in UTC would miss the first step. The
  // zone must be set before the local times are made.
  testing::ScopedTimeZone tz("CST-8");
  struct Step {
    Time at;
    int streak;
  };
  const Time created = make_local_time(2026, 5, 1, 23, 50, 0);
  // The 48 hours run from the latest message, not from the last counted day: 4 May 17:59 is almost
  // 66 hours after the midnight message that raised the streak, yet it still counts.
  const Step steps[] = {
      {make_local_time(2026, 5, 1, 23, 55, 0), 0},  // same day as the creation
      {make_local_time(2026, 5, 2, 0, 0, 0), 1},    // five minutes later, the next day
      {make_local_time(2026, 5, 2, 18, 0, 0), 1},   // the same day again
      {make_local_time(2026, 5, 4, 17, 59, 0), 2},  // 47h59m later, two days on: still one step
      {make_local_time(2026, 5, 6, 17, 59, 0), 0},  // exactly 48 hours later: reset
      {make_local_time(2026, 5, 7, 9, 0, 0), 1},
  };
  FakeClock clock(created);
  RapportTracker tracker(clock);
  for (const Step& s : steps) {
    clock.set(s.at);
    tracker.update("neutral", true);
    EXPECT_EQ(tracker.state()["streak_days"], s.streak) << format_time(s.at, "2006-01-02 15:04");
    EXPECT_EQ(tracker.state()["last_interaction"], json_time(s.at));
  }
}

// Creation is on 1 June, so messages on 2 to 7 June make six day changes and 8 June the seventh.
// Seven sad, unengaged messages keep the score at 50 and the total below ten, so no other
// milestone can enter the list.
TEST(RapportTracker, WeekStreakNeedsSevenDayChanges) {
  testing::ScopedTimeZone tz("CST-8");
  FakeClock clock(make_local_time(2026, 6, 1, 12, 0, 0));
  RapportTracker tracker(clock);
  for (int day = 2; day <= 7; ++day) {
    clock.set(make_local_time(2026, 6, day, 12, 0, 0));
    tracker.update("sad", false);
  }
  EXPECT_EQ(tracker.state()["streak_days"], 6);
  EXPECT_TRUE(milestones(tracker).empty());
  clock.set(make_local_time(2026, 6, 8, 12, 0, 0));
  tracker.update("sad", false);
  EXPECT_EQ(milestones(tracker), std::vector<std::string>{"week_streak"});
}

TEST(RapportTracker, SummaryAndState) {
  testing::ScopedTimeZone tz("UTC0");
  FakeClock clock;
  RapportTracker tracker(clock);
  EXPECT_EQ(tracker.summary(), "💕 Rapport: 50/100 (friendly)\n   Messages: 0 (👍 0 / 👎 0)\n   Streak: 0 days\n");
  EXPECT_EQ(json_dump(tracker.state()),
            R"({"score":50,"level":"friendly","total_messages":0,"positive_count":0,"negative_count":0,)"
            R"("streak_days":0,"milestones":[],"last_interaction":"2026-01-15T10:00:00Z"})");

  // 9 x 2 brings 50 to 68, and the engaged angry message leaves it there. That message is the
  // tenth and earns first_10, which makes the Milestones line appear.
  for (int i = 0; i < 9; ++i) tracker.update("happy", true);
  tracker.update("angry", true);
  EXPECT_EQ(tracker.summary(),
            "💕 Rapport: 68/100 (friendly)\n   Messages: 10 (👍 9 / 👎 1)\n   Streak: 0 days\n"
            "   Milestones: first_10\n");
  for (int i = 0; i < 11; ++i) tracker.update("happy", true);
  EXPECT_EQ(tracker.summary(),
            "💕 Rapport: 90/100 (best_friend)\n   Messages: 21 (👍 20 / 👎 1)\n   Streak: 0 days\n"
            "   Milestones: first_10, best_friend\n");
}

}  // namespace
}  // namespace zuvo::eq
