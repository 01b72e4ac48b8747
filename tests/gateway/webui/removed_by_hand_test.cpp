// Every console write of a settings or state file goes over the file as it is on disk: a file the
// owner deleted while the program ran holds nothing, and one edited by hand keeps the edit. So a
// removed provider's key, a removed hub's password, a removed free key, contact, group or price
// never comes back from memory with the next change made on a page.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/contacts/contact_manager.h"
#include "endpoints_fixture.h"
#include "llm/catalog_overrides.h"
#include "llm/free_key_store.h"
#include "skills/hub_registry.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

class RemovedByHandTest : public EndpointFixture {
 protected:
  void SetUp() override {
    const Env env = zuvo::testing::test_env(clock_, logs_.logger());
    router_options_.free_keys = std::make_shared<llm::FreeKeyStore>(data_ / "free_llm_keys.json", env);
    router_options_.catalog_overrides = std::make_shared<llm::CatalogOverrideStore>(data_ / "catalog_overrides.json", env);
    contacts_ = std::make_shared<core::ContactManager>(data_, env);
    services_.contacts = contacts_;
    hubs_ = std::make_shared<skills::HubRegistry>(data_, "", env);
    ASSERT_TRUE(hubs_->load());
    services_.hubs = hubs_;
    start_with_services();
  }

  // A request that must succeed; its JSON answer.
  Json ok_call(const std::string& method, const std::string& target, const std::string& body) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return json_parse(r.body).value_or(Json());
  }
  std::string add_contact(const std::string& name, const std::string& prompt) {
    Json made = ok_call("POST", "/api/contacts", R"({"name":")" + name + R"(","system_prompt":")" + prompt + R"("})");
    return made.value("id", std::string());
  }
  // The JSON file as the owner edits it: read, changed by `edit`, written back.
  void edit_json(const fs::path& file, const std::function<void(Json&)>& edit) {
    auto text = read_file(file);
    ASSERT_TRUE(text) << file;
    auto parsed = json_parse(*text);
    ASSERT_TRUE(parsed) << *text;
    edit(*parsed);
    ASSERT_TRUE(write_file(file, json_dump_pretty(*parsed)));
  }

  std::shared_ptr<core::ContactManager> contacts_;
  std::shared_ptr<skills::HubRegistry> hubs_;
};

TEST_F(RemovedByHandTest, AConsoleWriteChangesOnlyItsOwnPartOfTheFileAsItIsNow) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void()> before;   // what the console made first
    std::function<void()> by_hand;  // what the owner then did to the file
    std::function<void()> after;    // the next change made on a page
    std::vector<std::string> gone;  // never in the file again
    std::vector<std::string> kept;  // in the file after the change
  };
  const auto provider = [](const std::string& id, const std::string& key) {
    return R"({"id":")" + id + R"(","name":"P","api_type":"openai","base_url":"http://127.0.0.1:9/v1","api_key":")" + key +
           R"(","model":"m1"})";
  };
  const auto prices = [](const std::string& model, const std::string& in, const std::string& out) {
    return R"({"providers":{"deepseek":{"models":{")" + model + R"(":{"cost_input":)" + in + R"(,"cost_output":)" + out +
           "}}}}}";
  };
  const auto remove = [this](const std::string& name) { return [this, name] { fs::remove(data_ / name); }; };
  std::string ann;
  std::string bob;
  const std::vector<Case> cases = {
      {"router file deleted", "llm_router.json",
       [&] { ok_call("POST", "/api/router/provider", provider("gone-p", "sk-removed-by-hand-1111")); }, remove("llm_router.json"),
       [&] { ok_call("POST", "/api/router/provider", provider("new-p", "sk-added-after-2222")); },
       {"sk-removed-by-hand-1111", "gone-p"}, {"sk-added-after-2222"}},
      {"router file edited", "llm_router.json",
       [&] {
         ok_call("POST", "/api/router/provider", provider("drop-p", "sk-dropped-by-hand-3333"));
         ok_call("POST", "/api/router/provider", provider("keep-p", "sk-kept-4444"));
       },
       [&] {
         edit_json(data_ / "llm_router.json", [](Json& j) {
           Json kept = Json::array();
           for (Json p : j["providers"]) {
             if (p["id"] == "drop-p") continue;
             p["model"] = "model-by-hand";
             kept.push_back(p);
           }
           j["providers"] = kept;
           j["routes"] = Json::object();
         });
       },
       [&] { ok_call("POST", "/api/router/provider", provider("third-p", "sk-third-5555")); },
       {"sk-dropped-by-hand-3333", "drop-p"}, {"model-by-hand", "sk-kept-4444", "sk-third-5555"}},
      {"hubs file deleted", "skill_hubs.json",
       [&] { ok_call("POST", "/api/skills/hubs", R"({"url":"https://gh:hub-s3cret-removed@git.example/a/b"})"); },
       remove("skill_hubs.json"), [&] { ok_call("POST", "/api/skills/hubs", R"({"url":"owner/added-after"})"); },
       {"hub-s3cret-removed", "git.example"}, {"owner/added-after"}},
      {"free keys file deleted", "free_llm_keys.json",
       [&] { ok_call("POST", "/api/router/free-provider/key", R"({"id":"groq","api_key":"gsk-removed-by-hand-6666"})"); },
       remove("free_llm_keys.json"),
       [&] { ok_call("POST", "/api/router/free-provider/key", R"({"id":"cerebras","api_key":"csk-added-after-7777"})"); },
       {"gsk-removed-by-hand-6666", "groq"}, {"csk-added-after-7777"}},
      {"contacts file edited", "contacts.json",
       [&] {
         ann = add_contact("Ann-removed", "ann prompt");
         bob = add_contact("Bob", "bob prompt");
       },
       [&] {
         edit_json(data_ / "contacts.json", [&](Json& j) {
           Json kept = Json::array();
           for (Json c : j) {
             if (c["id"] == ann) continue;
             if (c["id"] == bob) c["system_prompt"] = "prompt written by hand";
             kept.push_back(c);
           }
           j = kept;
         });
       },
       [&] { add_contact("Cid", "cid prompt"); }, {"Ann-removed", "bob prompt"},
       {"prompt written by hand", "Cid", std::string(core::kDefaultContactId)}},
      {"contacts file deleted", "contacts.json", [&] { add_contact("Dee-removed", "dee prompt"); }, remove("contacts.json"),
       [&] { add_contact("Eve", "eve prompt"); }, {"Dee-removed"}, {"Eve", std::string(core::kDefaultContactId)}},
      {"groups file deleted", "groups.json",
       [&] {
         ann = add_contact("Fay", "");
         ok_call("POST", "/api/groups",
                 R"({"name":"Group-removed","member_ids":[")" + ann + R"(","zuvo-default"]})");
       },
       remove("groups.json"),
       [&] { ok_call("POST", "/api/groups", R"({"name":"Group-after","member_ids":[")" + ann + R"(","zuvo-default"]})"); },
       {"Group-removed"}, {"Group-after"}},
      {"group removed by hand", "groups.json",
       [&] {
         ok_call("POST", "/api/groups", R"({"name":"Group-edited-out","member_ids":[")" + ann + R"(","zuvo-default"]})");
       },
       [&] {
         edit_json(data_ / "groups.json", [](Json& j) {
           Json kept = Json::array();
           for (const Json& g : j) {
             if (g["name"] != "Group-edited-out") kept.push_back(g);
           }
           j = kept;
         });
       },
       [&] { ok_call("POST", "/api/groups", R"({"name":"Group-later","member_ids":[")" + ann + R"(","zuvo-default"]})"); },
       {"Group-edited-out"}, {"Group-after", "Group-later"}},
      {"prices edited", "catalog_overrides.json", [&] { ok_call("POST", "/api/router/catalog/update", prices("m-a", "1.25", "2.25")); },
       [&] {
         edit_json(data_ / "catalog_overrides.json",
                   [](Json& j) { j["providers"]["deepseek"]["models"]["m-a"] = Json{{"cost_input", 7.5}, {"cost_output", 8.5}}; });
       },
       [&] { ok_call("POST", "/api/router/catalog/update", prices("m-b", "3", "4")); }, {"1.25", "2.25"}, {"7.5", "8.5", "m-b"}},
      {"prices file deleted", "catalog_overrides.json", [] {}, remove("catalog_overrides.json"),
       [&] { ok_call("POST", "/api/router/catalog/update", prices("m-c", "5", "6")); }, {"m-a", "m-b", "7.5"}, {"m-c"}},
      {"settings file deleted", "config.yaml",
       [&] {
         ok_call("PUT", "/api/config", R"({"llm.model":"model-removed-by-hand"})");
         ok_call("POST", "/api/profile", R"({"name":"Zuvo","persona_text":""})");
       },
       remove("config.yaml"), [&] { ok_call("POST", "/api/profile", R"({"name":"Zuvo-after","persona_text":""})"); },
       {"model-removed-by-hand"}, {"Zuvo-after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    c.by_hand();
    c.after();
    auto text = read_file(data_ / c.file);
    ASSERT_TRUE(text) << c.file;
    for (const std::string& g : c.gone) EXPECT_EQ(text->find(g), std::string::npos) << g << " back in\n" << *text;
    for (const std::string& k : c.kept) EXPECT_NE(text->find(k), std::string::npos) << k << " not in\n" << *text;
  }
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
