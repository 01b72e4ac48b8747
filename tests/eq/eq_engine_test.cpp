/*
 * Sends messages through EQEngine::process_message and checks what comes back and what stays
 * behind: the detected emotion, the guidance text, and the mood, style and rapport that the engine
 * keeps between messages. Guidance is built in a fixed order: mood text, style text, then a line
 * for the emotion if it has one. With a null model the keywords decide alone. Scripted random
 * draws and a fake clock make the single-threaded results exact; the concurrency test uses real
 * randomness and so checks only totals that no draw can change.
 */
#include "support/fake_clock.h"
#include "eq/eq_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "scripted_random.h"
#include "support/scripted_provider.h"
#include "support/time_zone.h"
#include "support/log_capture.h"

namespace zuvo::eq {
namespace {

using zuvo::testing::ScriptedProvider;

// Each of these expected texts ends in a newline that the engine adds: the same mood texts in
// personality_engine_test.cpp, taken straight from mood_prompt_modifier, have none. A lost or
// doubled newline therefore fails the guidance comparison.
constexpr const char* kCuriousMood =
    "You're feeling curious and engaged. Show genuine interest in the user's questions. Ask follow-up "
    "questions when relevant.\n";
constexpr const char* kFocusedMood =
    "You're in serious, focused mode. Be direct, efficient, and thorough. Minimize casual chat.\n";
constexpr const char* kAffectionateMood =
    "You're feeling warm and affectionate. Be extra supportive and encouraging. Show care for the user.\n";
constexpr const char* kPlayfulMood =
    "You're in a playful, fun mood. Add light humor and cat-like playfulness to responses. Use occasional cat "
    "expressions.\n";
constexpr const char* kFriendlyStyle =
    "The user is friendly and warm. Match their energy with warmth while being helpful.\n";
constexpr const char* kFormalStyle =
    "The user prefers formal communication. Use polite, professional language. Avoid slang and casual "
    "expressions.\n";
constexpr const char* kTechStyle =
    "The user is technically oriented. Use precise technical terminology. Be concise and "
    "implementation-focused.\n";
constexpr const char* kCasualStyle =
    "The user is casual. Be relaxed and conversational. Use contractions and informal language.\n";
// Expected for angry as well as frustrated messages: the "shit" case below is detected as angry
// and ends with this line. The neutral and happy cases end after the style text.
constexpr const char* kFrustratedLine =
    "The user seems frustrated. Be extra patient, empathetic, and solution-focused. Don't add jokes.\n";
constexpr const char* kSadLine = "The user seems sad. Be gentle and supportive. Offer encouragement.\n";
constexpr const char* kAnxiousLine =
    "The user seems anxious or rushed. Be efficient and reassuring. Prioritize speed.\n";
constexpr const char* kConfusedLine =
    "The user seems confused. Explain things clearly and step-by-step. Use examples.\n";

// Each case starts from a new engine, with mood curious and rapport 50, so the rapport column is
// 50 plus the effect of one message. "shit" hits one angry keyword of 8: 1 x 0.9 / 8 x 3 = 0.3375,
// which is not below 0.3, so it counts as angry and turns the mood to focused.
TEST(EQEngine, GuidanceForOneMessage) {
  struct Case {
    const char* text;
    // Only the happy case draws a number: 0.3 is below the 0.7 limit, so the mood becomes playful
    // rather than affectionate.
    std::deque<double> floats;
    const char* emotion;
    std::string guidance;
    double rapport;
  };
  const Case cases[] = {
      // One grateful hit (about 0.283) reads as neutral: the mood stays, no markers give "friendly".
      {"谢谢你", {}, "neutral", std::string(kCuriousMood) + kFriendlyStyle, 50.7},
      {"shit", {}, "angry", std::string(kFocusedMood) + kFriendlyStyle + kFrustratedLine, 50.0},
      {"唉，好难过", {}, "sad", std::string(kAffectionateMood) + kFriendlyStyle + kSadLine, 50.5},
      {"The deadline is urgent, please hurry", {}, "anxious",
       std::string(kFocusedMood) + kFormalStyle + kAnxiousLine, 50.7},
      {"不懂这个 api 是什么意思", {}, "confused", std::string(kCuriousMood) + kTechStyle + kConfusedLine, 50.7},
      {"awesome, great job lol", {0.3}, "happy", std::string(kPlayfulMood) + kCasualStyle, 52.0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ScriptedRandom random(c.floats);
    EQEngine engine(nullptr, discard_logger(), clock, random);
    const ProcessedMessage out = engine.process_message(Context::background(), c.text);
    EXPECT_EQ(out.emotion.primary, c.emotion) << c.text;
    EXPECT_EQ(out.guidance, c.guidance) << c.text;
    // This score is kept apart from the persona's own rapport. An angry message leaves this one at
    // 50, while a new PersonalityEngine drops from 50 to 49.
    EXPECT_DOUBLE_EQ(engine.rapport().score(), c.rapport) << c.text;
    EXPECT_EQ(engine.personality().state()["interaction_count"], 1) << c.text;
  }
}

// The keywords stay below the 0.7 that would settle the matter, so the model is asked, once. Its
// 0.9 beats their confidence, and its answer then drives the mood and the emotion line just as a
// keyword result would.
TEST(EQEngine, UsesTheModelOnlyWhenKeywordsAreUnsure) {
  auto model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({R"({"primary":"sad","confidence":0.9})"}));
  FakeClock clock;
  ScriptedRandom random;
  EQEngine engine(model, discard_logger(), clock, random);
  const ProcessedMessage out = engine.process_message(Context::background(), "my cat left");
  EXPECT_EQ(out.emotion, (EmotionResult{.primary = "sad", .confidence = 0.9}));
  EXPECT_EQ(out.guidance, std::string(kAffectionateMood) + kFriendlyStyle + kSadLine);
  EXPECT_EQ(model->calls(), 1u);
}

TEST(EQEngine, LogsEachMessageAtDebugLevel) {
  testing::LogCapture log;
  FakeClock clock;
  ScriptedRandom random;
  EQEngine engine(nullptr, log.logger(), clock, random);
  engine.process_message(Context::background(), "shit");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The rapport logged is the 50 of engine.rapport(), not the persona's value, which an angry
  // message lowers.
  EXPECT_NE(lines[0].find(R"(level=DEBUG msg="EQ processed" emotion=angry confidence=0.3375 mood=focused )"
                          R"(style=friendly rapport=50)"),
            std::string::npos)
      << lines[0];
}

// The persona's summary comes first, then an empty line, then the rapport summary. Both show
// 50/100 here because both values start at 50.
TEST(EQEngine, SummaryOfANewEngine) {
  // In this POSIX notation CST-8 means eight hours ahead of UTC. The zone has to be set before
  // make_local_time runs, so that the clock and the "Since" text use the same local time.
  testing::ScopedTimeZone tz("CST-8");
  FakeClock clock(make_local_time(2026, 2, 3, 8, 4, 0));
  ScriptedRandom random;
  EQEngine engine(nullptr, discard_logger(), clock, random);
  EXPECT_EQ(engine.summary(),
            "😺 Mood: curious\n   Rapport: 50/100\n   Interactions: 0\n   Since: 08:04\n"
            "\n"
            "💕 Rapport: 50/100 (friendly)\n   Messages: 0 (👍 0 / 👎 0)\n   Streak: 0 days\n");
}

TEST(EQEngine, StateGathersItsParts) {
  FakeClock clock;
  ScriptedRandom random;
  EQEngine engine(nullptr, discard_logger(), clock, random);
  engine.process_message(Context::background(), "fix the api error");
  const Json state = engine.state();
  EXPECT_EQ(state["personality"], engine.personality().state());
  EXPECT_EQ(state["style"], "technical");
  EXPECT_EQ(state["rapport"], engine.rapport().state());
  // Catches a part added to the state without a check here.
  EXPECT_EQ(state.size(), 3u);
}

TEST(EQEngine, QuipsFollowTheMood) {
  FakeClock clock;
  // The three integers are used in call order: entry 1 of the focused greetings, entry 0 of the
  // task quips, entry 3 of the error quips. The angry message itself draws nothing, so it does not
  // shift them.
  ScriptedRandom random({}, {1, 0, 3});
  EQEngine engine(nullptr, discard_logger(), clock, random);
  engine.process_message(Context::background(), "shit");  // focused
  EXPECT_EQ(engine.greeting(), "系统就绪，请下达指令。");
  EXPECT_EQ(engine.task_complete_quip(), "搞定了！*开心地甩尾巴*");
  EXPECT_EQ(engine.error_quip(), "出错了... 但是不要灰心！我们一起解决。");
}

// A message updates several counters and scores. If two threads could interleave inside one
// update, increments would be lost and the totals below would come out too small.
TEST(EQEngine, ConcurrentMessagesEachUpdateWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  FakeClock clock;
  // Happy messages, wandering moods and greetings draw numbers in an order that depends on the
  // threads, so no script could be laid out for them.
  EQEngine engine(nullptr, discard_logger(), clock, process_random());
  const char* const texts[] = {"thanks so much, thank you", "shit", "fix the api error please", "唉，好难过",
                               "hello", "awesome, great job lol"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The engine and the texts are captured by reference and shared; t is copied because the loop
    // changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const ProcessedMessage out =
            engine.process_message(Context::background(), texts[static_cast<std::size_t>(t + i) % std::size(texts)]);
        EXPECT_FALSE(out.guidance.empty());
        // Mixes readers in with the writers, four times per thread (i = 0, 50, 100, 150).
        if (i % 50 == 0) {
          (void)engine.summary();
          (void)engine.state();
          (void)engine.greeting();
        }
      }
    });
  }
  // All threads must end before the totals are read and before the engine they refer to is
  // destroyed.
  for (std::thread& t : threads) t.join();

  // How often each text was sent; the counts are exact whatever the interleaving.
  int sent[std::size(texts)] = {};
  // Repeats the index formula of the threads. Each thread sends every text 33 times and two of
  // them once more, which gives 267, 268, 267, 266, 266 and 266, together 1600.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) ++sent[static_cast<std::size_t>(t + i) % std::size(texts)];
  }
  constexpr int kTotal = kThreads * kPerThread;
  const Json state = engine.state();
  EXPECT_EQ(state["personality"]["interaction_count"], kTotal);
  EXPECT_EQ(state["rapport"]["total_messages"], kTotal);
  // 267 + 266 = 533 positive messages. The sad text counts as neither positive nor negative.
  EXPECT_EQ(state["rapport"]["positive_count"], sent[0] + sent[5]);  // grateful and happy
  EXPECT_EQ(state["rapport"]["negative_count"], sent[1]);             // angry
  const std::map<std::string, double> scores = engine.style().scores();
  // "fix the api error please" adds to two styles at once, 0.3 formal and 0.4 tech, so 267 of them
  // give about 80.1 and 106.8. The tolerance covers the rounding that builds up over hundreds of
  // additions.
  EXPECT_NEAR(scores.at("formal"), 0.3 * sent[2], 1e-9);
  EXPECT_NEAR(scores.at("casual"), 0.3 * sent[5], 1e-9);
  EXPECT_NEAR(scores.at("tech"), 0.4 * sent[2], 1e-9);
}

}  // namespace
}  // namespace zuvo::eq
