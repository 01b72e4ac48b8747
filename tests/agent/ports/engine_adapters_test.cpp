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

TEST_F(PipelineTest, RealEngineAndRegistryFeedTheUserPromptOnly) {
  zuvo::testing::TempDir dir;
  auto registry = std::make_shared<skills::Registry>(dir.path(), zuvo::testing::test_env(clock, log.logger()));
  skills::Skill skill;
  skill.id = "deploy-app";
  skill.name = "Deploy helper";
  skill.description = "Deploys an application to the server";
  skill.trigger = "deploy application server";
  skill.tags = {"deploy"};
  skill.content = "STEP ONE: build the release.";
  skill.enabled = true;
  ASSERT_TRUE(registry->add(skill));
  auto engine = std::make_shared<eq::EQEngine>(nullptr, log.logger(), clock);
  services.eq = make_emotion_advisor(engine);
  components.skills = make_skill_library(registry);
  auto model = streaming({ScriptedTurn::text("ok")});

  ASSERT_TRUE(ask("please deploy my application to the server"));
  const std::string prompt = model->requests()[0].system_prompt;
  EXPECT_TRUE(prompt.starts_with("You are Mimi, a cat.")) << prompt;
  EXPECT_NE(prompt.find("STEP ONE: build the release."), std::string::npos) << prompt;
  EXPECT_EQ(engine->rapport().state()["total_messages"], 1);

  ASSERT_TRUE(ask("please deploy my application to the server", "system-heartbeat"));
  EXPECT_EQ(model->requests()[1].system_prompt.find("STEP ONE"), std::string::npos);
  EXPECT_EQ(engine->rapport().state()["total_messages"], 1);  // system chats leave the engine alone

  EXPECT_EQ(make_emotion_advisor(nullptr), nullptr);
  EXPECT_EQ(make_skill_library(nullptr), nullptr);
}

}  // namespace
}  // namespace zuvo::agent::testing
