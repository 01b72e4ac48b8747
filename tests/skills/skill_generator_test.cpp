/*
 * Drives a SkillGenerator down both of its paths: a request turned into prompt text, and an answer
 * text parsed, checked and installed as a skill. The generator shares one Registry with the
 * fixture, so a test can look at what an answer left behind. The second test depends on its order:
 * the good answers leave one skill, and the bad ones that follow must not change that count.
 */
#include "skills/skill_generator.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::skills {
namespace {

class SkillGeneratorTest : public zuvo::testing::TempDirTest {
 protected:
  // Members are built in the order they are declared: the registry needs dir_ from the base class,
  // and gen_ needs both registry_ and log_, so it comes last.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>(dir_.path(), zuvo::testing::test_env(zuvo::real_clock(), zuvo::discard_logger()));
  zuvo::testing::LogCapture log_;
  SkillGenerator gen_{registry_, log_.logger()};
};

TEST_F(SkillGeneratorTest, PromptTextInItsFixedOrder) {
  // The first case sets no style and still expects "风格: superpowers", the default; its missing
  // description and category give no line at all.
  struct Case {
    SkillGenerateRequest request;
    std::string text;
  } cases[] = {
      {{.topic = "代码审查"}, "生成一个关于「代码审查」的技能。\n风格: superpowers"},
      {{.topic = "TDD", .category = "workflow", .description = "red green refactor", .style = "terse"},
       "生成一个关于「TDD」的技能。\n详细要求: red green refactor\n类别: workflow\n风格: terse"},
  };
  for (const Case& c : cases) EXPECT_EQ(gen_.generate_from_prompt(c.request).value_or("ERR"), c.text);
  EXPECT_EQ(gen_.generate_from_prompt({}).error().text(), "topic is required");
  // The key is "Topic" and the field topic, so decoding must accept another letter case; a number
  // as the topic is refused below, not turned into text.
  const auto decoded = decode_generate_request(R"({"Topic":"x","style":"s"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->topic, "x");
  EXPECT_FALSE(decode_generate_request(R"({"topic":5})").has_value());
}

TEST_F(SkillGeneratorTest, AnswersAreCheckedBeforeTheyBecomeSkills) {
  const std::string object =
      R"({"id":"tdd-flow","name":"TDD Flow","description":"Use when coding","category":"workflow",)"
      R"("tags":["tdd","test"],"content":"# TDD\n1. red"})";
  // The same object bare, in a fenced block and between lines of prose must give the same skill.
  struct Good {
    std::string answer;
  } good[] = {{object}, {"```json\n" + object + "\n```"}, {"Here you go:\n" + object + "\nEnjoy!"}};
  for (const Good& g : good) {
    auto skill = gen_.parse_and_install(g.answer);
    ASSERT_TRUE(skill.has_value()) << g.answer << ": " << skill.error().text();
    EXPECT_EQ((*skill)->id, "tdd-flow");
    EXPECT_EQ((*skill)->source, "generated:llm");
    EXPECT_TRUE((*skill)->enabled);
    EXPECT_EQ((*skill)->tags, (std::vector<std::string>{"tdd", "test"}));
  }
  EXPECT_EQ(registry_->count(), 1u);  // the same id replaced

  // The start of each message tells which stage refused the answer: parsing (no JSON, or tags of
  // the wrong type), the check for id and name, or the install, which turns down the id
  // "../escape".
  struct Bad {
    std::string answer;
    std::string error_start;
  } bad[] = {
      {"I cannot write that skill.", "parse generated skill JSON: "},
      {R"({"id":"x","name":""})", "generated skill missing id or name"},
      {R"({"name":"only a name"})", "generated skill missing id or name"},
      {R"({"id":"../escape","name":"N"})", "install generated skill: "},
      {R"({"id":"t","name":"N","tags":"not a list"})", "parse generated skill JSON: "},
  };
  for (const Bad& b : bad) {
    auto r = gen_.parse_and_install(b.answer);
    ASSERT_FALSE(r.has_value()) << b.answer;
    EXPECT_TRUE(r.error().text().starts_with(b.error_start)) << r.error().text();
  }
  // The error quotes at most 200 characters of the answer.
  const std::string long_answer(500, 'z');
  const std::string error = gen_.parse_and_install(long_answer).error().text();
  // The closing bracket right after 200 z's proves the cut, as a longer quote would not match.
  EXPECT_NE(error.find("(content: " + std::string(200, 'z') + ")"), std::string::npos) << error;
  EXPECT_EQ(registry_->count(), 1u);
  // "t" is the id of the answer with bad tags: a skill that parsed only in part must not be
  // installed.
  EXPECT_FALSE(registry_->get("t"));
}

}  // namespace
}  // namespace zuvo::skills
