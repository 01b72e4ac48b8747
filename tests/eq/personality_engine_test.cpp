/*
 * Drives PersonalityEngine with emotion names and checks the mood, its start time and the
 * persona's rapport, then checks the CatQuips phrase lists that depend on the mood. Some emotions
 * fix the next mood, others let a random draw choose between two, and neutral or unknown ones
 * leave it alone except on every fifth message. The engine keeps using the clock and random source
 * it was given, so a test can move time or add draws between updates. The number of draws is
 * checked too, since an extra one would shift the results that follow.
 */
#include "support/fake_clock.h"
#include "eq/personality_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "eq/cat_quips.h"
#include "scripted_random.h"
#include "support/time_zone.h"

namespace zuvo::eq {
namespace {

using namespace std::chrono_literals;

// The other tests build on these starting values: a mood of curious, a rapport of 50 and no
// messages counted.
TEST(PersonalityEngine, StartsCurious) {
  FakeClock clock;
  ScriptedRandom random;
  PersonalityEngine engine(clock, random);
  EXPECT_EQ(to_text(engine.current_mood()), "curious");
  EXPECT_EQ(engine.mood_emoji(), "😺");
  EXPECT_EQ(engine.rapport(), 50);
  EXPECT_EQ(engine.state()["interaction_count"], 0);
  EXPECT_EQ(engine.state()["last_user_emotion"], "");
}

TEST(PersonalityEngine, MoodTransitions) {
  struct Case {
    // Curious and confused are tested after an angry message because a new engine is already
    // curious; without the detour through focused, the case would pass even if nothing happened.
    std::vector<const char*> emotions;  // the last one is the message under test
    std::deque<double> floats;          // draws, in order
    const char* want;
  };
  // The draws sit on both sides of the limits. Happy turns playful below 0.7 and affectionate from
  // 0.7 on. Grateful goes the other way round: affectionate below 0.6, playful from 0.6 on.
  const Case cases[] = {
      {{"sad"}, {}, "affectionate"},
      {{"angry"}, {}, "focused"},
      {{"frustrated"}, {}, "focused"},
      {{"anxious"}, {}, "focused"},
      {{"angry", "curious"}, {}, "curious"},
      {{"angry", "confused"}, {}, "curious"},
      {{"happy"}, {0.69}, "playful"},
      {{"happy"}, {0.7}, "affectionate"},
      {{"excited"}, {0.0}, "playful"},
      {{"excited"}, {0.99}, "affectionate"},
      {{"grateful"}, {0.59}, "affectionate"},
      {{"grateful"}, {0.6}, "playful"},
      // Neutral and unknown emotions keep the mood between every fifth message (no draw).
      {{"sad", "neutral"}, {}, "affectionate"},
      {{"angry", "bored"}, {}, "focused"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ScriptedRandom random(c.floats);
    PersonalityEngine engine(clock, random);
    for (const char* emotion : c.emotions) engine.update(emotion);
    EXPECT_EQ(to_text(engine.current_mood()), c.want) << c.emotions.back();
    // Shows that each scripted draw was used, and that emotions with a fixed outcome drew none.
    EXPECT_EQ(random.float_draws(), static_cast<int>(c.floats.size())) << c.emotions.back();
    EXPECT_EQ(random.int_draws(), 0) << c.emotions.back();
  }
}

TEST(PersonalityEngine, EveryFifthNeutralMessageWanders) {
  // In the order of the drawn index, so draw 2 must give "sassy".
  const char* const wander[] = {"playful", "curious", "sassy", "focused"};
  for (int pick = 0; pick < 4; ++pick) {
    FakeClock clock;
    ScriptedRandom random({}, {pick});
    PersonalityEngine engine(clock, random);
    const Json since = engine.state()["mood_since"];
    // The clock moves before each update, so a start time wrongly reset by one of these four
    // messages would differ from the saved one.
    for (int i = 0; i < 4; ++i) {
      clock.advance(1min);
      engine.update("neutral");
    }
    EXPECT_EQ(to_text(engine.current_mood()), "curious");
    EXPECT_EQ(engine.state()["mood_since"], since);
    EXPECT_EQ(random.int_draws(), 0);

    // The fifth message makes the single integer draw, with a bound of 4 for the four moods above.
    // If the mood changes, its start time becomes the present one, five minutes after the saved
    // time.
    clock.advance(1min);
    engine.update("neutral");
    EXPECT_EQ(to_text(engine.current_mood()), wander[pick]);
    EXPECT_EQ(random.int_draws(), 1);
    EXPECT_EQ(random.last_int_bound(), 4);
    // The start time moves only with the mood: picking "curious" again keeps it.
    if (pick == 1) {
      EXPECT_EQ(engine.state()["mood_since"], since);
    } else {
      EXPECT_EQ(engine.state()["mood_since"], json_time(clock.now()));
    }
  }
}

// A mood that is set again is not a new mood. The curious message at minute 10 keeps the original
// start time; the sad one at minute 20 changes the mood to affectionate and moves it.
TEST(PersonalityEngine, TheSameMoodKeepsItsStartTime) {
  FakeClock clock;
  ScriptedRandom random;
  PersonalityEngine engine(clock, random);
  const Time start = clock.now();
  clock.advance(10min);
  engine.update("curious");
  EXPECT_EQ(engine.state()["mood_since"], json_time(start));
  clock.advance(10min);
  engine.update("sad");
  EXPECT_EQ(engine.state()["mood_since"], json_time(clock.now()));
}

// Sad adds 0.5, angry and frustrated take off 1, and the value stays within 0 to 100. Halves are
// exact in binary, so the comparisons need no tolerance.
TEST(PersonalityEngine, RapportStepsAndClamping) {
  FakeClock clock;
  ScriptedRandom random;
  PersonalityEngine engine(clock, random);
  engine.update("sad");
  EXPECT_EQ(engine.rapport(), 50.5);
  // Neutral and bored come as the 2nd and 6th messages, not on a fifth one, so no integer has to
  // be scripted for a wandering mood.
  for (const char* emotion : {"neutral", "curious", "confused", "anxious", "bored"}) engine.update(emotion);
  EXPECT_EQ(engine.rapport(), 50.5);  // none of these moves the persona's rapport
  // From 50.5 the floor is reached after 51 of these; the other nine check that it holds.
  for (int i = 0; i < 60; ++i) engine.update("angry");
  EXPECT_EQ(engine.rapport(), 0);
  engine.update("sad");
  engine.update("frustrated");
  EXPECT_EQ(engine.rapport(), 0);  // 0.5 - 1 stays at 0
  for (int i = 0; i < 60; ++i) {
    // Happy and grateful each draw one number to choose the mood, so one is supplied just before
    // every update.
    random.push_float(0.1);
    engine.update(i % 2 == 0 ? "happy" : "grateful");
  }
  EXPECT_EQ(engine.rapport(), 100);
  // 1 + 5 + 60 + 2 + 60 messages. Those that left the rapport unchanged or ran into a limit count
  // as well.
  EXPECT_EQ(engine.state()["interaction_count"], 128);
  EXPECT_EQ(engine.state()["last_user_emotion"], "grateful");
}

// Covers all six moods directly, including sleepy, which none of the transitions tested above
// leads to.
TEST(PersonalityEngine, MoodTables) {
  struct Case {
    const char* mood;
    const char* emoji;
    const char* guidance;
  };
  const Case cases[] = {
      {"playful", "😸",
       "You're in a playful, fun mood. Add light humor and cat-like playfulness to responses. Use occasional cat "
       "expressions."},
      {"curious", "😺",
       "You're feeling curious and engaged. Show genuine interest in the user's questions. Ask follow-up questions "
       "when relevant."},
      {"sleepy", "😴",
       "You're a bit tired but still helpful. Keep responses concise. Mention being sleepy if appropriate."},
      {"focused", "🐱", "You're in serious, focused mode. Be direct, efficient, and thorough. Minimize casual chat."},
      {"sassy", "😼", "You're feeling a bit sassy. Add witty remarks and cat-like attitude, but stay helpful."},
      {"affectionate", "😻",
       "You're feeling warm and affectionate. Be extra supportive and encouraging. Show care for the user."},
  };
  for (const Case& c : cases) {
    const std::optional<CatMood> mood = parse_enum<CatMood>(c.mood);
    // Stops the test here on an unknown name, because the lines below dereference the optional.
    ASSERT_TRUE(mood.has_value()) << c.mood;
    EXPECT_EQ(to_text(*mood), c.mood);
    EXPECT_EQ(mood_to_emoji(*mood), c.emoji) << c.mood;
    EXPECT_EQ(mood_prompt_modifier(*mood), c.guidance) << c.mood;
  }
  // Texts are exact: another case or an unknown word is no mood.
  EXPECT_FALSE(parse_enum<CatMood>("Curious").has_value());
  EXPECT_FALSE(parse_enum<CatMood>("grumpy").has_value());
}

TEST(PersonalityEngine, SummaryAndState) {
  testing::ScopedTimeZone tz("CST-8");
  // The 30 seconds do not show in the summary, which gives hours and minutes only.
  FakeClock clock(make_local_time(2026, 3, 4, 21, 5, 30));
  ScriptedRandom random({0.5});
  PersonalityEngine engine(clock, random);
  EXPECT_EQ(engine.summary(), "😺 Mood: curious\n   Rapport: 50/100\n   Interactions: 0\n   Since: 21:05\n");

  // Earlier on the same day than the start, so the new "Since" can only come from reading the
  // clock at the mood change. The draw of 0.5 is below 0.7 and makes the mood playful.
  clock.set(make_local_time(2026, 3, 4, 9, 7, 0));
  engine.update("happy");
  EXPECT_EQ(engine.summary(), "😸 Mood: playful\n   Rapport: 52/100\n   Interactions: 1\n   Since: 09:07\n");
  const Json state = engine.state();
  // Comparing the dumped text also fixes the order of the keys and the way a whole rapport is
  // written, 52 and not 52.0.
  EXPECT_EQ(json_dump(state), R"({"mood":"playful","mood_emoji":"😸","mood_since":")" +
                                  format_rfc3339_nano(clock.now()) +
                                  R"(","rapport":52,"interaction_count":1,"last_user_emotion":"happy"})");
}

TEST(PersonalityEngine, SummaryRoundsHalvesToEven) {
  FakeClock clock;
  ScriptedRandom random;
  PersonalityEngine engine(clock, random);
  engine.update("sad");  // 50.5
  EXPECT_NE(engine.summary().find("   Rapport: 50/100\n"), std::string::npos) << engine.summary();
  engine.update("angry");  // 49.5
  engine.update("sad");    // 50
  engine.update("sad");    // 50.5
  engine.update("sad");    // 51
  engine.update("sad");    // 51.5
  EXPECT_NE(engine.summary().find("   Rapport: 52/100\n"), std::string::npos) << engine.summary();
}

TEST(CatQuips, PicksFromTheRightList) {
  struct Case {
    std::string got;
    const char* want;
  };
  // One index for each call below. The calls stand in a braced list, which C++ evaluates from left
  // to right, so the first draw belongs to the playful greeting and the last to the encouragement.
  // Moving a row means moving its index too.
  ScriptedRandom random({}, {0, 2, 1, 2, 0, 4, 3, 1, 4});
  const CatQuips quips(random);
  const Case cases[] = {
      {quips.greeting(CatMood::kPlayful), "喵~ 又来找我玩了！"},
      {quips.greeting(CatMood::kSleepy), "*揉眼睛* 虽然有点困，但我会好好帮你的~"},
      {quips.greeting(CatMood::kFocused), "系统就绪，请下达指令。"},
      {quips.greeting(CatMood::kCurious), "嗯？主人今天想做什么呢？"},
      {quips.greeting(CatMood::kAffectionate), "主人好！*蹭蹭* 想我了吗？"},
      {quips.task_complete(CatMood::kSassy), "搞定！这对本喵来说轻轻松松~"},
      {quips.error_quip(), "出错了... 但是不要灰心！我们一起解决。"},
      {quips.idle_quip(), "*追着屏幕上的光标玩*"},
      {quips.encouragement_quip(), "遇到困难很正常，重要的是不放弃！喵~"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The bound passed to the random source must equal the length of the list: a smaller one would
// leave the last phrases unreachable, a larger one could index past the end. Adding a phrase to a
// list means raising its size here.
TEST(CatQuips, DrawsUniformlyOverEachList) {
  struct Case {
    const char* list;
    std::function<std::string(const CatQuips&)> pick;
    int size;
  };
  const Case cases[] = {
      {"greeting", [](const CatQuips& q) { return q.greeting(CatMood::kSassy); }, 3},
      {"greeting of the curious mood", [](const CatQuips& q) { return q.greeting(CatMood::kCurious); }, 3},
      {"task complete", [](const CatQuips& q) { return q.task_complete(CatMood::kPlayful); }, 5},
      {"error", [](const CatQuips& q) { return q.error_quip(); }, 4},
      {"idle", [](const CatQuips& q) { return q.idle_quip(); }, 4},
      {"encouragement", [](const CatQuips& q) { return q.encouragement_quip(); }, 5},
  };
  for (const Case& c : cases) {
    // Index 0 exists in every list, so the same script serves all cases; only the bound matters.
    ScriptedRandom random({}, {0});
    c.pick(CatQuips(random));
    EXPECT_EQ(random.last_int_bound(), c.size) << c.list;
  }
}

}  // namespace
}  // namespace zuvo::eq
