#include "app/setting_secret_hosts.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "net/http_client.h"
#include "base/files.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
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
      // Where the settings name no model address, the wizard's connection test asks the relay's.
      {"no model address, the relay's", "ZUVO_LLM_API_KEY", "onboarding:\n  api_base: http://127.0.0.1:9/\n",
       "http://127.0.0.1:9/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> variables;
    if (!c.variable.empty()) variables[c.variable] = std::string(kVariableKey);
    auto store = settings(variables, c.file);
    for (const net::SecretBinding& b : gathered_secret_bindings(configured_secret_values({.settings = *store})())) {
      if (b.value != kVariableKey) continue;
      EXPECT_EQ(b.address, "") << "a variable's key is bound to a place once, by its variable";
    }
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
                                home_.base_url() + "/api\n");
  EXPECT_TRUE(variable_secret_bindings(*store).empty());
  BoundSettingSecrets bound(*store);
  bound.follow(gather_secrets({.settings = *store}).changed);
  auto refused = ask(other_, kChannelFileKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::kRefused);
  EXPECT_NE(refused.error().text().find("gateway.discord.token"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(ask(home_, kChannelFileKey));

  // The owner moves the channel, giving the token again: it goes to the new address, no longer to the old.
  ASSERT_TRUE(store->set("gateway.discord.api_base", config::ConfigValue(other_.base_url() + "/api")));
  ASSERT_TRUE(store->set("gateway.discord.token", config::ConfigValue(std::string(kChannelFileKey))));
  EXPECT_TRUE(ask(other_, kChannelFileKey));
  EXPECT_FALSE(ask(home_, kChannelFileKey));
}

// Every key the program holds goes only where it is sent: the model's key to the model's address, a
// provider's key to that provider (one key given to two providers to both), a free provider's key
// to the free provider, a hub's password to the hub; the files as they stand on disk count, so a
// key written there by hand is bound as soon as it is read.
TEST_F(SettingSecretHostsTest, EveryKeyTheProgramHoldsGoesOnlyWhereItIsSent) {
  testing::TempDir data;
  const std::string home = home_.base_url();
  const std::string other = other_.base_url();
  auto store = settings({}, "llm:\n  api_key: model-key-0123456789\n  base_url: " + home +
                                "/v1\n  providers:\n    - id: second\n      api_key: record-key-0123456789\n"
                                "      base_url: " + other + "/v1\nmemory:\n  embedding_api_key: embed-key-0123456789\n"
                                "  embedding_base_url: " + other + "\n");
  ASSERT_TRUE(write_file_atomic(data / "llm_router.json",
                                R"({"providers":[{"id":"shared","api_key":"model-key-0123456789","base_url":")" + other +
                                    R"(/v1"},{"id":"own","api_key":"router-key-0123456789","base_url":")" + home +
                                    R"(/v1"}]})"));
  ASSERT_TRUE(write_file_atomic(data / "free_llm_keys.json", R"({"groq":"free-key-0123456789"})"));
  ASSERT_TRUE(write_file_atomic(data / "skill_hubs.json",
                                R"({"hubs":[{"id":"mine","url":"http://hubuser:hub-pass-0123456789@)" +
                                    home.substr(home.find("://") + 3) + R"(/index.json"},)" +
                                    R"({"id":"plain","url":"http://hubuser:sunshine@)" + home.substr(home.find("://") + 3) +
                                    R"(/other.json"}]})"));
  BoundSettingSecrets bound(*store);
  bound.follow(gather_secrets({.settings = *store, .data_dir = data.path()}).changed);

  struct Case {
    const char* key;
    bool home;   // may go to home_
    bool other;  // may go to other_
    const char* named;
  };
  const Case cases[] = {
      {"model-key-0123456789", true, true, ""},  // the model's address and the router provider given it too
      {"record-key-0123456789", false, true, "llm.providers.second.api_key"},
      {"router-key-0123456789", true, false, "own.api_key"},
      {"embed-key-0123456789", false, true, "memory.embedding_api_key"},
      {"free-key-0123456789", false, false, "groq"},
      {"hub-pass-0123456789", true, false, "mine"},
      // A plain word as a password may be anyone's word: the owner's text to the model holds it as it is.
      {"sunshine", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (auto [to, allowed] : {std::pair{&home_, c.home}, std::pair{&other_, c.other}}) {
      auto sent = ask(*to, c.key);
      if (allowed) {
        EXPECT_TRUE(sent) << sent.error().text();
        continue;
      }
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code(), Errc::kRefused);
      EXPECT_NE(sent.error().text().find(c.named), std::string::npos) << sent.error().text();
    }
  }

  // A key written by hand into a file while the program runs is bound from the next request on.
  ASSERT_TRUE(write_file_atomic(data / "free_llm_keys.json",
                                R"({"groq":"free-key-0123456789","cerebras":"hand-key-0123456789"})"));
  auto refused = ask(home_, "hand-key-0123456789");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("api.cerebras.ai"), std::string::npos) << refused.error().text();
}

// The member account's key goes to the relay's account calls and to the model address the relay
// gave with it; what the program sends nowhere (the console's access token, Slack's signing secret,
// a key only a backup of the settings holds) is refused everywhere, in any form.
TEST_F(SettingSecretHostsTest, TheMembersKeyGoesToTheRelayAndItsModelAddressAndWhatGoesNowhereIsRefused) {
  testing::TempDir data;
  testing::FakeServer third;
  third.on_json("", "/", R"({"ok":true})");
  auto store = settings({}, "onboarding:\n  api_base: " + home_.base_url() +
                                "/\nmember:\n  api_key: member-key-0123456789\n  base_url: " + other_.base_url() +
                                "/v1\ngateway:\n  slack:\n    signing_secret: sign-secret-0123456789\n");
  ASSERT_TRUE(write_file_atomic(data / "webui_token", "console-token-0123456789\n"));
  ASSERT_TRUE(write_file_atomic(data / "config.yaml.bak", "llm:\n  api_key: old-model-key-0123456789\n"));
  BoundSettingSecrets bound(*store);
  bound.follow(gather_secrets({.settings = *store, .token_file = data / "webui_token", .data_dir = data.path()}).changed);

  EXPECT_TRUE(ask(home_, "member-key-0123456789"));
  EXPECT_TRUE(ask(other_, "member-key-0123456789"));
  auto elsewhere = ask(third, "member-key-0123456789");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().text().find("member.api_key"), std::string::npos) << elsewhere.error().text();

  for (auto [value, named] : {std::pair{"console-token-0123456789", "console.token"},
                              std::pair{"sign-secret-0123456789", "gateway.slack.signing_secret"},
                              std::pair{"old-model-key-0123456789", "old-key"}}) {
    SCOPED_TRACE(value);
    for (const testing::FakeServer* to : {&home_, &other_, &third}) {
      auto sent = ask(*to, value);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code(), Errc::kRefused);
      EXPECT_NE(sent.error().text().find(named), std::string::npos) << sent.error().text();
      EXPECT_NE(sent.error().text().find("sent to no host"), std::string::npos) << sent.error().text();
    }
    // In a body's JSON as well as in a header.
    net::HttpRequest req{.method = "POST", .url = home_.url("/v1/chat/completions"),
                         .body = R"({"text":"the value is )" + std::string(value) + R"("})"};
    EXPECT_FALSE(client_.send(Context::background().with_timeout(testing::kWait), req));
  }
  EXPECT_EQ(third.request_count(), 0u);

  // Signed out: the key is no longer the member's, and kept for the places it went to.
  ASSERT_TRUE(store->set("member.api_key", config::ConfigValue(std::string())));
  EXPECT_TRUE(ask(home_, "member-key-0123456789"));
  EXPECT_FALSE(ask(third, "member-key-0123456789"));
}

}  // namespace
}  // namespace zuvo::app
