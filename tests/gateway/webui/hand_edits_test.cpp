// A console form sent back with the values it was shown writes only what the owner changed on it:
// what the owner wrote in config.yaml by hand since the program read it stays (an endpoint with its
// token, an allow list). And a key an environment variable gives stays with the address it came
// with at every door, and never reaches the file; an address a variable gives is moved only there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/files.h"
#include "base/unicode_text.h"
#include "config/config_store.h"
#include "config/secret_mask.h"
#include "core/identity/identity.h"
#include "endpoints_fixture.h"
#include "fake_channels.h"
#include "relay_stand_in.h"

namespace zuvo::gateway::webui::testing {
namespace {

constexpr std::string_view kEnvKey = "sk-env-only-0123456789abcdef";
constexpr std::string_view kTypedKey = "sk-typed-9876543210fedcba";
constexpr std::string_view kEnvToken = "qq-env-token-0123456789";
constexpr std::string_view kTypedToken = "qq-typed-token-0000";

// An environment variable set for one test, then unset.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::string_view value) : name_(name) {
    ::setenv(name, std::string(value).c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

class HandEditsTest : public EndpointFixture {
 protected:
  void SetUp() override {
    answer_registration(relay_, kTypedKey);
    std::filesystem::create_directories(dir_.path() / "cfg");
    services_.channels = channels_;
    start_with_services();
  }
  std::filesystem::path channels_file() const { return dir_.path() / "cfg" / "config.yaml"; }
  std::filesystem::path settings_file() const { return data_ / "config.yaml"; }
  // The program started from `text`: the store reads it as the settings file.
  static void start_from(config::ConfigStore& store, const std::filesystem::path& file, std::string_view text) {
    ASSERT_TRUE(write_file(file, std::string(text)));
    ASSERT_TRUE(store.read_file(file, config::ConfigFormat::kYaml));
  }
  // The settings the next start reads from `file`, with the environment the test set.
  static std::string at_next_start(const std::filesystem::path& file, std::string_view key) {
    config::ConfigStore next;
    config::register_config_keys(next);
    next.set_env_prefix("ZUVO");
    EXPECT_TRUE(next.read_file(file, config::ConfigFormat::kYaml));
    auto v = next.get(key);
    return v ? v->to_string() : std::string();
  }
  Json save_channel(const Json& body) {
    return json_parse(call("POST", "/api/gateways/save", json_dump(body)).body).value_or(Json());
  }

  // Every door moving the model's address (https://one.example/v1 as started) to another host, and
  // the QQ endpoint (ws://127.0.0.1:3001) to another port, with a newly typed key or without: each
  // refused naming `llm_variable` or `qq_variable`, with no key an environment variable gives in
  // the answer, and nothing asked of the maker's relay.
  void expect_moves_refused(std::string_view llm_variable, std::string_view qq_variable) {
    const std::string moved = "https://two.example/v1";
    struct Door {
      std::string name;
      std::function<std::string()> move;  // the answer's text
    };
    const Door doors[] = {
        {"PUT with a typed key",
         [&] {
           return call("PUT", "/api/config", json_dump(Json{{"llm.base_url", moved}, {"llm.api_key", kTypedKey}})).body;
         }},
        {"PUT alone", [&] { return call("PUT", "/api/config", json_dump(Json{{"llm.base_url", moved}})).body; }},
        {"wizard with a typed key",
         [&] {
           return call("POST", "/api/onboarding",
                       json_dump(Json{{"action", "save_api_key"}, {"api_key", kTypedKey}, {"base_url", moved}}))
               .body;
         }},
        {"wizard with the masked key",
         [&] {
           return call("POST", "/api/onboarding",
                       json_dump(Json{{"action", "save_api_key"}, {"api_key", "***REDACTED***"}, {"base_url", moved}}))
               .body;
         }},
        {"wizard registering at the relay",
         [&] {
           return call("POST", "/api/onboarding",
                       json_dump(Json{{"action", "register"}, {"email", "me@x.org"}, {"code", "1"}, {"password", "pw"}}))
               .body;
         }},
        {"channels page with a typed token",
         [&] {
           return json_dump(save_channel(
               Json{{"id", "qq"}, {"config", {{"endpoint", "ws://127.0.0.1:4002"}, {"token", kTypedToken}}}}));
         }},
        {"channels page alone",
         [&] { return json_dump(save_channel(Json{{"id", "qq"}, {"config", {{"endpoint", "ws://127.0.0.1:4002"}}}})); }},
    };
    for (const Door& door : doors) {
      SCOPED_TRACE(door.name);
      const std::string answer = door.move();
      const bool qq = door.name.starts_with("channels page");
      EXPECT_NE(answer.find(qq ? qq_variable : llm_variable), std::string::npos) << answer;
      EXPECT_EQ(answer.find(kEnvKey), std::string::npos) << answer;
      EXPECT_EQ(answer.find(kEnvToken), std::string::npos) << answer;
    }
    EXPECT_TRUE(relay_.requests().empty()) << "an account made at the relay";
  }
  // Neither settings file holds any of `parts`.
  void expect_no_file_holds(std::initializer_list<std::string_view> parts) {
    for (const auto& file : {settings_file(), channels_file()}) {
      const std::string text = read_file(file).value_or("");
      for (std::string_view part : parts) EXPECT_EQ(text.find(part), std::string::npos) << part << " in\n" << text;
    }
  }
  // The settings started from `llm_yaml` (the maker's relay added) and the channels from `qq_yaml`,
  // with the environment the test set.
  void start_from_with_variables(const std::string& llm_yaml, std::string_view qq_yaml) {
    settings_.set_env_prefix("ZUVO");
    channels_->settings().set_env_prefix("ZUVO");
    start_from(settings_, settings_file(), llm_yaml + "onboarding:\n  api_base: " + relay_.base_url() + "\n");
    start_from(channels_->settings(), channels_file(), qq_yaml);
  }

  std::shared_ptr<FakeChannels> channels_ = std::make_shared<FakeChannels>(dir_.path() / "cfg");
  // The maker's relay, which would hand the wizard a key of its own.
  zuvo::testing::FakeServer relay_;
};

// The channels form as the page showed it before a hand edit, sent back whole with one field
// changed: the file keeps the hand-edited endpoint, token and allow list, and the next start sends
// the new token to the new endpoint only.
TEST_F(HandEditsTest, AChannelFormSentBackWholeKeepsTheFilesHandEdits) {
  start_from(channels_->settings(), channels_file(),
             "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n    token: old-token-0123456789\n"
             "    allow_from: [\"111\", \"222\"]\n  telegram:\n    api_base: http://127.0.0.1:9\n"
             "    token: 1111:old-telegram-token\n"
             "    allow_from: [11, 22]\n");
  // What the page shows now, read before the hand edit.
  const Json shown = json_parse(call("GET", "/api/gateways").body).value_or(Json());
  ASSERT_TRUE(shown.contains("gateways")) << json_dump(shown);
  // The owner moves the QQ bot and removes a user by hand.
  ASSERT_TRUE(write_file(channels_file(),
                         "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:4002\n    token: new-token-9876543210\n"
                         "    allow_from: [\"111\"]\n  telegram:\n    api_base: http://127.0.0.1:9\n"
                         "    token: 2222:new-telegram-token\n"
                         "    allow_from: [11]\n"));
  // QQ's form sent back whole as it was shown, with its allow list changed (as a client of the
  // API may); Telegram's debug switch alone, as the page sends a form (only what changed on it).
  for (const auto& row : shown["gateways"]) {
    if (row["id"] != "qq") continue;
    Json form = Json::object();
    for (const auto& field : row["fields"]) {
      std::string key = field["key"];
      form[key] = field["value"];
    }
    form["allow_from"] = "111 333";
    const Json answer = save_channel(Json{{"id", "qq"}, {"config", form}});
    EXPECT_EQ(answer["status"], "saved") << json_dump(form) << " " << json_dump(answer);
  }
  EXPECT_EQ(save_channel(Json{{"id", "telegram"}, {"config", {{"debug", true}}}})["status"], "saved");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.endpoint"), "ws://127.0.0.1:4002");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.token"), "new-token-9876543210");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.allow_from"), "[111 333]");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.telegram.token"), "2222:new-telegram-token");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.telegram.allow_from"), "[11]");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.telegram.debug"), "true");
  const std::string file = read_file(channels_file()).value_or("");
  EXPECT_EQ(file.find("old-token"), std::string::npos) << file;
  EXPECT_EQ(file.find("3001"), std::string::npos) << file;
}

// The channels page opened after the owner removed a user from an allow list by hand shows the
// file's list; a user added on it then joins the file's list, and the removed one stays out.
TEST_F(HandEditsTest, TheChannelsPageShowsTheAllowListsTheFileHoldsNow) {
  start_from(channels_->settings(), channels_file(),
             "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n    allow_from: [\"111\", \"222\"]\n"
             "  telegram:\n    token: 1111:telegram-token\n    allow_from: [11, 22]\n");
  const auto shown_allow_list = [&](std::string_view id) {
    const Json shown = json_parse(call("GET", "/api/gateways").body).value_or(Json());
    for (const auto& row : shown.value("gateways", Json::array())) {
      if (row["id"] != id) continue;
      for (const auto& field : row["fields"]) {
        if (field["key"] == "allow_from") return field["value"].get<std::string>();
      }
    }
    return std::string("<none>");
  };
  EXPECT_EQ(shown_allow_list("qq"), "[111 222]");
  // A save from the page first, so that the program holds the lists as set values too.
  ASSERT_EQ(save_channel(Json{{"id", "telegram"}, {"config", {{"allow_from", "11 22 44"}, {"debug", true}}}})["status"], "saved");
  ASSERT_TRUE(write_file(channels_file(),
                         "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n    allow_from: [\"111\"]\n"
                         "  telegram:\n    token: 1111:telegram-token\n    allow_from: [11]\n    debug: true\n"));
  for (const auto& [id, kept, added] : {std::tuple{"qq", "[111]", "333"}, std::tuple{"telegram", "[11]", "33"}}) {
    SCOPED_TRACE(id);
    const std::string shown = shown_allow_list(id);
    EXPECT_EQ(shown, kept);
    const std::string sent = shown.substr(0, shown.size() - 1) + " " + added + "]";
    EXPECT_EQ(save_channel(Json{{"id", id}, {"config", {{"allow_from", sent}}}})["status"], "saved");
  }
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.allow_from"), "[111 333]");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.telegram.allow_from"), "[11 33]");
}

// The settings PUT of the values the program holds, then a save from another page (the profile):
// the hand edits stay, the one value changed is written.
TEST_F(HandEditsTest, SettingsSentBackAsHeldKeepTheFilesHandEdits) {
  start_from(settings_, settings_file(),
             "llm:\n  model: model-one\nmemory:\n  embedding_model: embed-one\n"
             "  embedding_base_url: https://embed.example/v1\n");
  ASSERT_TRUE(write_file(settings_file(), "llm:\n  model: model-one\nmemory:\n  embedding_model: embed-by-hand\n"
                                          "  embedding_base_url: https://embed-two.example/v1\n"));
  auto r = call("PUT", "/api/config",
                json_dump(Json{{"memory.embedding_model", "embed-one"},
                               {"memory.embedding_base_url", "https://embed.example/v1"},
                               {"llm.model", "model-two"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("POST", "/api/profile", R"({"name":"Zuvo","persona_text":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(at_next_start(settings_file(), "memory.embedding_model"), "embed-by-hand");
  EXPECT_EQ(at_next_start(settings_file(), "memory.embedding_base_url"), "https://embed-two.example/v1");
  EXPECT_EQ(at_next_start(settings_file(), "llm.model"), "model-two");
}

// identity.yaml edited by hand while the program runs (the name, and the persona a page save put in
// force), then a profile save of the other field, sent as the whole form or alone: the file keeps
// the hand edit, takes the change, and the next start reads both.
TEST_F(HandEditsTest, AProfileSaveKeepsTheIdentityFilesHandEdits) {
  const auto file = data_ / "identity.yaml";
  const std::string shown_name = identity_->name();
  // A page save first: the file's persona is the one in force from now on.
  auto r = call("POST", "/api/profile", Json{{"persona_text", "prompt one"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto by_hand = [&](std::string_view from, std::string_view to) {
    std::string text = read_file(file).value_or("");
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    ASSERT_TRUE(write_file(file, text));
  };
  by_hand("name: " + shown_name + "\n", "name: Felix\n");
  by_hand("tone: ", "tone: grumpy");
  // The whole form as the page showed it, with only the prompt changed.
  r = call("POST", "/api/profile", Json{{"name", shown_name}, {"persona_text", "prompt two"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto next = core::load_identity(data_, "", clock_);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)->name(), "Felix");
  EXPECT_EQ((*next)->persona().system_prompt, "prompt two");
  EXPECT_TRUE((*next)->persona().tone.starts_with("grumpy")) << (*next)->persona().tone;
  EXPECT_EQ((*next)->zuvo_id(), identity_->zuvo_id());

  // The prompt edited by hand; the page renames: the hand-set prompt stays.
  by_hand("prompt two", "prompt by hand");
  r = call("POST", "/api/profile", Json{{"name", "Mimi"}, {"persona_text", "prompt two"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  next = core::load_identity(data_, "", clock_);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)->name(), "Mimi");
  EXPECT_EQ((*next)->persona().system_prompt, "prompt by hand");

  // Nothing changed on the page: the file is not written at all.
  const std::string before = read_file(file).value_or("");
  r = call("POST", "/api/profile", Json{{"name", "Mimi"}, {"persona_text", "prompt two"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(file).value_or(""), before);

  // A file left unparsable by hand is never written over; the save says so.
  ASSERT_TRUE(write_file(file, "zuvo_id: [broken\n"));
  r = call("POST", "/api/profile", Json{{"persona_text", "prompt three"}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("parse identity: "), std::string::npos) << r.body;
  EXPECT_EQ(read_file(file).value_or(""), "zuvo_id: [broken\n");
}

// ZUVO_LLM_API_KEY and ZUVO_GATEWAY_QQ_TOKEN set, no key in the file: every door that moves the
// address (the wizard's registration at the maker's relay too) is refused naming the variable,
// with a newly typed key or without; the masked key sent back is kept without reaching the file; a
// move within the same host is taken. The next start still sends the variables' keys to the
// addresses they came with.
TEST_F(HandEditsTest, AKeyFromAVariableStaysWithItsAddressAtEveryDoor) {
  ScopedVariable llm_key("ZUVO_LLM_API_KEY", kEnvKey);
  ScopedVariable qq_token("ZUVO_GATEWAY_QQ_TOKEN", kEnvToken);
  start_from_with_variables("llm:\n  base_url: https://one.example/v1\n  api_key: \"\"\n",
                            "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n    token: \"\"\n");
  expect_moves_refused("ZUVO_LLM_API_KEY", "ZUVO_GATEWAY_QQ_TOKEN");
  // The masked key sent back, at the address it came with: taken, never written.
  auto r = call("PUT", "/api/config", json_dump(Json{{"llm.api_key", "***REDACTED***"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("POST", "/api/onboarding",
           json_dump(Json{{"action", "save_api_key"}, {"api_key", "***REDACTED***"}, {"base_url", "https://one.example/v1"}}));
  EXPECT_NE(r.body.find("\"ok\":true"), std::string::npos) << r.body;
  EXPECT_EQ(save_channel(Json{{"id", "qq"}, {"config", {{"token", "***REDACTED***"}, {"allow_from", "5"}}}})["status"],
            "saved");
  // A move within the same host keeps the key with it.
  r = call("PUT", "/api/config", json_dump(Json{{"llm.base_url", "https://one.example/v2"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("POST", "/api/profile", R"({"name":"Zuvo","persona_text":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  expect_no_file_holds({kEnvKey, kEnvToken, kTypedKey, kTypedToken});
  EXPECT_EQ(at_next_start(settings_file(), "llm.base_url"), "https://one.example/v2");
  EXPECT_EQ(at_next_start(settings_file(), "llm.api_key"), kEnvKey);
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.endpoint"), "ws://127.0.0.1:3001");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.allow_from"), "[5]");
}

// ZUVO_GATEWAY_QQ_TOKEN set while the file names the QQ endpoint but no token (a key without a
// default, which the variable gives from the first save that writes the key): a move of the
// endpoint to another host, with a token typed or without, is refused naming the variable at the
// channels page and the settings PUT; a move within the same place is taken; no file gets a token.
TEST_F(HandEditsTest, AVariablesKeyTheFileDoesNotNameYetStaysWithItsAddress) {
  ScopedVariable qq_token("ZUVO_GATEWAY_QQ_TOKEN", kEnvToken);
  start_from_with_variables("gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n",
                            "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n");
  for (const Json& form : {Json{{"endpoint", "ws://127.0.0.2:3001"}, {"token", kTypedToken}},
                           Json{{"endpoint", "ws://127.0.0.2:3001"}}, Json{{"endpoint", "wss://127.0.0.1:3001"}}}) {
    const Json answer = save_channel(Json{{"id", "qq"}, {"config", form}});
    EXPECT_EQ(answer["status"], "error") << json_dump(answer);
    EXPECT_NE(answer.value("message", "").find("ZUVO_GATEWAY_QQ_TOKEN"), std::string::npos) << json_dump(answer);
  }
  auto r = call("PUT", "/api/config",
                json_dump(Json{{"gateway.qq.endpoint", "ws://127.0.0.2:3001"}, {"gateway.qq.token", kTypedToken}}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("ZUVO_GATEWAY_QQ_TOKEN"), std::string::npos) << r.body;
  EXPECT_EQ(save_channel(Json{{"id", "qq"}, {"config", {{"endpoint", "ws://127.0.0.1:3001/onebot"}}}})["status"], "saved");
  expect_no_file_holds({kEnvToken, kTypedToken, "127.0.0.2"});
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.endpoint"), "ws://127.0.0.1:3001/onebot");
}

// ZUVO_ONBOARDING_API_BASE gives the relay's address with a password in it: the wizard's key save
// (with the address it shows, masked), its registration and the member sign-in are refused naming
// the variable, before any account is made; no file gets the password.
TEST_F(HandEditsTest, NoPartOfAVariablesAddressIsWrittenToAFile) {
  constexpr std::string_view kRelayPassword = "rl-pass-QQ-0123";
  const std::string relay = replace_all(relay_.base_url(), "http://", fmt::format("http://rl:{}@", kRelayPassword));
  ScopedVariable onboarding("ZUVO_ONBOARDING_API_BASE", relay);
  start_from_with_variables("llm:\n  model: m1\n", "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n");
  relay_.on_json("POST", "/api/zuvo/login", R"({"success":true,"api_key":"sk-member-0123456789","user":{"id":7}})");
  const std::string shown = config::mask_url_password(relay + "/v1");
  const std::string answers[] = {
      call("POST", "/api/onboarding",
           json_dump(Json{{"action", "save_api_key"}, {"api_key", kTypedKey}, {"base_url", shown}}))
          .body,
      call("POST", "/api/onboarding",
           json_dump(Json{{"action", "register"}, {"email", "me@x.org"}, {"code", "1"}, {"password", "pw"}}))
          .body,
      call("POST", "/api/member/login", R"({"email":"me@x.org","password":"pw"})").body,
  };
  for (const std::string& answer : answers) {
    EXPECT_NE(answer.find("ZUVO_ONBOARDING_API_BASE"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(kRelayPassword), std::string::npos) << answer;
  }
  expect_no_file_holds({kRelayPassword});
  EXPECT_EQ(read_file(data_ / "llm_router.json").value_or("").find(kRelayPassword), std::string::npos);
  for (const auto& request : relay_.requests()) EXPECT_NE(request.path, "/api/user/register");
}

// ZUVO_LLM_BASE_URL and ZUVO_GATEWAY_QQ_ENDPOINT give the addresses, the keys stand in the file:
// every door moving an address is refused naming its variable (the next start would read the
// variable's address again and send a key typed with the move there). A key typed for the address
// the variable gives is taken.
TEST_F(HandEditsTest, AnAddressFromAVariableIsMovedOnlyWhereItIsSet) {
  ScopedVariable llm_base("ZUVO_LLM_BASE_URL", "https://one.example/v1");
  ScopedVariable qq_endpoint("ZUVO_GATEWAY_QQ_ENDPOINT", "ws://127.0.0.1:3001");
  start_from_with_variables("llm:\n  api_key: sk-file-key-0123456789\n",
                            "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3999\n    token: qq-file-token-0123\n");
  expect_moves_refused("ZUVO_LLM_BASE_URL", "ZUVO_GATEWAY_QQ_ENDPOINT");
  auto r = call("PUT", "/api/config", json_dump(Json{{"llm.api_key", "sk-typed-for-one-0123"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("POST", "/api/profile", R"({"name":"Zuvo","persona_text":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  expect_no_file_holds({kTypedKey, kTypedToken, "two.example"});
  EXPECT_EQ(at_next_start(settings_file(), "llm.base_url"), "https://one.example/v1");
  EXPECT_EQ(at_next_start(settings_file(), "llm.api_key"), "sk-typed-for-one-0123");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.endpoint"), "ws://127.0.0.1:3001");
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.token"), "qq-file-token-0123");
}

// The database address and the QQ endpoint come from variables, passwords inside. Sent back
// changed with the password masked, each is refused naming the variable (filled in, the variable's
// password would be written to the file); sent back as shown, each is taken. No save writes either
// password.
TEST_F(HandEditsTest, AMaskedPasswordAVariableGivesNeverReachesTheFile) {
  constexpr std::string_view kDbPassword = "pg-env-pass-0123456789";
  constexpr std::string_view kQqPassword = "qq-env-pass-0123456789";
  const std::string db_url = fmt::format("postgres://zuvo:{}@db.example:5432/zuvo", kDbPassword);
  const std::string qq_url = fmt::format("ws://bot:{}@127.0.0.1:3001/onebot", kQqPassword);
  ScopedVariable db("ZUVO_MEMORY_POSTGRES_URL", db_url);
  ScopedVariable qq("ZUVO_GATEWAY_QQ_ENDPOINT", qq_url);
  start_from_with_variables("llm:\n  model: m1\n", "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3999\n");
  const auto changed = [](const std::string& url, std::string_view from, std::string_view to) {
    return config::mask_url_password(replace_all(url, from, to));
  };
  auto r = call("PUT", "/api/config", json_dump(Json{{"memory.postgres_url", changed(db_url, "/zuvo", "/other")}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("memory.postgres_url: the masked part comes from the environment variable "
                        "ZUVO_MEMORY_POSTGRES_URL"),
            std::string::npos)
      << r.body;
  Json answer = save_channel(Json{{"id", "qq"}, {"config", {{"endpoint", changed(qq_url, "/onebot", "/other")}}}});
  EXPECT_EQ(answer["status"], "error");
  EXPECT_NE(answer.value("message", "").find("gateway.qq.endpoint: the masked part comes from the environment "
                                             "variable ZUVO_GATEWAY_QQ_ENDPOINT"),
            std::string::npos)
      << json_dump(answer);
  r = call("PUT", "/api/config", json_dump(Json{{"memory.postgres_url", config::mask_url_password(db_url)}}));
  EXPECT_EQ(r.status, 200) << r.body;
  answer = save_channel(Json{{"id", "qq"}, {"config", {{"endpoint", config::mask_url_password(qq_url)}, {"allow_from", "5"}}}});
  EXPECT_EQ(answer["status"], "saved") << json_dump(answer);
  r = call("POST", "/api/profile", R"({"name":"Zuvo","persona_text":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  expect_no_file_holds({kDbPassword, kQqPassword});
  EXPECT_EQ(at_next_start(channels_file(), "gateway.qq.allow_from"), "[5]");
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
