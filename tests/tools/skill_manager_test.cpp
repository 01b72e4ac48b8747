/*
 * Drives the skill manager tool with JSON arguments, as a model would send them, and compares its
 * answers with the expected text. The fixture gives each test a fresh tool over a real skill
 * registry, a fake hub list and a callback that notes saved skills in a vector. Calls within a
 * test share that state, so an answer depends on the calls before it and the table rows must keep
 * their order. A refusal such as a missing id comes back as ordinary answer text beginning with
 * "Error: "; arguments that do not decode come back as a failed result instead.
 */
#include "tools/skill_manager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/call_secrets.h"
#include "base/json.h"
#include "base/secret_masker.h"
#include "service_fakes.h"
#include "skills/registry.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/time_zone.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::FakeHubs;
using testing::run_tool;

class SkillManagerToolTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, which get prints as
    // "2023-11-14 22:13". The clock is set before any skill is saved, since the saved times are
    // read from it.
    clock_.set(Time{} + std::chrono::seconds(1700000000));
    registry_ = std::make_shared<skills::Registry>(data_, zuvo::testing::test_env(clock_, zuvo::discard_logger()));
    hubs_ = std::make_shared<FakeHubs>();
    // Each save the tool reports becomes one string of four parts joined by bars, so a test can
    // compare the whole history at once. A skill without a source leaves the last part empty, as
    // in "git-flow|Git flow|knowledge|".
    tool_ = std::make_unique<SkillManagerTool>(
        registry_, hubs_,
        [this](const std::string& id, const std::string& name, const std::string& category, const std::string& source) {
          growth_.push_back(id + "|" + name + "|" + category + "|" + source);
        });
  }
  std::string run(std::string_view args) { return run_tool(*tool_, args); }

  // Keeps the printed hour at 22 whatever zone the machine is set to; eight hours further east the
  // same instant would print as 2023-11-15 06:13.
  zuvo::testing::ScopedTimeZone tz_{"UTC"};
  zuvo::FakeClock clock_;
  std::shared_ptr<skills::Registry> registry_;
  std::shared_ptr<FakeHubs> hubs_;
  std::unique_ptr<SkillManagerTool> tool_;
  std::vector<std::string> growth_;
};

// One registry lives through the whole table. Saving docker a second time replaces it, so the
// total stays at 2 and the later get shows "docker compose". The search for "DEPLOY" finds Docker
// through its tag "deploy" alone: tags are searched and case is ignored. By contrast, get with
// "Docker" fails because ids match exactly. The list counts odd among its 3 skills but prints no
// heading for the category misc.
TEST_F(SkillManagerToolTest, SkillActionsAndRefusals) {
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"action":"list"})", "No skills learned yet. Use 'create' to add skills from analyzed projects."},
      {R"({"action":"create","name":"n","content":"c"})", "Error: id is required for create"},
      {R"({"action":"create","id":"a","content":"c"})", "Error: name is required for create"},
      {R"({"action":"create","id":"a","name":"n"})", "Error: content is required for create"},
      {R"({"action":"create","id":"../x","name":"n","content":"c"})", ""},  // the registry's refusal, checked below
      {R"({"action":"create","id":"git-flow","name":"Git flow","content":"branch, then merge"})",
       "Skill 'Git flow' (git-flow) saved successfully! Total skills: 1"},
      {R"({"action":"create","id":"docker","name":"Docker","description":"containers","category":"tool",)"
       R"("source":"github:a/b","tags":["ops","deploy"],"content":"docker run"})",
       "Skill 'Docker' (docker) saved successfully! Total skills: 2"},
      {R"({"action":"create","id":"docker","name":"Docker","description":"containers","category":"tool",)"
       R"("source":"github:a/b","tags":["ops","deploy"],"content":"docker compose"})",
       "Skill 'Docker' (docker) saved successfully! Total skills: 2"},
      {R"({"action":"create","id":"odd","name":"Odd","content":"x","category":"misc"})",
       "Skill 'Odd' (odd) saved successfully! Total skills: 3"},
      {R"({"action":"search"})", "Error: query is required for search"},
      {R"({"action":"search","query":"kubernetes"})", "No skills found matching 'kubernetes'"},
      {R"({"action":"search","query":"DEPLOY"})",
       "Found 1 skills matching 'DEPLOY':\n\n- **Docker** [tool] (id: docker)\n  containers\n  Source: github:a/b\n"
       "  Tags: ops, deploy\n\n"},
      {R"({"action":"list"})",
       "=== Learned Skills (3) ===\n\n🔧 Tool (1):\n  - Docker (id: docker) — containers\n\n"
       "📚 Knowledge (1):\n  - Git flow (id: git-flow) — \n\n"},
      {R"({"action":"get"})", "Error: id is required for get"},
      {R"({"action":"get","id":"Docker"})", "Skill 'Docker' not found"},
      {R"({"action":"get","id":"docker"})",
       "=== Skill: Docker ===\nID: docker\nCategory: tool\nSource: github:a/b\nTags: ops, deploy\n"
       "Created: 2023-11-14 22:13\nUpdated: 2023-11-14 22:13\n\n--- Content ---\n\ndocker compose"},
      {R"({"action":"remove"})", "Error: id is required for remove"},
      {R"({"action":"remove","id":"odd"})", "Skill 'odd' removed. Remaining: 2"},
      {R"({"action":"remove","id":"odd"})", "Error: skill not found: odd"},
      {R"({"action":"forget"})",
       "Error: action must be one of: create, search, list, get, remove, add_hub, remove_hub, list_hubs"},
  };
  for (const Case& c : cases) {
    const std::string answer = run(c.args);
    // An empty expected answer stands for "some refusal": the prefix is checked and the wording is
    // left open.
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with("Error: ")) << answer;
      continue;
    }
    EXPECT_EQ(answer, c.answer) << c.args;
  }
  // Growth is recorded for every saved skill, with the defaulted category, and only after a save.
  EXPECT_EQ(growth_, (std::vector<std::string>{"git-flow|Git flow|knowledge|", "docker|Docker|tool|github:a/b",
                                               "docker|Docker|tool|github:a/b", "odd|Odd|misc|"}));
  // The default category is in the stored skill itself, not just filled in when a skill is shown.
  EXPECT_EQ(registry_->get("git-flow")->category, "knowledge");
  // Creating a skill through the tool does not switch it on.
  EXPECT_FALSE(registry_->get("git-flow")->enabled);
}

// A skill rewritten from what get showed keeps its secrets: each name the model writes is put back;
// an unknown one, or one the skill's text did not show (a new skill shows none), is refused, the
// skill as it was.
TEST_F(SkillManagerToolTest, CreatePutsBackTheSecretsItsTextsName) {
  // Both secrets are known to the call, but only the first occurs in the skill. The second shows
  // that being known is not enough for a name to be accepted.
  const Context ctx = with_call_secrets(Context::background(), [] {
    KnownSecrets s;
    s.add("llm.api_key", "sk-skill-KEY-0123456789");
    s.add("gateway.qq.token", "qq-other-TOKEN-987654");
    return s;
  });
  skills::Skill skill;
  skill.id = "deploy";
  skill.name = "Deploy";
  skill.content = "export KEY=sk-skill-KEY-0123456789\nrun";
  // Added straight to the registry, past the tool, so that the stored text holds the secret's real
  // value from the start.
  ASSERT_TRUE(registry_->add(std::move(skill)));
  // The tool's answer goes through the masker, which writes [secret:llm.api_key] where the value
  // stood. The result is the text a model would see and edit.
  const std::string shown = SecretMasker(call_secrets(ctx), SecretView::kNames).masked(run(R"({"action":"get","id":"deploy"})"));
  // Skips the heading itself: "--- Content ---" is 15 characters and the two line breaks after it
  // make 17.
  const std::string content = shown.substr(shown.find("--- Content ---\n\n") + 17);
  EXPECT_EQ(content, "export KEY=[secret:llm.api_key]\nrun");
  const auto create = [&](const std::string& text) {
    return run_tool(*tool_, json_dump(Json{{"action", "create"}, {"id", "deploy"}, {"name", "Deploy"}, {"content", text}}), ctx);
  };
  // The create call in the failure message runs only if the expectation fails, so a passing test
  // saves once here.
  EXPECT_TRUE(create(content + " --fast").starts_with("Skill 'Deploy' (deploy) saved")) << create(content + " --fast");
  EXPECT_EQ(registry_->get("deploy")->content, "export KEY=sk-skill-KEY-0123456789\nrun --fast");
  // The name llm.api_key-2 must not be taken for the known llm.api_key with something after it.
  EXPECT_TRUE(create("export KEY=[secret:llm.api_key-2]").starts_with("Error: the content names secrets"));
  EXPECT_TRUE(create(content + "\nexport QQ=[secret:gateway.qq.token]").starts_with("Error: the content names [secret:gateway.qq.token]"));
  // Either refused call would have replaced the whole content; what is stored is still the text of
  // the last successful save.
  EXPECT_EQ(registry_->get("deploy")->content, "export KEY=sk-skill-KEY-0123456789\nrun --fast");
  // Content that was accepted for deploy is refused for fresh: an id with no stored skill has no
  // earlier text that could have shown the name.
  const std::string fresh = run_tool(
      *tool_, json_dump(Json{{"action", "create"}, {"id", "fresh"}, {"name", "Fresh"}, {"content", content}}), ctx);
  EXPECT_TRUE(fresh.starts_with("Error: the content names [secret:llm.api_key]")) << fresh;
  EXPECT_EQ(registry_->get("fresh"), nullptr);
}

// Takes one hub list from empty to empty again. A hub added without a name is listed under its
// URL. Adding that URL again is refused even under another name, so the URL decides what counts as
// a duplicate, while removal goes by id.
TEST_F(SkillManagerToolTest, HubActionsAndRefusals) {
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"action":"list_hubs"})",
       "No Skill Hubs registered. Use 'add_hub' to add a GitHub repository as a skill source."},
      {R"({"action":"add_hub"})", "Error: url is required for add_hub (GitHub repo like 'owner/repo')"},
      {R"({"action":"add_hub","url":"ulbo/superpowers"})",
       "✅ Skill Hub added successfully!\nName: \nURL: ulbo/superpowers\nTotal hubs: 1\n\n"
       "The hub is now visible in the WebUI Skills page → 技能中心 tab."},
      {R"({"action":"add_hub","url":"ulbo/superpowers","name":"Again"})",
       "Error adding hub: hub with URL \"ulbo/superpowers\" already exists (id=hub-1)"},
      {R"({"action":"list_hubs"})",
       "=== Skill Hubs (1) ===\n\n📦 **ulbo/superpowers** (id: hub-1)\n  URL: github.com/ulbo/superpowers\n"
       "  Source: zuvo | Added: 0001-01-01\n\n"},
      {R"({"action":"remove_hub"})", "Error: id is required for remove_hub"},
      {R"({"action":"remove_hub","id":"nope"})", "Error: hub \"nope\" not found"},
      {R"({"action":"remove_hub","id":"hub-1"})", "Hub 'hub-1' removed. Remaining hubs: 0"},
      {R"({"action":"add_hub","url":"https://u:[secret:hub-1-password]@hub.example/x"})",
       "Error: a hub's address is stored as given: a secret's name ([secret:...]) is not put back into it, as a "
       "secret goes only to the host it was given for; the owner adds such a hub with its password in the console"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), c.answer) << c.args;

  // The arguments in the loop are complete for their actions, so the answer can only be due to the
  // null hub registry.
  SkillManagerTool no_hubs(registry_, nullptr);
  for (std::string args :
       {R"({"action":"add_hub","url":"a/b"})", R"({"action":"remove_hub","id":"x"})", R"({"action":"list_hubs"})"}) {
    EXPECT_EQ(run_tool(no_hubs, args), "Error: hub registry not initialized") << args;
  }
  // These arguments lack an id as well, yet the error is about decoding: a tags value that is not
  // a list ends the call before any required field is checked.
  auto bad = no_hubs.execute(Context::background(), R"({"action":"create","tags":"one"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("parse args: ")) << bad.error().text();
}

}  // namespace
}  // namespace zuvo::tools
