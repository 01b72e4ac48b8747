// A console save whose file cannot be written answers an error naming what was not saved, never
// its success answer: the profile, the wizard's last step, the router's routes and providers, the
// quotas. A folder stands where the file goes, so the write fails whoever runs the test.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "endpoints_fixture.h"
#include "llm/quota_manager.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

class UnwrittenSavesTest : public EndpointFixture {
 protected:
  // A folder (not empty, so no rename can replace it) where `name` is written.
  void block(const std::string& name) {
    fs::remove_all(data_ / name);
    ASSERT_TRUE(make_dirs(data_ / name));
    ASSERT_TRUE(write_file(data_ / name / "keep", "x"));
  }
  void unblock(const std::string& name) { fs::remove_all(data_ / name); }
};

TEST_F(UnwrittenSavesTest, ASaveThatCannotWriteNamesWhatWasNotSaved) {
  router_options_.quota_manager = std::make_shared<llm::QuotaManager>(
      data_ / "daily_usage.json", zuvo::testing::test_env(clock_, logs_.logger()));
  start_with_services();
  const std::string provider =
      R"({"id":"p1","name":"P","api_type":"openai","base_url":"http://127.0.0.1:9/v1","api_key":"k","model":"m1"})";
  struct Case {
    const char* name;
    std::vector<std::string> blocked;
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::vector<std::string> answer_parts;  // every one is in the answer
    const char* success;                    // the answer when the files can be written
  };
  const Case cases[] = {
      {"a name", {"config.yaml"}, "POST", "/api/profile", R"({"name":"Mimi"})", 500,
       {"profile not saved: the settings (config.yaml): "}, "{\"status\":\"ok\"}\n"},
      {"a persona and a name", {"identity.yaml", "config.yaml"}, "POST", "/api/profile",
       R"({"name":"Mimi","persona_text":"Be brief."})", 500,
       {"profile not saved: the persona (identity.yaml): ", "; the settings (config.yaml): "}, "{\"status\":\"ok\"}\n"},
      // Another text: a save of the persona in force writes nothing.
      {"the persona alone", {"identity.yaml"}, "POST", "/api/profile", R"({"persona_text":"Be briefer."})", 500,
       {"profile not saved: the persona (identity.yaml): "}, "{\"status\":\"ok\"}\n"},
      {"the wizard's last step", {"config.yaml"}, "POST", "/api/onboarding", R"({"action":"complete"})", 200,
       {R"("ok":false)", "保存配置失败: "}, "{\"ok\":true}\n"},
      {"a provider", {"llm_router.json"}, "POST", "/api/router/provider", provider, 500,
       {"not saved to llm_router.json"}, "{\"status\":\"added\",\"id\":\"p1\"}\n"},
      {"the routes", {"llm_router.json"}, "PUT", "/api/router/routes", R"({"default":"p1"})", 500,
       {"not saved to llm_router.json"}, "{\"status\":\"updated\"}\n"},
      {"a provider's removal", {"llm_router.json"}, "DELETE", "/api/router/provider", R"({"id":"p1"})", 500,
       {"not saved to llm_router.json"}, "{\"status\":\"removed\"}\n"},
      {"a quota", {"daily_usage.json"}, "PUT", "/api/router/quotas",
       R"({"id":"p1","daily_token_limit":5000,"enabled":true})", 500, {"quota not saved: "}, "{\"status\":\"ok\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.blocked) block(name);
    auto refused = call(c.method, c.target, c.body);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    for (const auto& part : c.answer_parts) EXPECT_NE(refused.body.find(part), std::string::npos) << refused.body;
    for (const auto& name : c.blocked) unblock(name);
    auto saved = call(c.method, c.target, c.body);
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, c.success);
  }
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
