#include "eq/emotion_detector.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/scripted_provider.h"
#include "support/log_capture.h"

namespace zuvo::eq {
namespace {

using zuvo::testing::ScriptedProvider;

// Score of `hits` keywords of a row, in the order the detector computes it.
double row_score(int hits, double weight, int keywords) { return hits * weight / keywords * 3; }

TEST(HeuristicDetect, ScoresRunnerUpAndNeutralFallback) {
  struct Case {
    const char* text;
    const char* primary;
    const char* secondary;
    double confidence;
  };
  const Case cases[] = {
      // A single keyword is enough only in the angry row.
      {"shit", "angry", "neutral", row_score(1, 0.9, 8)},
      // Overlapping keywords count separately.
      {"thanks", "grateful", "neutral", row_score(2, 0.85, 9)},
      {"为什么?", "curious", "neutral", row_score(2, 0.75, 13)},
      {"why?", "curious", "neutral", row_score(2, 0.75, 13)},
      // A keyword found twice counts once.
      {"why why", "neutral", "neutral", 0.5},
      // One hit below 0.3: neutral, and the runner-up is what was best before ("neutral").
      {"?", "neutral", "neutral", 0.5},
      {"", "neutral", "neutral", 0.5},
      // Two happy hits are just above 0.3 in doubles.
      {"great, nice", "happy", "neutral", row_score(2, 0.8, 16)},
      // Both below 0.3: neutral, but the runner-up names the row that was overtaken.
      {"damn, that is sad", "neutral", "frustrated", 0.5},
      // Upper case matches the lower-case keywords.
      {"WOW!!!", "excited", "neutral", row_score(2, 0.8, 11)},
      {"THANKS", "grateful", "neutral", row_score(2, 0.85, 9)},
      // Equal scores: the earlier row (excited) wins and the tie changes nothing.
      {"wow omg huh wat", "excited", "neutral", row_score(2, 0.8, 11)},
      // The runner-up is the overtaken best, not the second-highest score (curious 0.52).
      {"great nice 难过 可惜 遗憾 why how to what is", "sad", "happy", row_score(3, 0.8, 10)},
      // Capped at 1.
      {"fuck shit 垃圾", "angry", "neutral", 1.0},
      // The heart is U+2764 U+FE0F; the bare U+2764 is no keyword.
      {"\u2764\uFE0F🎉", "happy", "neutral", row_score(2, 0.8, 16)},
      {"\u2764🎉", "neutral", "neutral", 0.5},
      // Chinese keywords byte for byte.
      {"崩溃了，搞不定", "frustrated", "neutral", row_score(2, 0.85, 14)},
      {"赶紧，deadline 快到了", "anxious", "neutral", row_score(2, 0.8, 10)},
  };
  for (const Case& c : cases) {
    const EmotionResult r = heuristic_detect(c.text);
    EXPECT_EQ(r.primary, c.primary) << c.text;
    EXPECT_EQ(r.secondary, c.secondary) << c.text;
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.text;
    EXPECT_DOUBLE_EQ(r.intensity, 0.8 * c.confidence) << c.text;
  }
}

TEST(HeuristicDetect, TwoHappyHitsAreNotNeutral) {
  // 2 x 0.8 / 16 x 3 is 0.30000000000000004: the strict "below 0.3" keeps it happy.
  const EmotionResult r = heuristic_detect("perfect, awesome");
  EXPECT_EQ(r.primary, "happy");
  EXPECT_GT(r.confidence, 0.3);
}

TEST(EmotionResultJson, LeavesOutAnEmptySecondary) {
  EXPECT_EQ(json_dump(emotion_result_to_json({.primary = "sad", .confidence = 0.9})),
            R"({"primary":"sad","confidence":0.9,"intensity":0})");
  EXPECT_EQ(json_dump(emotion_result_to_json(
                {.primary = "angry", .secondary = "neutral", .confidence = 0.5, .intensity = 0.4})),
            R"({"primary":"angry","secondary":"neutral","confidence":0.5,"intensity":0.4})");
}

constexpr const char* kInstruction =
    "You are an emotion detection engine. Analyze the user's message and return JSON:\n"
    "{\"primary\":\"emotion\",\"secondary\":\"emotion\",\"confidence\":0.0-1.0,\"intensity\":0.0-1.0}\n"
    "Valid emotions: happy, sad, frustrated, curious, neutral, excited, angry, confused, grateful, anxious\n"
    "Return ONLY valid JSON, no explanation.";

TEST(EmotionDetector, WithoutModelUsesKeywordsAlone) {
  EmotionDetector detector(nullptr, discard_logger());
  EXPECT_EQ(detector.detect(Context::background(), "shit"), heuristic_detect("shit"));
}

TEST(EmotionDetector, SureKeywordsNeverAskTheModel) {
  auto model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({R"({"primary":"sad","confidence":1})"}));
  EmotionDetector detector(model, discard_logger());
  // Three angry keywords: confidence 1, at or above 0.7.
  EXPECT_EQ(detector.detect(Context::background(), "fuck shit 垃圾").primary, "angry");
  EXPECT_EQ(model->calls(), 0u);
}

TEST(EmotionDetector, AsksTheModelWithTheInstructionAndTheTextAsReceived) {
  auto model = std::make_shared<ScriptedProvider>(
      ScriptedProvider::texts({"  Sure! Here it is: {\"primary\":\"sad\",\"confidence\":0.9} Hope this helps.\n"}));
  EmotionDetector detector(model, discard_logger());
  const EmotionResult r = detector.detect(Context::background(), "My Cat Is Gone");
  EXPECT_EQ(r, (EmotionResult{.primary = "sad", .confidence = 0.9}));

  const std::vector<llm::CompletionRequest> requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].system_prompt, kInstruction);
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].role, "user");
  EXPECT_EQ(requests[0].messages[0].content, "My Cat Is Gone");  // not lower-cased
}

TEST(EmotionDetector, TheMoreConfidentAnswerWins) {
  struct Case {
    const char* text;
    const char* answer;
    EmotionResult want;
  };
  const EmotionResult neutral = heuristic_detect("hello");  // neutral at 0.5
  const EmotionResult angry = heuristic_detect("shit");     // angry at 0.3375
  const Case cases[] = {
      // Strictly more confident: the answer wins unchanged, names and ranges untested.
      {"shit", R"({"primary":"furious","secondary":"x","confidence":0.4,"intensity":2})",
       {.primary = "furious", .secondary = "x", .confidence = 0.4, .intensity = 2}},
      {"hello", R"({"primary":"calm","confidence":7})", {.primary = "calm", .confidence = 7}},
      // A reasoning model's thinking is set aside, braces and all.
      {"hello", "<think>maybe {\"primary\":\"sad\"}</think>\n{\"primary\":\"happy\",\"confidence\":0.8}",
       {.primary = "happy", .confidence = 0.8}},
      // Keys in any case.
      {"hello", R"({"Primary":"happy","CONFIDENCE":0.8})", {.primary = "happy", .confidence = 0.8}},
      // Equal confidence keeps the keywords.
      {"hello", R"({"primary":"happy","confidence":0.5})", neutral},
      {"shit", R"({"primary":"happy","confidence":0.3})", angry},
      // Unreadable answers fall back to 0.3, which never wins.
      {"hello", "I think the user is happy.", neutral},
      {"hello", R"({"primary":5,"confidence":0.9})", neutral},
      {"hello", R"({"primary":"happy","confidence":"high"})", neutral},
      {"hello", R"(["happy", 0.9])", neutral},
      {"hello", R"(} {"primary":"happy","confidence":0.9)", neutral},
      {"hello", "", neutral},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({c.answer}));
    EmotionDetector detector(model, discard_logger());
    EXPECT_EQ(detector.detect(Context::background(), c.text), c.want) << c.answer;
    EXPECT_EQ(model->calls(), 1u) << c.answer;
  }
}

TEST(EmotionDetector, AFailedModelCallIsLoggedAndLoses) {
  auto model = std::make_shared<ScriptedProvider>(
      std::vector<Result<llm::CompletionResponse>>{fail("service unavailable")});
  testing::LogCapture log;
  EmotionDetector detector(model, log.logger());
  EXPECT_EQ(detector.detect(Context::background(), "hello"), heuristic_detect("hello"));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("msg=\"LLM emotion detection failed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error=\"service unavailable\""), std::string::npos) << lines[0];
}

TEST(EmotionDetector, TheCallersContextReachesTheModel) {
  // The scripted model would answer sad at 0.9, but a call on an ended context fails.
  auto model = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({R"({"primary":"sad","confidence":0.9})"}));
  EmotionDetector detector(model, discard_logger());
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  EXPECT_EQ(detector.detect(ctx, "hello"), heuristic_detect("hello"));
  EXPECT_EQ(model->calls(), 1u);
}

}  // namespace
}  // namespace zuvo::eq
