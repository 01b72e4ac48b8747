/*
 * Checks how a StyleAdapter picks a reply style from the words a user writes. Each message passed
 * to analyze() adds to running formal, casual and tech scores; current_style() compares those
 * totals, and style_prompt_modifier() turns the style into guidance text. Scores carry over
 * between messages, so each table row needs its own adapter.
 */
#include "eq/style_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zuvo::eq {
namespace {

// Casual holds only until a message is analyzed: the first row of the next test shows that a
// message without markers turns the style to friendly.
TEST(StyleAdapter, StartsCasual) {
  StyleAdapter adapter;
  EXPECT_EQ(adapter.current_style(), "casual");
  EXPECT_EQ(adapter.style_prompt_modifier(),
            "The user is casual. Be relaxed and conversational. Use contractions and informal language.");
}

TEST(StyleAdapter, DecidesFromAccumulatedScores) {
  struct Case {
    std::vector<const char*> messages;
    double formal, casual, tech;
    const char* style;
  };
  // A formal or casual marker is worth 0.3 and a technical one 0.2. "the capital of terror" holds
  // "api" and "error" inside longer words, hence 0.4. One "haha" (0.3) does not outweigh that, but
  // two more casual markers bring 0.9 and the style flips to casual.
  const Case cases[] = {
      // No strict winner: friendly.
      {{"hello there"}, 0, 0, 0, "friendly"},
      {{"Could you PLEASE check this"}, 0.6, 0, 0, "formal"},
      // A marker counts once per message, also inside a longer word.
      {{"please please please"}, 0.3, 0, 0, "formal"},
      {{"the capital of terror"}, 0, 0, 0.4, "technical"},
      {{"fix the api error"}, 0, 0, 0.4, "technical"},
      {{"fix the api error", "haha ok"}, 0, 0.3, 0.4, "technical"},
      {{"fix the api error", "haha ok", "哈哈 lol"}, 0, 0.9, 0.4, "casual"},
      // Equal formal and casual above technical: friendly.
      {{"please, lol"}, 0.3, 0.3, 0, "friendly"},
      {{"请问一下吧"}, 0.3, 0.3, 0, "friendly"},
      // Formal must beat both; technical only needs to beat casual.
      {{"please debug the api"}, 0.3, 0, 0.4, "technical"},
      {{"您好，麻烦部署一下"}, 0.6, 0, 0.2, "formal"},
      // Casual beats formal, technical does not beat casual.
      {{"yeah 编译 btw"}, 0, 0.6, 0.2, "casual"},
  };
  for (const Case& c : cases) {
    StyleAdapter adapter;
    for (const char* m : c.messages) adapter.analyze(m);
    const std::map<std::string, double> scores = adapter.scores();
    EXPECT_DOUBLE_EQ(scores.at("formal"), c.formal) << c.messages.back();
    EXPECT_DOUBLE_EQ(scores.at("casual"), c.casual) << c.messages.back();
    EXPECT_DOUBLE_EQ(scores.at("tech"), c.tech) << c.messages.back();
    EXPECT_EQ(adapter.current_style(), c.style) << c.messages.back();
  }
}

// A style name outside the four known ones, the empty name included, yields an empty text rather
// than a default.
TEST(StyleAdapter, GuidanceTexts) {
  struct Case {
    const char* style;
    const char* guidance;
  };
  const Case cases[] = {
      {"formal",
       "The user prefers formal communication. Use polite, professional language. Avoid slang and casual "
       "expressions."},
      {"casual", "The user is casual. Be relaxed and conversational. Use contractions and informal language."},
      {"technical",
       "The user is technically oriented. Use precise technical terminology. Be concise and "
       "implementation-focused."},
      {"friendly", "The user is friendly and warm. Match their energy with warmth while being helpful."},
      {"rude", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(style_prompt_modifier(c.style), c.guidance) << c.style;
}

}  // namespace
}  // namespace zuvo::eq
