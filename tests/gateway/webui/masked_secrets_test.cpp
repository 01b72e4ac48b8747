// Every console path that saves a secret, sent each mask the program shows for the stored secret
// and the placeholder the model is shown for it:
// the stored secret stays (in memory and in the file written), a mask of another secret is refused
// with nothing changed, and a new value is taken.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "base/secret_masker.h"
#include "config/secret_mask.h"
#include "endpoints_fixture.h"
#include "fake_channels.h"
#include "llm/free_key_store.h"
#include "support/postgres_address_cases.h"
#include "support/secret_pieces.h"

namespace zuvo::gateway::webui::testing {
namespace {

constexpr std::string_view kStoredKey = "sk-live-0123456789abcdef";
constexpr std::string_view kNewKey = "sk-next-9876543210fedcba";
constexpr std::string_view kBase = "https://api.example.com/v1";
constexpr std::string_view kFreeId = "groq";

class MaskedSecretsTest : public EndpointFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "cfg");
    services_.channels = channels_;
    router_options_.free_keys =
        std::make_shared<llm::FreeKeyStore>(data_ / "free_llm_keys.json", zuvo::testing::test_env(clock_, logs_.logger()));
    start_with_services();
  }
  std::string setting(config::ConfigStore& store, std::string_view key) {
    auto v = store.get(key);
    return v && v->text_if() ? *v->text_if() : std::string();
  }
  Json post(const std::string& target, const Json& body, int* status = nullptr) {
    auto r = call("POST", target, json_dump(body));
    if (status != nullptr) *status = r.status;
    return json_parse(r.body).value_or(Json());
  }
  std::string provider_body(std::string_view key) {
    return json_dump(Json{{"id", "p1"}, {"name", "P"}, {"api_type", "openai"}, {"base_url", kBase},
                          {"api_key", key}, {"model", "m1"}, {"max_tokens", 1000}, {"temperature", 0.5}});
  }

  std::shared_ptr<FakeChannels> channels_ = std::make_shared<FakeChannels>(dir_.path() / "cfg");
};

// One route that saves a secret: how a test plants the stored secret, sends a value (true when the
// route took it), and reads what is stored now, in memory and in the file the route writes.
struct SecretPath {
  std::string name;
  std::string field;  // the name the model is shown the secret by: its placeholder keeps it
  std::function<void(std::string_view key)> plant;
  std::function<bool(std::string_view sent)> send;
  std::function<std::string()> stored;
  std::function<std::string()> file;
};

TEST_F(MaskedSecretsTest, EachMaskOfTheStoredSecretKeepsItOnEveryPath) {
  const std::filesystem::path settings_file = data_ / "config.yaml";
  // The free pool's two routes that take a key: the key stored for the free provider.
  const auto free_path = [&](const std::string& target) {
    return SecretPath{
        target,
        "free." + std::string(kFreeId),
        [&, target](std::string_view key) {
          ASSERT_EQ(post(target, Json{{"id", kFreeId}, {"api_key", key}})["status"], "ok");
        },
        [&, target](std::string_view sent) {
          return post(target, Json{{"id", kFreeId}, {"api_key", sent}})["status"] == "ok";
        },
        [&] { return router_->free_provider_key(std::string(kFreeId)).value_or("<none>"); },
        [&] { return read_file(data_ / "free_llm_keys.json").value_or(""); }};
  };
  const std::vector<SecretPath> paths = {
      {"settings PUT, then a settings save",
       "llm.api_key",
       [&](std::string_view key) { ASSERT_TRUE(settings_.set("llm.api_key", std::string(key))); },
       [&](std::string_view sent) {
         const bool taken = call("PUT", "/api/config", json_dump(Json{{"llm.api_key", sent}})).status == 200;
         EXPECT_EQ(call("POST", "/api/profile", R"({"name":"Zuvo"})").status, 200);  // writes the settings file
         return taken;
       },
       [&] { return setting(settings_, "llm.api_key"); },
       [&] { return read_file(settings_file).value_or(""); }},
      {"channel save",
       "gateway.qq.token",
       [&](std::string_view key) { ASSERT_TRUE(channels_->settings().set("gateway.qq.token", std::string(key))); },
       [&](std::string_view sent) {
         return post("/api/gateways/save", Json{{"id", "qq"}, {"config", {{"token", sent}}}})["status"] == "saved";
       },
       [&] { return setting(channels_->settings(), "gateway.qq.token"); },
       [&] { return read_file(dir_.path() / "cfg" / "config.yaml").value_or(""); }},
      {"wizard save_api_key",
       "llm.api_key",
       [&](std::string_view key) {
         ASSERT_TRUE(settings_.set("llm.api_key", std::string(key)));
         ASSERT_TRUE(settings_.set("llm.base_url", std::string(kBase)));
       },
       [&](std::string_view sent) {
         return post("/api/onboarding", Json{{"action", "save_api_key"}, {"api_key", sent}, {"base_url", kBase}})["ok"] ==
                true;
       },
       [&] { return setting(settings_, "llm.api_key"); },
       [&] { return read_file(settings_file).value_or(""); }},
      {"router provider edit",
       "provider.p1.api_key",
       [&](std::string_view key) { ASSERT_EQ(call("POST", "/api/router/provider", provider_body(key)).status, 200); },
       [&](std::string_view sent) { return call("POST", "/api/router/provider", provider_body(sent)).status == 200; },
       [&] {
         auto c = router_->get_provider_config("p1");
         return c ? c->api_key : std::string("<none>");
       },
       [&] { return read_file(data_ / "llm_router.json").value_or(""); }},
      free_path("/api/router/free-provider/key"),
      free_path("/api/router/free-provider/enable"),
  };
  struct Mask {
    std::string sent;
    bool ours;  // a mask of the stored key: kept; otherwise refused
  };
  const Mask masks[] = {
      {"***REDACTED***", true},
      {"****", true},
      {"sk-l****", true},      // as `config show` prints the key
      {"sk-l****cdef", true},  // its first and last four bytes
      {"sk-l****wxyz", false},  // other last bytes: not a mask of this key
      {"abcd****cdef", false},  // other first bytes
      {"sk-x****", false},
  };
  for (const SecretPath& path : paths) {
    std::vector<Mask> all(std::begin(masks), std::end(masks));
    // The placeholder the model is shown for this field keeps it; another secret's is refused.
    all.push_back({secret_placeholder(path.field), true});
    all.push_back({secret_placeholder(path.field == "llm.api_key" ? "provider.p1.api_key" : "llm.api_key"), false});
    for (const Mask& mask : all) {
      SCOPED_TRACE(path.name + " sent " + mask.sent);
      path.plant(kStoredKey);
      EXPECT_EQ(path.send(mask.sent), mask.ours);
      EXPECT_EQ(path.stored(), kStoredKey);
      const std::string file = path.file();
      EXPECT_EQ(file.find(mask.sent), std::string::npos) << file;
      if (mask.ours) {
        EXPECT_NE(file.find(kStoredKey), std::string::npos) << file;
      }
    }
    SCOPED_TRACE(path.name + " sent a new key");
    EXPECT_TRUE(path.send(kNewKey));
    EXPECT_EQ(path.stored(), kNewKey);
    EXPECT_NE(path.file().find(kNewKey), std::string::npos) << path.file();
  }
  expect_logs_clean();
}

// The database address is shown redacted whole: sent back redacted it keeps the stored address,
// sent back with its password masked it keeps the stored password, and redacted with nothing stored
// it is refused.
TEST_F(MaskedSecretsTest, TheRedactedDatabaseAddressKeepsTheStoredOne) {
  const std::string stored = "postgres://zuvo:Pg-pass-9911@db.example:5432/mem";
  struct Case {
    std::string stored, sent;
    int status;
    std::string kept;
  };
  const Case cases[] = {
      {stored, "***REDACTED***", 200, stored},
      {stored, "postgres://zuvo:****@db.example:5432/mem", 200, stored},
      {stored, "postgres://zuvo:****@db.example:5432/other", 200, "postgres://zuvo:Pg-pass-9911@db.example:5432/other"},
      {stored, "postgres://zuvo:****@elsewhere.example/mem", 400, stored},
      {stored, "[secret:memory.postgres_url]", 200, stored},
      {stored, "postgres://zuvo:[secret:memory.postgres_url-password]@db.example:5432/other", 200,
       "postgres://zuvo:Pg-pass-9911@db.example:5432/other"},
      {stored, "postgres://zuvo:[secret:llm.api_key]@db.example:5432/mem", 400, stored},
      {stored, "host=db.example password=****", 400, stored},  // a password kept only by the same host
      {"", "***REDACTED***", 400, ""},
      {"", "postgres://u:new-pass@db/x", 200, "postgres://u:new-pass@db/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " sent " + c.sent);
    ASSERT_TRUE(settings_.set("memory.postgres_url", c.stored));
    auto r = call("PUT", "/api/config", json_dump(Json{{"memory.postgres_url", c.sent}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(setting(settings_, "memory.postgres_url"), c.kept);
  }
}

// The settings save keeps a masked database password only where every setting that chooses the
// server is unchanged, in the address and the key=value forms alike.
TEST_F(MaskedSecretsTest, AKeptDatabasePasswordStaysWithItsServer) {
  for (const zuvo::testing::PostgresAddressCase& c : zuvo::testing::postgres_address_cases()) {
    SCOPED_TRACE(c.stored + " sent " + c.sent);
    ASSERT_TRUE(settings_.set("memory.postgres_url", c.stored));
    auto r = call("PUT", "/api/config", json_dump(Json{{"memory.postgres_url", c.sent}}));
    EXPECT_EQ(r.status, c.kept ? 200 : 400) << r.body;
    EXPECT_EQ(setting(settings_, "memory.postgres_url"), c.kept.value_or(c.stored));
    if (!c.kept) {
      EXPECT_NE(r.body.find("enter the password again"), std::string::npos) << r.body;
    }
  }
}

// The settings edit also takes a list of provider records as `config show` prints them: a masked key
// of a stored record (by its id) keeps that key; a masked key of no stored record is refused.
TEST_F(MaskedSecretsTest, ProviderRecordsSentBackKeepTheirKeysById) {
  const std::string listed = R"({"llm.providers":[{"id":"a","api_key":"sk-aaaa-0123456789abcdef"},)"
                             R"({"id":"b","api_key":"sk-bbbb-0123456789abcdef","model":"m2"}]})";
  ASSERT_EQ(call("PUT", "/api/config", listed).status, 200);
  const std::string stored = config::masked_value("llm.providers", *settings_.get("llm.providers"));
  EXPECT_EQ(stored, "[map[api_key:sk-a**** id:a] map[api_key:sk-b**** id:b model:m2]]");

  EXPECT_EQ(call("PUT", "/api/config",
                 R"({"llm.providers":[{"id":"b","api_key":"sk-b****","model":"m3"},{"id":"a","api_key":"***REDACTED***"}]})")
                .status,
            200);
  const auto* records = settings_.get("llm.providers")->list_if();
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), 2u);
  const std::string now = settings_.get("llm.providers")->to_string();
  EXPECT_NE(now.find("api_key:sk-bbbb-0123456789abcdef id:b model:m3"), std::string::npos) << now;
  EXPECT_NE(now.find("api_key:sk-aaaa-0123456789abcdef id:a"), std::string::npos) << now;

  for (const char* body : {R"({"llm.providers":[{"id":"c","api_key":"sk-a****"}]})",
                           R"({"llm.providers":[{"id":"a","api_key":"sk-b****"}]})",
                           R"({"llm.providers":[{"api_key":"****"}]})"}) {
    SCOPED_TRACE(body);
    auto r = call("PUT", "/api/config", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(settings_.get("llm.providers")->to_string(), now) << "nothing changed";
  }
}

// A provider record's key kept by its mask goes only to the scheme, host and port it was given for:
// a record whose address moved must bring its key again, and the refused save changes nothing.
TEST_F(MaskedSecretsTest, AKeptProviderKeyStaysWithItsRecordsAddress) {
  const std::string key = "sk-aaaa-0123456789abcdef";
  const auto record = [](std::string_view base_url, std::string_view api_key) {
    return json_dump(Json{{"llm.providers", Json::array({Json{{"id", "a"}, {"api_key", api_key}, {"base_url", base_url}}})}});
  };
  struct Case {
    std::string base_url, sent_key;
    bool taken;
  };
  const Case cases[] = {
      {"https://api.example.com/v2", "***REDACTED***", true},  // another path
      {"https://API.example.com:443/v1", "sk-a****", true},    // the scheme's own port
      {"https://evil.example/v1", "***REDACTED***", false},
      {"http://api.example.com/v1", "sk-a****", false},  // https to http
      {"https://api.example.com:8443/v1", "[secret:llm.providers.a.api_key]", false},
      {"", "***REDACTED***", false},
      {"https://evil.example/v1", "sk-new-0123456789abcdef", true},  // a key typed again goes with it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url + " with " + c.sent_key);
    ASSERT_EQ(call("PUT", "/api/config", record("https://api.example.com/v1", key)).status, 200);
    const std::string before = settings_.get("llm.providers")->to_string();
    auto r = call("PUT", "/api/config", record(c.base_url, c.sent_key));
    EXPECT_EQ(r.status, c.taken ? 200 : 400) << r.body;
    const std::string now = settings_.get("llm.providers")->to_string();
    if (c.taken) {
      EXPECT_NE(now.find("base_url:" + c.base_url), std::string::npos) << now;
      EXPECT_NE(now.find(c.sent_key.starts_with("sk-new") ? c.sent_key : key), std::string::npos) << now;
    } else {
      EXPECT_NE(r.body.find("enter it again"), std::string::npos) << r.body;
      EXPECT_EQ(now, before) << "nothing changed";
    }
  }
}

// A password an address holds is hidden up to its last @ in every console view that shows the
// address (the settings, the router page's providers, the channels page), however the client
// reads the characters after it: a hash, a slash, a question mark, a blank, a doubled @.
TEST_F(MaskedSecretsTest, AnAddressPasswordIsHiddenToItsLastAtInEveryView) {
  const std::string passwords[] = {"Pa#x7-Wd3k", "Pa/x7-Wd3k", "Pa?x7-Wd3k", "Pa x7-Wd3k", "Pw@@x7-Wd3k"};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    ASSERT_TRUE(settings_.set("llm.base_url", "http://u:" + password + "@127.0.0.1:1/v1"));
    auto running = std::make_shared<config::AppConfig>(*system_->config_);  // what the settings view shows
    running->llm.base_url = "http://u:" + password + "@127.0.0.1:1/v1";
    running->gateway.qq = config::QQConfig{};
    running->gateway.qq->endpoint = "ws://u:" + password + "@127.0.0.1:2/onebot";
    system_->config_ = running;
    ASSERT_TRUE(channels_->settings().set("gateway.qq.endpoint", "ws://u:" + password + "@127.0.0.1:2/onebot"));
    const std::string provider = json_dump(Json{{"id", "p1"}, {"name", "P"}, {"api_type", "openai"},
                                                {"base_url", "https://u:" + password + "@api.example.com/v1"},
                                                {"api_key", kStoredKey}, {"model", "m1"}});
    ASSERT_EQ(call("POST", "/api/router/provider", provider).status, 200);
    for (const char* view : {"/api/config", "/api/router/providers", "/api/gateways"}) {
      SCOPED_TRACE(view);
      auto r = call("GET", view, "");
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(zuvo::testing::secret_piece_in(r.body, password, 4), "") << r.body;
      EXPECT_NE(r.body.find("u:****@"), std::string::npos) << "the view shows the address, masked: " << r.body;
    }
    const std::string shown = call("GET", "/api/config", "").body;
    EXPECT_NE(shown.find("http://u:****@127.0.0.1:1/v1"), std::string::npos) << shown;
  }
}

// Every credential form of an address is hidden in every console view that shows it: a key as the
// user with an empty password, the token-as-user form, and parameters of the query or the fragment
// whose name holds a credential word. Every secret holds "Zq9", and nothing else does.
TEST_F(MaskedSecretsTest, EveryCredentialFormOfAnAddressIsHiddenInEveryView) {
  // {scheme}://{authority}{path}: each form at the model's, the Zq9 channel's and a provider's place.
  struct Form {
    std::string user_info, tail;
  };
  const Form forms[] = {
      {"sk-userZq90123456789:@", ""},
      {"ghp_0123456789Zq9abcdef:x-oauth-basic@", ""},
      {"", "?appkey=appZq90123456789&accesskey=accZq90123456789"},
      {"", "?pwd=pwdZq90123456789&auth=authZq9012345"},
      {"", "?x=1#token=tokZq90123456789"},
  };
  for (const Form& f : forms) {
    const std::string model = "http://" + f.user_info + "127.0.0.1:1/v1" + f.tail;
    SCOPED_TRACE(model);
    ASSERT_TRUE(settings_.set("llm.base_url", model));
    auto running = std::make_shared<config::AppConfig>(*system_->config_);
    running->llm.base_url = model;
    running->gateway.qq = config::QQConfig{};
    running->gateway.qq->endpoint = "ws://" + f.user_info + "127.0.0.1:2/onebot" + f.tail;
    system_->config_ = running;
    ASSERT_TRUE(channels_->settings().set("gateway.qq.endpoint", running->gateway.qq->endpoint));
    const std::string provider =
        json_dump(Json{{"id", "p1"}, {"name", "P"}, {"api_type", "openai"},
                       {"base_url", "https://" + f.user_info + "api.example.com/v1" + f.tail},
                       {"api_key", kStoredKey}, {"model", "m1"}});
    ASSERT_EQ(call("POST", "/api/router/provider", provider).status, 200);
    for (const char* view : {"/api/config", "/api/router/providers", "/api/gateways"}) {
      SCOPED_TRACE(view);
      auto r = call("GET", view, "");
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body.find("Zq9"), std::string::npos) << r.body;
    }
    const std::string shown = call("GET", "/api/config", "").body;
    EXPECT_NE(shown.find("127.0.0.1:1/v1"), std::string::npos) << "the address stays in view: " << shown;
  }
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
