// The model router group over real sockets: providers without keys, catalog, routes, statistics,
// add / replace / remove with the store, test, free pool, health, prices, quotas and usage.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/files.h"
#include "endpoints_fixture.h"
#include "llm/catalog_overrides.h"
#include "llm/free_key_store.h"
#include "llm/provider_store.h"
#include "llm/quota_manager.h"
#include "base/text.h"
#include "llm/vendor_catalog.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/model_stand_ins.h"
#include "support/stand_in_question.h"

namespace zuvo::gateway::webui::testing {
namespace {

class RouterRoutesTest : public EndpointFixture {
 protected:
  // The router build_services() makes gets the free keys, catalog overrides and quotas.
  void attach_stores() {
    const Env env = zuvo::testing::test_env(clock_, logs_.logger());
    router_options_.free_keys = std::make_shared<llm::FreeKeyStore>(data_ / "free_llm_keys.json", env);
    router_options_.catalog_overrides =
        std::make_shared<llm::CatalogOverrideStore>(data_ / "catalog_overrides.json", env);
    router_options_.quota_manager = std::make_shared<llm::QuotaManager>(data_ / "daily_usage.json", env);
  }
  std::string provider_body(const std::string& id, const std::string& key, const std::string& base = "http://127.0.0.1:9/v1") {
    return R"({"id":")" + id + R"(","name":"P","api_type":"openai","base_url":")" + base + R"(","api_key":")" + key +
           R"(","model":"m1","max_tokens":1000,"temperature":0.5,"description":"first"})";
  }
  std::string stored_key(const std::string& id) {
    auto c = router_->get_provider_config(id);
    return c ? c->api_key : "<none>";
  }
};

TEST_F(RouterRoutesTest, ProvidersAreAddedKeptAndRemovedWithoutShowingKeys) {
  attach_stores();
  build_services();
  start();
  const std::string key(kSentinel);
  auto r = call("POST", "/api/router/provider", provider_body("p1", key));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"added\",\"id\":\"p1\"}\n");
  // The first provider becomes the default route, in the running router and in the store.
  EXPECT_EQ(call_json("GET", "/api/router/routes"), Json::parse(R"({"default":"p1"})"));
  EXPECT_EQ(provider_store_->routes().at("default"), "p1");
  ASSERT_EQ(provider_store_->providers().size(), 1u);
  EXPECT_EQ(provider_store_->providers()[0].source, "runtime");
  EXPECT_EQ(provider_store_->providers()[0].api_key, key);

  Json list = call_json("GET", "/api/router/providers");
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "api_type", "base_url", "model", "max_tokens", "temperature",
                                            "enabled", "healthy", "description", "has_key", "in_settings_file"}));
  EXPECT_EQ(list[0]["in_settings_file"], false);
  EXPECT_EQ(list[0]["has_key"], true);

  // An edit without a key keeps it while the address and type stay; a second provider leaves the
  // default alone.
  EXPECT_EQ(call("PUT", "/api/router/provider", provider_body("p1", "")).status, 200);
  EXPECT_EQ(stored_key("p1"), key);
  EXPECT_EQ(call("POST", "/api/router/provider", provider_body("p2", "other-key")).status, 200);
  EXPECT_EQ(call_json("GET", "/api/router/routes")["default"], "p1");
  EXPECT_EQ(router_->get_provider_config("p1")->description, "first");

  run_cases({
      {"POST", "/api/router/provider", "{", 400, "invalid json\n"},
      {"POST", "/api/router/provider", R"({"id":"x","max_tokens":"big"})", 400, "invalid json\n"},
      {"POST", "/api/router/provider", R"({"name":"no id"})", 500, "provider ID is required\n"},
      {"DELETE", "/api/router/provider", R"({"id":"ghost"})", 200, "{\"status\":\"removed\"}\n"},
      {"DELETE", "/api/router/provider", R"({"id":"p2"})", 200, "{\"status\":\"removed\"}\n"},
      {"DELETE", "/api/router/provider", "nope", 400, "invalid json\n"},
      {"PUT", "/api/router/routes", R"({"default":"p1","coding":"p1"})", 200, "{\"status\":\"updated\"}\n"},
      {"PUT", "/api/router/routes", R"({"default":1})", 400, "invalid json\n"},
      {"POST", "/api/router/test", R"({"id":"ghost"})", 200,
       "{\"status\":\"error\",\"error\":\"provider \\\"ghost\\\" not found or not enabled\"}\n"},
      {"POST", "/api/router/test", "x", 400, "invalid json\n"},
  });
  EXPECT_FALSE(provider_store_->has_provider("p2"));
  EXPECT_EQ(provider_store_->routes().at("coding"), "p1");
  // The store file holds the key (mode 0600); no answer or log line did.
  expect_logs_clean();
}

// The page's test of a provider asks the chat address a question, on either wire, and says OK only
// when an answer came; otherwise it names what the service said.
TEST_F(RouterRoutesTest, TheProviderTestSaysOkOnlyWhenAnAnswerCame) {
  real_model_clients_ = true;
  build_services();
  start();
  zuvo::testing::FakeOpenAIServer openai;
  zuvo::testing::FakeAnthropicServer anthropic;
  const std::string openai_body = provider_body("o", "sk-test-openai", openai.base_url());
  const std::string anthropic_body =
      replace_all(provider_body("a", "sk-test-anthropic", anthropic.base_url()), R"("api_type":"openai")", R"("api_type":"anthropic")");
  ASSERT_EQ(call("POST", "/api/router/provider", openai_body).status, 200);
  ASSERT_EQ(call("POST", "/api/router/provider", anthropic_body).status, 200);
  const std::string web_page = "<!DOCTYPE html><html><body>Parked domain</body></html>";
  struct Case {
    const char* name;
    zuvo::testing::FakeModelReply reply;
    std::string page;  // not empty: the chat address answers this web page instead
    std::string want;  // "" = {"status":"ok"}; else the start of the error shown
  };
  const Case cases[] = {
      {"an answer", zuvo::testing::FakeModelReply::text({"h"}), "", ""},
      {"402", zuvo::testing::FakeModelReply::error(402, R"({"error":{"message":"Payment Required"}})"), "",
       "connection test: the account needs payment or credit: stream api error (status 402)"},
      {"an auth error in a 200 answer",
       zuvo::testing::FakeModelReply::in_ok_answer(
           zuvo::testing::FakeModelReply::error(401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})")),
       "", "connection test: the service refused the key: stream api error (status 200)"},
      {"a web page", {}, web_page, "connection test: no answer came: temporary failure, the service answered with a web page"},
  };
  for (auto* service : {static_cast<zuvo::testing::FakeModelService*>(&openai),
                        static_cast<zuvo::testing::FakeModelService*>(&anthropic)}) {
    const bool is_openai = service == &openai;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", is_openai ? "OpenAI" : "Anthropic", c.name));
      if (c.page.empty()) {
        service->enqueue(c.reply);
      } else {
        service->server().on("POST", is_openai ? "/v1/chat/completions" : "/v1/messages",
                             zuvo::testing::reply_body("text/html", c.page));
      }
      const auto r = call("POST", "/api/router/test", is_openai ? R"({"id":"o"})" : R"({"id":"a"})");
      ASSERT_EQ(r.status, 200) << r.body;
      const Json answer = Json::parse(r.body);
      if (c.want.empty()) {
        EXPECT_EQ(answer, Json::parse(R"({"status":"ok"})"));
        continue;
      }
      EXPECT_EQ(answer["status"], "error");
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.want)) << r.body;
      EXPECT_EQ(r.body.find("sk-test-"), std::string::npos) << r.body;
    }
  }
}

// The page's test offers the model the tools the agent's questions offer, all of them.
TEST_F(RouterRoutesTest, TheProviderTestOffersTheAgentsTools) {
  real_model_clients_ = true;
  build_services();
  for (const char* name : {"shell_exec", "read_file", "http_request"}) {
    llm::ToolDef tool;
    tool.function.name = name;
    tool.function.parameters = R"({"type":"object","properties":{}})";
    agent_->tools.push_back(std::move(tool));
  }
  start();
  zuvo::testing::ModelStandIn service(zuvo::testing::StandInKind::kAnswers);
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p", "sk-test-p", service.base_url())).status, 200);
  const auto r = call("POST", "/api/router/test", R"({"id":"p"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["status"], "ok") << r.body;
  const auto asked = service.server().requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  const Json body = Json::parse(asked[0].body);
  std::vector<std::string> offered;
  for (const auto& tool : body["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"shell_exec", "read_file", "http_request"})) << asked[0].body;
}

// The page's test says OK exactly when a console question to the same service gets an answer:
// against every stand-in service, on both wires, through the client the router asks with, within
// its limits (a held first answer is waited for).
TEST_F(RouterRoutesTest, TheProviderTestGivesTheVerdictAConsoleQuestionGets) {
  real_model_clients_ = true;
  build_services();
  start();
  for (const auto wire : {zuvo::testing::StandInWire::kOpenAI, zuvo::testing::StandInWire::kAnthropic}) {
    const std::string api_type = wire == zuvo::testing::StandInWire::kOpenAI ? "openai" : "Anthropic";
    for (const auto& row : zuvo::testing::stand_in_kinds()) {
      SCOPED_TRACE(api_type + ", " + std::string(row.name));
      const bool question =
          zuvo::testing::stand_in_question_answered(row.kind, std::string(zuvo::testing::stand_in_provider(wire)));
      zuvo::testing::ModelStandIn service(row.kind);
      ASSERT_EQ(call("POST", "/api/router/provider",
                     replace_all(provider_body("p", "sk-test-p", service.base_url()), R"("api_type":"openai")",
                                 R"("api_type":")" + api_type + R"(")"))
                    .status,
                200);
      const auto r = zuvo::testing::through_stand_in(service, row.kind,
                                                     [&] { return call("POST", "/api/router/test", R"({"id":"p"})"); });
      ASSERT_EQ(r.status, 200) << r.body;
      const Json answer = Json::parse(r.body);
      EXPECT_EQ(answer["status"] == "ok", question) << r.body;
      EXPECT_EQ(question, zuvo::testing::stand_in_answers_questions(row.kind));
      const auto asked = service.server().requests_to(wire == zuvo::testing::StandInWire::kOpenAI
                                                          ? "/v1/chat/completions"
                                                          : "/v1/messages");
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(Json::parse(asked[0].body)["stream"], true);
    }
  }
}

// An edit that leaves the key empty keeps the stored key while the scheme, host and port stay,
// whatever else of the address changes; another scheme, host or port without a key is refused and
// leaves the provider as it was.
TEST_F(RouterRoutesTest, AnEditKeepsTheKeyOnlyForItsHost) {
  attach_stores();
  build_services();
  start();
  const std::string key(kSentinel);
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p1", key, "http://127.0.0.1:9/v1")).status, 200);
  struct Case {
    std::string base, key;
    int status;
    std::string stored_key, stored_base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/v1/", "", 200, key, "http://127.0.0.1:9/v1/"},  // a trailing "/"
      {"http://127.0.0.1:9/api/v2", "", 200, key, "http://127.0.0.1:9/api/v2"},
      {"https://127.0.0.1:9/v1", "", 400, key, "http://127.0.0.1:9/api/v2"},   // another scheme
      {"http://127.0.0.1:10/v1", "", 400, key, "http://127.0.0.1:9/api/v2"},   // another port
      {"http://localhost:9/v1", "", 400, key, "http://127.0.0.1:9/api/v2"},  // another name is another host
      {"http://evil.example\\\\@127.0.0.1:9/v1", "", 400, key, "http://127.0.0.1:9/api/v2"},
      {"http://localhost:9/v1", "new-key-for-localhost", 200, "new-key-for-localhost", "http://localhost:9/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = call("PUT", "/api/router/provider", provider_body("p1", c.key, c.base));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "api_key: the stored key is sent only to the address it was given for (scheme, host and port): "
                        "enter it again for a new or changed address\n");
    }
    EXPECT_EQ(stored_key("p1"), c.stored_key);
    EXPECT_EQ(router_->get_provider_config("p1")->base_url, c.stored_base);
    ASSERT_EQ(provider_store_->providers().size(), 1u);
    EXPECT_EQ(provider_store_->providers()[0].api_key, c.stored_key);
  }
  expect_logs_clean();
}

// The owner edits llm_router.json by hand while the program runs; the page, still showing what the
// program read, saves another field (sending back the whole form, as an older page did, or only the
// changed field): the file keeps every hand edit, of that provider and of the others.
TEST_F(RouterRoutesTest, AnEditWritesOnlyTheChangedFieldsOverTheFileAsItIsNow) {
  attach_stores();
  build_services();
  start();
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p1", "sk-page-key-0123456789")).status, 200);
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p2", "sk-other-key-0123456789")).status, 200);
  const auto file = data_ / "llm_router.json";
  std::string whole_form = provider_body("p1", "");
  whole_form.replace(whole_form.find("1000"), 4, "2000");
  struct Case {
    std::string name;
    std::string body;  // the page's save of max_tokens
    int64_t max_tokens;
    std::string hand_key, hand_model;
  };
  const Case cases[] = {
      {"whole form sent back", whole_form, 2000, "sk-hand-key-0123456789", "m-hand"},
      {"only the change", R"({"id":"p1","max_tokens":3000})", 3000, "sk-hand-key-9876543210", "m-hand-again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // By hand: p1 moves to another host with its own key and model; p2 gets another model.
    auto hand = read_file(file);
    ASSERT_TRUE(hand);
    Json edited = Json::parse(*hand);
    edited["providers"][0]["base_url"] = "http://127.0.0.1:19/v1";
    edited["providers"][0]["api_key"] = c.hand_key;
    edited["providers"][0]["model"] = c.hand_model;
    edited["providers"][1]["model"] = c.hand_model + "-2";
    ASSERT_TRUE(write_file(file, edited.dump(2)));

    auto r = call("POST", "/api/router/provider", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = llm::read_provider_store(file);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->providers.size(), 2u);
    const llm::ProviderStoreEntry& p1 = stored->providers[0];
    EXPECT_EQ(p1.max_tokens, c.max_tokens);
    EXPECT_EQ(p1.base_url, "http://127.0.0.1:19/v1");
    EXPECT_EQ(p1.api_key, c.hand_key);
    EXPECT_EQ(p1.model, c.hand_model);
    EXPECT_EQ(p1.description, "first");
    EXPECT_EQ(stored->providers[1].model, c.hand_model + "-2");
    // The running router takes the record as saved: the hand-set key goes with its own address.
    EXPECT_EQ(router_->get_provider_config("p1")->base_url, "http://127.0.0.1:19/v1");
    EXPECT_EQ(stored_key("p1"), c.hand_key);
  }

  // A move of the address on the page is checked against the key the file holds now: the key set
  // by hand for one host never goes to another without being given again.
  auto r = call("POST", "/api/router/provider", R"({"id":"p1","base_url":"http://127.0.0.1:29/v1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "api_key: the stored key is sent only to the address it was given for (scheme, host and port): "
                    "enter it again for a new or changed address\n");
  auto stored = llm::read_provider_store(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->providers[0].base_url, "http://127.0.0.1:19/v1");

  // A file the owner left unreadable is never written over; the running router is left as it was.
  ASSERT_TRUE(write_file(file, "{ not json"));
  r = call("POST", "/api/router/provider", R"({"id":"p1","model":"m-page"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("not saved to llm_router.json, which cannot be read now (nothing changed): "
                                 "parse provider store: "))
      << r.body;
  EXPECT_EQ(read_file(file).value_or(""), "{ not json");
  EXPECT_EQ(router_->get_provider_config("p1")->model, "m-hand-again");
}

// The roles the page shows sent back with one changed, after the owner set another role in
// llm_router.json by hand: the hand-set role stays; a role sent unset is dropped; a role the page
// does not show (another page's, or one added by hand) stays, save after save.
TEST_F(RouterRoutesTest, ARoutesSaveWritesOnlyTheRolesChangedOnThePage) {
  attach_stores();
  build_services();
  start();
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p1", "k1")).status, 200);
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p2", "k2")).status, 200);
  ASSERT_EQ(call("PUT", "/api/router/routes", R"({"default":"p1","coding":"p1","chat":"p1"})").status, 200);
  const auto file = data_ / "llm_router.json";
  Json edited = Json::parse(read_file(file).value_or("{}"));
  edited["routes"]["coding"] = "p2";
  edited["routes"]["vision"] = "p1";
  ASSERT_TRUE(write_file(file, edited.dump(2)));
  // As the page showed it: default and coding on p1; the owner moves default and unsets chat.
  auto r = call("PUT", "/api/router/routes", R"({"default":"p2","coding":"p1","chat":null,"brain":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = llm::read_provider_store(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->routes, (llm::RouteTable{{"coding", "p2"}, {"default", "p2"}, {"vision", "p1"}}));
  EXPECT_EQ(call_json("GET", "/api/router/routes"), Json::parse(R"({"coding":"p2","default":"p2","vision":"p1"})"));
  // A second save of the page's roles leaves the role it does not show.
  ASSERT_EQ(call("PUT", "/api/router/routes", R"({"default":"p1","coding":"p2","chat":null})").status, 200);
  stored = llm::read_provider_store(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->routes, (llm::RouteTable{{"coding", "p2"}, {"default", "p1"}, {"vision", "p1"}}));
}

// The page's Add and Remove and the free key's save change only their own provider (and the default
// route where there is none) over llm_router.json as it is now: a key the owner rotated there by
// hand, a provider removed by hand and a route added by hand stay as the owner left them.
TEST_F(RouterRoutesTest, AddRemoveAndAFreeKeyWriteOverTheProviderFileAsItIsNow) {
  attach_stores();
  build_services();
  start();
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p1", "k1-old")).status, 200);
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p2", "k2-old")).status, 200);
  const auto file = data_ / "llm_router.json";
  const auto hand_edit = [&](const std::function<void(Json&)>& change) {
    Json edited = Json::parse(read_file(file).value_or("{}"));
    change(edited);
    ASSERT_TRUE(write_file(file, edited.dump(2)));
  };
  const auto stored = [&] {
    auto data = llm::read_provider_store(file);
    EXPECT_TRUE(data);
    return data ? *data : llm::ProviderStoreData{};
  };
  const auto key_of = [](const llm::ProviderStoreData& data, const std::string& id) -> std::optional<std::string> {
    for (const auto& e : data.providers) {
      if (e.id == id) return e.api_key;
    }
    return std::nullopt;
  };
  // The owner rotates p1's key, removes p2 and routes "vision" by hand; the page then adds p3.
  hand_edit([](Json& j) {
    for (Json& p : j["providers"]) {
      if (p["id"] == "p1") p["api_key"] = "k1-rotated";
    }
    Json kept = Json::array();
    for (Json& p : j["providers"]) {
      if (p["id"] != "p2") kept.push_back(p);
    }
    j["providers"] = kept;
    j["routes"]["vision"] = "p1";
  });
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p3", "k3")).status, 200);
  auto data = stored();
  EXPECT_EQ(key_of(data, "p1"), "k1-rotated");
  EXPECT_EQ(key_of(data, "p2"), std::nullopt);
  EXPECT_EQ(key_of(data, "p3"), "k3");
  EXPECT_EQ(data.routes.at("vision"), "p1");
  // The owner routes "chat" to p3 and rotates p3's key; the page removes p1.
  hand_edit([](Json& j) {
    j["routes"]["chat"] = "p3";
    for (Json& p : j["providers"]) {
      if (p["id"] == "p3") p["api_key"] = "k3-rotated";
    }
  });
  ASSERT_EQ(call("DELETE", "/api/router/provider", R"({"id":"p1"})").status, 200);
  data = stored();
  EXPECT_EQ(key_of(data, "p1"), std::nullopt);
  EXPECT_EQ(key_of(data, "p3"), "k3-rotated");
  EXPECT_EQ(data.routes.at("chat"), "p3");
  EXPECT_FALSE(data.routes.contains("vision"));  // its provider is gone
  // A free key's save adds its vendor the same way.
  hand_edit([](Json& j) { j["routes"]["brain"] = "p3"; });
  auto r = call("POST", "/api/router/free-provider/key", R"({"id":"groq","api_key":"gsk-free-key-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  data = stored();
  EXPECT_EQ(key_of(data, "p3"), "k3-rotated");
  EXPECT_EQ(data.routes.at("brain"), "p3");
  EXPECT_EQ(key_of(data, "groq"), "gsk-free-key-1");
}

// An edit of a provider the owner removed from llm_router.json by hand takes no key from memory
// back there: without a key typed it is refused, with one it is added with that key.
TEST_F(RouterRoutesTest, AnEditOfAProviderRemovedByHandAsksForItsKey) {
  attach_stores();
  build_services();
  start();
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p1", "k1-old")).status, 200);
  const auto file = data_ / "llm_router.json";
  Json edited = Json::parse(read_file(file).value_or("{}"));
  edited["providers"] = Json::array();
  ASSERT_TRUE(write_file(file, edited.dump(2)));
  auto r = call("POST", "/api/router/provider", R"({"id":"p1","model":"m2","api_key":"***REDACTED***"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("no longer in llm_router.json"), std::string::npos) << r.body;
  EXPECT_EQ(read_file(file).value_or("").find("k1-old"), std::string::npos);
  r = call("POST", "/api/router/provider", R"({"id":"p1","model":"m2","api_key":"k1-new"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = llm::read_provider_store(file);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->providers.size(), 1u);
  EXPECT_EQ(stored->providers[0].api_key, "k1-new");
  EXPECT_EQ(stored->providers[0].model, "m2");
}

// A provider config.yaml lists is made from its record again at every start: the page's edit of it
// is refused naming where to change it, rather than answered "added" and undone at the next start.
TEST_F(RouterRoutesTest, AnEditOfAProviderTheSettingsFileListsIsRefusedNamingTheFile) {
  attach_stores();
  build_services();
  config::ConfigValue::Map record;
  record.emplace_back("id", config::ConfigValue("from-file"));
  record.emplace_back("base_url", config::ConfigValue("http://127.0.0.1:9/v1"));
  ASSERT_TRUE(settings_.set("llm.providers", config::ConfigValue(config::ConfigValue::List{config::ConfigValue(record)})));
  start();
  auto r = call("POST", "/api/router/provider", provider_body("from-file", "sk-page-key"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "provider \"from-file\" is set in config.yaml (llm.providers), which makes it again at every start: "
            "change it there\n");
  EXPECT_FALSE(router_->get_provider_config("from-file"));
  EXPECT_TRUE(provider_store_->providers().empty());
  // Its removal would come back the same way.
  auto removed = call("DELETE", "/api/router/provider", R"({"id":"from-file"})");
  EXPECT_EQ(removed.status, 409);
  EXPECT_EQ(removed.body, r.body);
  // Any other id is the page's own.
  EXPECT_EQ(call("POST", "/api/router/provider", provider_body("from-page", "sk-page-key")).status, 200);
  EXPECT_EQ(stored_key("from-page"), "sk-page-key");
  // The list tells the page which providers the file makes, so it offers no edit or removal of them.
  ASSERT_TRUE(router_->add_provider(llm::RouterConfig{
      .id = "from-file", .api_type = "openai", .base_url = "http://127.0.0.1:9/v1", .api_key = "k", .model = "m"}));
  for (const auto& provider : call_json("GET", "/api/router/providers")) {
    EXPECT_EQ(provider["in_settings_file"], provider["id"] == "from-file") << json_dump(provider);
  }
}

// A password inside a provider's address is a secret like its key: masked in the list, and the
// masked address sent back by the page's edit keeps the stored one (and the key with it).
TEST_F(RouterRoutesTest, PasswordsInsideBaseAddressesAreMasked) {
  attach_stores();
  build_services();
  start();
  const std::string base = "http://user:hunter2pass@127.0.0.1:9/v1";
  ASSERT_EQ(call("POST", "/api/router/provider", provider_body("p1", "the-key-1234", base)).status, 200);
  auto listed = call("GET", "/api/router/providers");
  EXPECT_EQ(listed.body.find("hunter2pass"), std::string::npos) << listed.body;
  Json list = Json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["base_url"], "http://user:****@127.0.0.1:9/v1");
  ASSERT_EQ(call("PUT", "/api/router/provider", provider_body("p1", "", list[0]["base_url"].get<std::string>())).status,
            200);
  EXPECT_EQ(router_->get_provider_config("p1")->base_url, base);
  EXPECT_EQ(stored_key("p1"), "the-key-1234");
  // Another path keeps the password (the key stays only with the address it was given for); another
  // host is refused and the provider stays as it was.
  ASSERT_EQ(call("PUT", "/api/router/provider", provider_body("p1", "the-key-5678", "http://user:****@127.0.0.1:9/v2")).status,
            200);
  EXPECT_EQ(router_->get_provider_config("p1")->base_url, "http://user:hunter2pass@127.0.0.1:9/v2");
  EXPECT_EQ(call("PUT", "/api/router/provider", provider_body("p1", "", "http://user:****@other.example/v1")).status, 400);
  EXPECT_EQ(router_->get_provider_config("p1")->base_url, "http://user:hunter2pass@127.0.0.1:9/v2");
}

TEST_F(RouterRoutesTest, FreePoolEnableDisableAndAutoRegistration) {
  attach_stores();
  build_services();
  start();
  const std::string key(kSentinel);
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/router/free-provider/enable", R"({"id":""})", 400, "id required\n"},
      {"/api/router/free-provider/enable", "{", 400, "invalid json\n"},
      {"/api/router/free-provider/enable", R"({"id":"nosuch","api_key":"k"})", 200,
       "{\"status\":\"error\",\"error\":\"unknown free provider: nosuch\"}\n"},
      {"/api/router/free-provider/key", R"({"id":"groq"})", 400, "id and api_key required\n"},
      {"/api/router/free-provider/key", R"({"id":"nosuch","api_key":"k"})", 200,
       "{\"status\":\"error\",\"error\":\"unknown free provider: nosuch\"}\n"},
      {"/api/router/free-provider/key", R"({"id":"groq","api_key":")" + key + R"("})", 200,
       "{\"status\":\"ok\",\"id\":\"groq\"}\n"},
      {"/api/router/free-provider/key", R"({"id":"cohere","api_key":")" + key + R"("})", 200,
       "{\"status\":\"ok\",\"id\":\"cohere\"}\n"},
      {"/api/router/free-provider/disable", R"({"id":"cohere"})", 200, "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto res = call("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  auto groq = router_->get_provider_config("groq");
  ASSERT_TRUE(groq);
  EXPECT_EQ(groq->max_tokens, 4096);
  EXPECT_TRUE(groq->description.ends_with(" — added from free pool")) << groq->description;
  auto cohere = router_->get_provider_config("cohere");
  ASSERT_TRUE(cohere);
  EXPECT_TRUE(cohere->description.ends_with(" — added from marketplace")) << cohere->description;
  EXPECT_EQ(cohere->model, llm::get_catalog_by_id("cohere")->models.front().id);
  EXPECT_EQ(provider_store_->routes().at("default"), "groq");
  EXPECT_TRUE(logs_.has({"auto-registered provider to main router", "id=groq"}));

  Json free = call_json("GET", "/api/router/free-providers");
  ASSERT_TRUE(free.is_array());
  bool saw_groq = false;
  for (const auto& f : free) {
    if (f["id"] == "groq") {
      saw_groq = true;
      EXPECT_EQ(f["has_key"], true);
    }
  }
  EXPECT_TRUE(saw_groq);
  Json providers = call_json("GET", "/api/router/providers");
  EXPECT_EQ(providers.size(), 2u);
  expect_logs_clean();
}

TEST_F(RouterRoutesTest, CatalogPricesQuotasUsageStatsAndHealth) {
  attach_stores();
  build_services();
  start();
  Json cn = call_json("GET", "/api/router/catalog?region=cn");
  ASSERT_FALSE(cn.empty());
  for (const auto& v : cn) EXPECT_EQ(v["region"], "cn");
  EXPECT_EQ(call_json("GET", "/api/router/catalog").size(), llm::builtin_catalog().size());

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // whole body; "*" only checks the status
    bool prefix = false;  // the body starts with `answer`
  };
  const Case cases[] = {
      {"GET", "/api/router/catalog/update", "", 405, "POST only\n"},
      {"POST", "/api/router/catalog/update", R"({"providers":{}})", 400, "no updates provided\n"},
      {"POST", "/api/router/catalog/update", "{", 400, "*"},
      {"POST", "/api/router/catalog/update", R"({"providers":{"deepseek":{"models":{"m":{"cost_input":"x"}}}}})", 400,
       "invalid JSON: providers.deepseek.models.m: unexpected value type\n"},
      {"POST", "/api/router/catalog/update",
       R"({"providers":{"deepseek":{"models":{"deepseek-chat":{"cost_input":1.5,"cost_output":3},"x":{}}},"qwen":{"models":{}}}})",
       200, "*"},
      {"PUT", "/api/router/quotas", R"({"id":"p1","daily_token_limit":5000,"enabled":true})", 200,
       "{\"status\":\"ok\"}\n"},
      {"PUT", "/api/router/quotas", R"({"id":"p1","daily_token_limit":"lots"})", 400, "invalid json\n"},
      {"GET", "/api/router/quotas", "", 200, "{\"p1\":{\"daily_token_limit\":5000,\"enabled\":true}}\n"},
      {"GET", "/api/router/daily-usage", "", 200, "{\"p1\":{\"provider_id\":\"p1\",", true},
      {"GET", "/api/router/stats", "", 200, "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(res.body.starts_with(c.answer)) << res.body;
    } else if (c.answer != "*") {
      EXPECT_EQ(res.body, c.answer);
    }
  }
  Json update = call_json("POST", "/api/router/catalog/update",
                          R"({"providers":{"deepseek":{"models":{"deepseek-chat":{"cost_input":1.5}}},"qwen":{}}})");
  EXPECT_EQ(update["status"], "ok");
  EXPECT_EQ(update["count"], 2);
  EXPECT_EQ(update["updated_at"].get<std::string>().size(), 19u);
  Json merged = call_json("GET", "/api/router/catalog?region=cn");
  bool priced = false;
  for (const auto& v : merged) {
    if (v["id"] != "deepseek") continue;
    for (const auto& m : v["models"]) priced = priced || (m["id"] == "deepseek-chat" && m["cost_input"] == 1.5);
  }
  EXPECT_TRUE(priced);

  std::vector<std::string> keys;
  const Json health = call_json("GET", "/api/router/health");
  for (const auto& [k, v] : health.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"paid_total", "paid_healthy", "free_total", "free_healthy", "free_enabled",
                                            "default_id", "has_any_provider"}));
}

TEST_F(RouterRoutesTest, WithoutARouterReadsAreEmptyAndActionsRefused) {
  build_services();
  services_.router = nullptr;
  start();
  run_cases({
      {"GET", "/api/router/providers", "", 200, "[]\n"},
      {"GET", "/api/router/routes", "", 200, "{}\n"},
      {"PUT", "/api/router/routes", R"({"default":"x"})", 200, "{}\n"},
      {"GET", "/api/router/stats", "", 200, "{}\n"},
      {"GET", "/api/router/free-providers", "", 200, "[]\n"},
      {"GET", "/api/router/quotas", "", 200, "{}\n"},
      {"GET", "/api/router/daily-usage", "", 200, "{}\n"},
      {"GET", "/api/router/health", "", 200,
       "{\"paid_total\":0,\"paid_healthy\":0,\"free_total\":0,\"free_healthy\":0,\"free_enabled\":false,"
       "\"has_any_provider\":false}\n"},
      {"POST", "/api/router/provider", "{}", 400, "router not initialized (use multi-provider config)\n"},
      {"DELETE", "/api/router/provider", "{}", 400, "router not initialized (use multi-provider config)\n"},
      {"POST", "/api/router/test", "{}", 400, "router not initialized\n"},
      {"POST", "/api/router/free-provider/enable", "{}", 400, "router not initialized\n"},
      {"POST", "/api/router/free-provider/disable", "{}", 400, "router not initialized\n"},
      {"POST", "/api/router/free-provider/key", "{}", 400, "router not initialized\n"},
      {"POST", "/api/router/catalog/update", "{}", 503, "router not available\n"},
  });
  Json cn = call_json("GET", "/api/router/catalog?region=cn");
  EXPECT_EQ(cn.size(), llm::get_catalog_by_region("cn").size());
}

TEST_F(RouterRoutesTest, PriceUpdateWithoutOverrideStore) {
  start_with_services();
  auto r = call("POST", "/api/router/catalog/update", R"({"providers":{"a":{}}})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "catalog overrides not configured\n");
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
