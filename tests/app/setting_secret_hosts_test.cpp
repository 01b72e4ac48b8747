#include "app/setting_secret_hosts.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/waits.h"

namespace zuvo::app {
namespace {

using config::ConfigStore;

constexpr std::string_view kVariableKey = "env-secret-0123456789";
constexpr std::string_view kChannelFileKey = "file-secret-0123456789";

// A settings store as the program reads it, with `variables` as its environment and `file` as its file.
std::unique_ptr<ConfigStore> settings(std::map<std::string, std::string> variables, std::string_view file) {
  auto store = std::make_unique<ConfigStore>([variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it != variables.end() ? std::optional<std::string>(it->second) : std::nullopt;
  });
  config::register_config_keys(*store);
  store->set_env_prefix("ZUVO");
  EXPECT_TRUE(store->read_text(file, config::ConfigFormat::kYaml));
  return store;
}

// Two stand-ins for two model hosts (another port is another place).
class SettingSecretHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (testing::FakeServer* s : {&home_, &other_}) s->on_json("", "/", R"({"ok":true})");
  }
  Result<net::HttpResponse> ask(const testing::FakeServer& to, std::string_view key) {
    net::HttpRequest req{.method = "POST", .url = to.url("/v1/chat/completions"), .body = "{}"};
    req.headers.set("Authorization", "Bearer " + std::string(key));
    return client_.send(Context::background().with_timeout(testing::kWait), req);
  }

  testing::FakeServer home_;
  testing::FakeServer other_;
  net::HttpClient client_;
};

TEST_F(SettingSecretHostsTest, AVariablesSecretIsBoundToTheAddressInUseBuiltInHostsIncluded) {
  struct Case {
    const char* name;
    std::string variable;
    std::string file;
    std::string address;  // "" = no binding
  };
  const Case cases[] = {
      {"a channel's built-in host", "ZUVO_GATEWAY_SLACK_BOT_TOKEN", "gateway:\n  slack:\n    bot_token: \"\"\n",
       "https://slack.com/api"},
      {"a channel the settings do not name", "ZUVO_GATEWAY_SLACK_BOT_TOKEN", "", ""},
      {"the address the file names", "ZUVO_GATEWAY_DISCORD_TOKEN",
       "gateway:\n  discord:\n    token: \"\"\n    api_base: http://127.0.0.1:9/api\n", "http://127.0.0.1:9/api"},
      {"the model's address", "ZUVO_LLM_API_KEY", "llm:\n  base_url: http://127.0.0.1:9/v1\n", "http://127.0.0.1:9/v1"},
      {"no address and no built-in host", "ZUVO_LLM_API_KEY", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> variables;
    if (!c.variable.empty()) variables[c.variable] = std::string(kVariableKey);
    auto store = settings(variables, c.file);
    EXPECT_TRUE(file_secret_bindings(*store).empty()) << "a variable's key is bound once, by its variable";
    auto bindings = variable_secret_bindings(*store);
    if (c.address.empty()) {
      EXPECT_TRUE(bindings.empty());
      continue;
    }
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].setting, c.variable);
    EXPECT_EQ(bindings[0].value, kVariableKey);
    EXPECT_EQ(bindings[0].address, c.address);
  }
}

TEST_F(SettingSecretHostsTest, AVariablesKeyStaysWithTheAddressItWasReadWithWhileBound) {
  auto store = settings({{"ZUVO_LLM_API_KEY", std::string(kVariableKey)}},
                        "llm:\n  base_url: " + home_.base_url() + "/v1\n");
  {
    BoundSettingSecrets bound(*store);
    // The address changed after the variable was read (the console, a restore): the key stays.
    ASSERT_TRUE(store->set("llm.base_url", config::ConfigValue(other_.base_url() + "/v1")));
    auto refused = ask(other_, kVariableKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Errc::kRefused);
    EXPECT_NE(refused.error().text().find("ZUVO_LLM_API_KEY"), std::string::npos) << refused.error().text();
    EXPECT_EQ(other_.request_count(), 0u);
    EXPECT_TRUE(ask(home_, kVariableKey));
  }
  EXPECT_TRUE(ask(other_, kVariableKey)) << "the bindings go with the program";
}

TEST_F(SettingSecretHostsTest, AFileTokenFollowsTheSettingsAsTheyChange) {
  auto store = settings({}, "gateway:\n  discord:\n    token: " + std::string(kChannelFileKey) + "\n    api_base: " +
                                home_.base_url() + "/api\n" + "llm:\n  api_key: model-key-0123456789\n  base_url: " +
                                home_.base_url() + "/v1\n");
  EXPECT_TRUE(variable_secret_bindings(*store).empty());
  BoundSettingSecrets bound(*store);
  auto refused = ask(other_, kChannelFileKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::kRefused);
  EXPECT_NE(refused.error().text().find("gateway.discord.token"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(ask(home_, kChannelFileKey));
  EXPECT_TRUE(ask(other_, "model-key-0123456789")) << "a model key may serve other providers of the router";

  // The owner moves the channel, giving the token again: it goes to the new address, no longer to the old.
  ASSERT_TRUE(store->set("gateway.discord.api_base", config::ConfigValue(other_.base_url() + "/api")));
  ASSERT_TRUE(store->set("gateway.discord.token", config::ConfigValue(std::string(kChannelFileKey))));
  EXPECT_TRUE(ask(other_, kChannelFileKey));
  EXPECT_FALSE(ask(home_, kChannelFileKey));
}

}  // namespace
}  // namespace zuvo::app
