// The emotion engine and the skill registry reach the pipeline through their adapters.
#include "agent/ports/engine_adapters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/pipeline/pipeline_fixture.h"
#include "eq/eq_engine.h"
#include "skills/registry.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

// The trigger's three words all occur in the question the first test asks, "please deploy my
// application to the server", so rewording one side alone can stop the match. Only the content
// differs between callers.
skills::Skill deploy_skill(std::string content) {
  skills::Skill skill;
  skill.id = "deploy-app";
  skill.name = "Deploy helper";
  skill.description = "Deploys an application to the server";
  skill.trigger = "deploy application server";
  skill.tags = {"deploy"};
  skill.content = std::move(content);
  skill.enabled = true;
  return skill;
}

TEST_F(PipelineTest, RealEngineAndRegistryFeedTheUserPromptOnly) {
  zuvo::testing::TempDir dir;
  auto registry = std::make_shared<skills::Registry>(dir.path(), zuvo::testing::test_env(clock, log.logger()));
  ASSERT_TRUE(registry->add(deploy_skill("STEP ONE: build the release.")));
  auto engine = std::make_shared<eq::EQEngine>(nullptr, log.logger(), clock);
  // Both adapters are in place before the first ask, so one question goes through the engine and
  // the registry together.
  services.eq = make_emotion_advisor(engine);
  components.skills = make_skill_library(registry);
  auto model = streaming({ScriptedTurn::text("ok")});

  ASSERT_TRUE(ask("please deploy my application to the server"));
  const std::string prompt = model->requests()[0].system_prompt;
  EXPECT_TRUE(prompt.starts_with("You are Mimi, a cat.")) << prompt;
  EXPECT_NE(prompt.find("STEP ONE: build the release."), std::string::npos) << prompt;
  EXPECT_EQ(engine->rapport().state()["total_messages"], 1);

  // The text is the same as before, so only the chat can account for the missing skill text and
  // the unchanged count.
  ASSERT_TRUE(ask("please deploy my application to the server", "system-heartbeat"));
  EXPECT_EQ(model->requests()[1].system_prompt.find("STEP ONE"), std::string::npos);
  EXPECT_EQ(engine->rapport().state()["total_messages"], 1);  // system chats leave the engine alone

  // A missing engine or registry yields a null adapter, not an object wrapping nothing.
  EXPECT_EQ(make_emotion_advisor(nullptr), nullptr);
  EXPECT_EQ(make_skill_library(nullptr), nullptr);
}

// A skill's text is cut for the prompt: a key standing across the cut shows none of its bytes there,
// only its name, whichever side of the cut it starts on.
TEST_F(PipelineTest, ASkillsSecretIsNamedBeforeItsTextIsCut) {
  const std::string key = "sk-skill-Qv81Zr2Lm0";
  // Counts the key's bytes ahead of the cut: with its 19 bytes, the last case leaves just one
  // beyond it.
  for (const std::size_t before_cut : {std::size_t{3}, std::size_t{10}, key.size() - 1}) {
    SCOPED_TRACE(before_cut);
    zuvo::testing::TempDir dir;
    auto registry = std::make_shared<skills::Registry>(dir.path(), zuvo::testing::test_env(clock, log.logger()));
    // The filler places the key against the cut at 2000: for 3, the key starts at offset 1997.
    ASSERT_TRUE(registry->add(deploy_skill(std::string(2000 - before_cut, 'x') + key + " then restart")));
    const SecretsSource secrets = [key] { return KnownSecrets{.values = {{"llm.api_key", key}}, .credentials = {}}; };
    const std::string text = make_skill_library(registry, secrets)->skill_full_content({"deploy-app"});
    // Prefixes start at three bytes because "sk" alone also occurs in words such as "skill".
    for (std::size_t n = 3; n <= key.size(); ++n) EXPECT_EQ(text.find(key.substr(0, n)), std::string::npos) << n;
    // The name replaces the key before the cut, so the name itself is cut: 3 leaves "xxx[se", 10
    // leaves "xxx[secret:ll".
    EXPECT_NE(text.find("xxx" + std::string("[secret:llm.api_key]").substr(0, before_cut)), std::string::npos) << text.substr(text.size() - 120);
  }
}

}  // namespace
}  // namespace zuvo::agent::testing
