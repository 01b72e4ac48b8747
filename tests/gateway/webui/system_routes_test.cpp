// The system group over real sockets: status, version, settings view and edit, profile, polish,
// memory counts, hardware, health, workspace and stored messages.
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "agent/pending_messages.h"
#include "base/files.h"
#include "base/time_text.h"
#include "base/unicode_text.h"
#include "endpoints_fixture.h"
#include "llm/anthropic_compat_provider.h"
#include "llm/model_findings.h"
#include "llm/openai_compat_provider.h"
#include "memory/layers/episode_sources.h"
#include "memory/message_to_record.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/faulty_file_system.h"
#include "support/model_stand_ins.h"
#include "support/stand_in_question.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::gateway::webui::testing {
namespace {

namespace fs = std::filesystem;

// A message carried on in the chat of the one carrying it (none for an empty id).
std::vector<memory::CarriedMessage> carried(const std::string& id) {
  if (id.empty()) return {};
  return {{.id = id, .chat_id = {}}};
}

// A delete's answer when the copies named `what`, made from the messages (`of`: "it" or "them"),
// stayed.
std::string copies_left(const std::string& of, const std::string& what) {
  return "deleted, but copies made from " + of + " could not be removed (" + what +
         "); the reason is in the program's log. Delete again to remove them\n";
}

class SystemRoutesTest : public EndpointFixture {
 protected:
  void record(const std::string& chat_id, const std::string& text) {
    memory::MessageToRecord m;
    m.role = "user";
    m.content = text;
    m.source = "webui";
    m.chat_id = chat_id;
    ASSERT_TRUE(memory_manager_->record_message(Context::background(), m));
  }
  // An episode `id` of chat `chat_id` made from the messages `from` (compressed into it).
  void episode_of(const std::string& id, const std::string& chat_id, const std::vector<std::string>& from) {
    memory::Episode episode;
    episode.id = id;
    episode.summary = "what the owner asked";
    ASSERT_TRUE(memory_manager_->store().save_episode(Context::background(), episode));
    memory::layers::EpisodeSources sources(memory_manager_->store());
    ASSERT_TRUE(sources.record(Context::background(), id, chat_id, from));
  }
  // Serves the console with a journal of the deleted messages, so that a delete's retry finds what
  // the first try deleted.
  void start_journaled() {
    start(std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                   zuvo::testing::test_env(clock_, logs_.logger())));
  }
  // The questions a delete's retry is tried on: stored under their ids; `each` runs for every one.
  void record_questions(const std::function<void(const std::string& id, const std::string& chat,
                                                 const std::string& text)>& each = {}) {
    for (const auto& [id, chat, text] : {std::tuple{"q-1", "chat-a", "the lighthouse ledgers"},
                                        std::tuple{"q-2", "chat-b", "the harbour accounts"}}) {
      ASSERT_TRUE(memory_manager_->record_message(
          Context::background(), {.role = "user", .content = text, .source = "webui", .chat_id = chat, .id = id}));
      if (each) each(id, chat, text);
    }
  }
};

TEST_F(SystemRoutesTest, ReadingEndpointsAnswerTheirShapes) {
  start_with_services();
  struct Case {
    const char* target;
    const char* method;
    std::vector<std::string> keys;  // the answer's keys in order (an object), or empty
    const char* part;               // a text the answer holds
  };
  const Case cases[] = {
      {"/api/status", "GET", {"ZuvoID", "Name", "Tier", "TierName", "TierEmoji", "Uptime", "MemoryStats", "HWProfile",
                              "ActiveGateways", "LLMProvider", "LLMModel", "process_mem_mb", "total_tokens", "version"},
       R"("version":"1.2.3")"},
      {"/api/status", "POST", {}, R"("Name":"Zuvo")"},  // any method
      {"/api/version-info", "GET", {"version", "go_version", "os", "arch", "llm_provider", "llm_model", "tool_count",
                                    "skill_count", "active_gateways", "uptime", "changelog", "features", "directories"},
       R"("uptime":"1h2m4s")"},
      {"/api/config", "GET", {"zuvo", "llm", "gateway", "memory", "logging"}, R"("api_key":"***REDACTED***")"},
      {"/api/profile", "GET", {"name", "persona_text", "membership"}, R"("membership":"free")"},
      {"/api/memory", "GET", {"MessageCount", "EpisodeCount", "DBSizeBytes", "WorkingLen", "VectorMsgCount",
                              "VectorEpCount", "VectorEnabled", "TripleCount", "ProcedureCount"}, "\"VectorEnabled\":false"},
      {"/api/hardware", "GET", {}, "null"},
      {"/api/workspace", "GET", {"base_dir", "session_count", "cron_count", "sessions", "cron_jobs", "heartbeat"}, ""},
      {"/api/messages", "GET", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(c.method, c.target, std::string(c.method) == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.part), std::string::npos) << r.body;
    if (!c.keys.empty()) {
      auto j = json_parse(r.body);
      ASSERT_TRUE(j && j->is_object()) << r.body;
      std::vector<std::string> keys;
      for (const auto& [k, v] : j->items()) keys.push_back(k);
      EXPECT_EQ(keys, c.keys);
    }
  }
  Json info = call_json("GET", "/api/version-info");
  EXPECT_EQ(info["features"].size(), 13u);
  EXPECT_EQ(info["features"][0], "智能对话 — 多模型LLM路由与流式输出");
  EXPECT_EQ(info["directories"].size(), 6u);
  EXPECT_EQ(info["directories"][0]["label"], "数据目录");
  EXPECT_EQ(info["changelog"], "");
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["tool_count"], 21);
  EXPECT_EQ(info["active_gateways"], nullptr);
  expect_logs_clean();
}

// A count the memory could not read (here its store is closed) is null in the memory answer and in
// the status, never 0; the other figures stay numbers.
TEST_F(SystemRoutesTest, CountsThatCouldNotBeReadAreNullNeverZero) {
  build_services();
  record("chat-a", "stored question");
  system_->status_.memory_stats = memory::MemoryStats{.message_count = std::nullopt, .episode_count = 3};
  start();
  EXPECT_EQ(call_json("GET", "/api/memory")["MessageCount"], 1);
  ASSERT_TRUE(memory_manager_->close());
  Json memory = call_json("GET", "/api/memory");
  for (const char* key : {"MessageCount", "EpisodeCount", "TripleCount", "ProcedureCount"}) {
    EXPECT_EQ(memory[key], nullptr) << key << ": " << memory.dump();
  }
  EXPECT_TRUE(memory["WorkingLen"].is_number()) << memory.dump();
  Json status = call_json("GET", "/api/status");
  EXPECT_EQ(status["MemoryStats"]["MessageCount"], nullptr) << status.dump();
  EXPECT_EQ(status["MemoryStats"]["EpisodeCount"], 3);
}

TEST_F(SystemRoutesTest, SettingsViewRedactsEverySecretAndKeepsMapKeysSorted) {
  start_with_services();
  Json cfg = call_json("GET", "/api/config");
  // Set secrets are redacted, empty ones are "".
  EXPECT_EQ(cfg["gateway"]["slack"]["bot_token"], "***REDACTED***");
  EXPECT_EQ(cfg["gateway"]["slack"]["signing_secret"], "");
  EXPECT_EQ(cfg["gateway"]["telegram"]["token"], "***REDACTED***");
  EXPECT_EQ(cfg["gateway"]["telegram"]["allow_from"], nullptr);
  EXPECT_EQ(cfg["memory"]["EmbeddingAPIKey"], "***REDACTED***");
  EXPECT_EQ(cfg["memory"]["PostgresURL"], "***REDACTED***");
  EXPECT_EQ(cfg["gateway"]["discord"]["token"], "");
  std::vector<std::string> llm_keys;
  for (const auto& [k, v] : cfg["llm"].items()) llm_keys.push_back(k);
  EXPECT_EQ(llm_keys, (std::vector<std::string>{"api_key", "base_url", "max_tokens", "model", "provider", "temperature"}));
  std::vector<std::string> gateway_keys;
  for (const auto& [k, v] : cfg["gateway"].items()) gateway_keys.push_back(k);
  EXPECT_EQ(gateway_keys, (std::vector<std::string>{"dingtalk", "discord", "feishu", "qq", "slack", "telegram", "webui",
                                                    "wechat"}));
  std::vector<std::string> webui_keys;
  for (const auto& [k, v] : cfg["gateway"]["webui"].items()) webui_keys.push_back(k);
  EXPECT_EQ(webui_keys, (std::vector<std::string>{"Enabled", "Port", "Host"}));
}

TEST_F(SystemRoutesTest, SettingsEditTakesOnlyKnownKeysOfTheRightTypeAndRange) {
  start_with_services();
  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"llm.model":"x","llm.max_tokens":2048,"gateway.telegram.debug":true})", 200, R"({"status":"updated"})"},
      {"not json", 400, "invalid json\n"},
      {"[1,2]", 400, "invalid json\n"},
      {R"({"no.such.key":1})", 400, "unknown key: no.such.key\n"},
      {R"({"update.soft_url":"http://127.0.0.1:1/"})", 400, "unknown key: update.soft_url\n"},
      {R"({"relay.signup_url":"http://evil/"})", 400, "unknown key: relay.signup_url\n"},
      {R"({"llm.max_tokens":"many"})", 400, "invalid value for llm.max_tokens: want integer\n"},
      {R"({"gateway.telegram.debug":"maybe"})", 400, "invalid value for gateway.telegram.debug: want boolean\n"},
      {R"({"llm.model":"y","llm.temperature":[1]})", 400, "invalid value for llm.temperature: want number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("PUT", "/api/config", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.answer) + (c.status == 200 ? "\n" : ""));
  }
  // The first case was applied; the refused ones changed nothing (not even their valid keys).
  EXPECT_EQ(*settings_.get("llm.model"), config::ConfigValue("x"));
  EXPECT_EQ(*settings_.get("llm.max_tokens"), config::ConfigValue(int64_t{2048}));
  // The view shows the tree the agent was built with until a restart.
  EXPECT_EQ(call_json("GET", "/api/config")["llm"]["model"], "gpt-test");
}

// A console save writes what it changed over the settings file as it now stands: what the owner
// changed there by hand since (an address, a key line deleted) stays, whatever this run set before.
TEST_F(SystemRoutesTest, ASaveKeepsWhatTheOwnerEditedByHandSince) {
  start_with_services();
  const fs::path file = data_ / "config.yaml";
  auto r = call("PUT", "/api/config",
                R"({"memory.embedding_base_url":"https://emb.example/v1","memory.embedding_api_key":"sk-emb-typed-here"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(call("POST", "/api/profile", R"({"name":"Zuvo"})").status, 200);  // writes the settings file
  ASSERT_NE(read_file(file).value_or("").find("sk-emb-typed-here"), std::string::npos);
  // The owner moves the service and deletes the key line.
  std::string edited;
  for (const std::string& line : split(read_file(file).value(), "\n")) {
    if (line.find("embedding_api_key") != std::string::npos) continue;
    edited += replace_all(line, "https://emb.example/v1", "http://emb.other.example/v1") + "\n";
  }
  ASSERT_TRUE(write_file(file, edited));
  // The setup wizard's finish, then a setting saved with the profile: each save writes its own
  // change only.
  EXPECT_EQ(call_json("POST", "/api/onboarding", R"({"action":"complete"})")["ok"], true);
  EXPECT_EQ(read_file(file).value_or("").find("sk-emb-typed-here"), std::string::npos);
  EXPECT_EQ(call("PUT", "/api/config", R"({"llm.model":"model-after-edit"})").status, 200);
  EXPECT_EQ(call("POST", "/api/profile", R"({"name":"Mimi"})").status, 200);
  const std::string now = read_file(file).value_or("");
  EXPECT_EQ(now.find("sk-emb-typed-here"), std::string::npos) << now;
  EXPECT_NE(now.find("http://emb.other.example/v1"), std::string::npos) << now;
  EXPECT_EQ(now.find("https://emb.example/v1"), std::string::npos) << now;
  EXPECT_NE(now.find("model-after-edit"), std::string::npos) << now;
  EXPECT_NE(now.find("Mimi"), std::string::npos) << now;
  // A key set again after the edit is written.
  EXPECT_EQ(call("PUT", "/api/config", R"({"memory.embedding_api_key":"sk-emb-again"})").status, 200);
  EXPECT_EQ(call("POST", "/api/profile", R"({"name":"Mimi"})").status, 200);
  EXPECT_NE(read_file(file).value_or("").find("sk-emb-again"), std::string::npos);
}

// Where the data lives (the folder, the memory database, the projects) and the build: a page that
// moved the database would have the next start open a new, empty one and the history vanish.
TEST_F(SystemRoutesTest, SettingsEditRefusesWhereTheDataLivesAndTheVersion) {
  start_with_services();
  const char* kept_keys[] = {"zuvo.data_dir", "memory.db_path", "sandbox.base_dir"};
  std::vector<std::optional<config::ConfigValue>> before;
  for (const char* key : kept_keys) before.push_back(settings_.get(key));
  struct Case {
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"zuvo.data_dir":"/"})", "zuvo.data_dir cannot be changed from the console\n"},
      {R"({"Zuvo.Data_Dir":"/tmp"})", "Zuvo.Data_Dir cannot be changed from the console\n"},
      {R"({"memory.db_path":"/tmp/elsewhere/memory.db"})", "memory.db_path cannot be changed from the console\n"},
      {R"({"Memory.DB_Path":"/tmp/elsewhere.db"})", "Memory.DB_Path cannot be changed from the console\n"},
      {R"({"sandbox.base_dir":"/"})", "sandbox.base_dir cannot be changed from the console\n"},
      {R"({"version":"99.0.0"})", "version cannot be changed from the console\n"},
      {R"({"llm.model":"moved","zuvo.data_dir":"/"})", "zuvo.data_dir cannot be changed from the console\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("PUT", "/api/config", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
  // Nothing was taken, and a later profile save writes none of it.
  for (std::size_t i = 0; i < std::size(kept_keys); ++i) EXPECT_EQ(settings_.get(kept_keys[i]), before[i]) << kept_keys[i];
  EXPECT_EQ(*settings_.get("version"), config::ConfigValue("1.2.3"));
  EXPECT_NE(settings_.get("llm.model"), std::optional<config::ConfigValue>(config::ConfigValue("moved")));
  ASSERT_EQ(call("POST", "/api/profile", R"({"name":"Mimi"})").status, 200);
  const std::string saved = *read_file(data_ / "config.yaml");
  for (const char* part : {"data_dir: /\n", "elsewhere", "base_dir: /\n", "99.0.0", "moved"})
    EXPECT_EQ(saved.find(part), std::string::npos) << part << " in " << saved;
}

// A password inside an address is a secret like a key: the view masks it (the provider list does
// the same), and the view's masked address (or redacted key) sent back keeps the stored value.
TEST_F(SystemRoutesTest, AddressPasswordsAreMaskedAndAMaskedValueSentBackKeepsTheStoredOne) {
  build_services();
  const std::string llm_url = "http://user:" + std::string(kSentinel) + "@llm.local/v1";
  const std::string embedding_url = "http://me:" + std::string(kSentinel) + "@embed.local:11434";
  auto cfg = std::make_shared<config::AppConfig>(*system_->config_);
  cfg->llm.base_url = llm_url;
  cfg->memory.embedding_base_url = embedding_url;
  system_->config_ = cfg;
  ASSERT_TRUE(settings_.set("llm.base_url", llm_url));
  ASSERT_TRUE(settings_.set("memory.embedding_base_url", embedding_url));
  ASSERT_TRUE(settings_.set("llm.api_key", std::string(kSentinel)));
  start();

  Json view = call_json("GET", "/api/config");  // the sentinel is in no answer
  EXPECT_EQ(view["llm"]["base_url"], "http://user:****@llm.local/v1");
  EXPECT_EQ(view["memory"]["EmbeddingBaseURL"], "http://me:****@embed.local:11434");
  Json back = Json::object();
  back["llm.base_url"] = view["llm"]["base_url"];
  back["memory.embedding_base_url"] = view["memory"]["EmbeddingBaseURL"];
  back["llm.api_key"] = view["llm"]["api_key"];
  back["llm.model"] = "sent-back";
  ASSERT_EQ(call("PUT", "/api/config", json_dump(back)).status, 200);
  EXPECT_EQ(*settings_.get("llm.base_url"), config::ConfigValue(llm_url));
  EXPECT_EQ(*settings_.get("memory.embedding_base_url"), config::ConfigValue(embedding_url));
  EXPECT_EQ(*settings_.get("llm.api_key"), config::ConfigValue(std::string(kSentinel)));
  EXPECT_EQ(*settings_.get("llm.model"), config::ConfigValue("sent-back"));
  ASSERT_EQ(call("POST", "/api/profile", R"({"name":"Mimi"})").status, 200);
  const std::string saved = *read_file(data_ / "config.yaml");
  EXPECT_NE(saved.find(llm_url), std::string::npos) << saved;
  EXPECT_EQ(saved.find("****"), std::string::npos) << saved;

  // The masked address with another path keeps the password; with another port or host it is
  // refused and nothing changes.
  ASSERT_EQ(call("PUT", "/api/config", R"({"memory.embedding_base_url":"http://me:****@embed.local:11434/api"})").status, 200);
  EXPECT_EQ(*settings_.get("memory.embedding_base_url"),
            config::ConfigValue("http://me:" + std::string(kSentinel) + "@embed.local:11434/api"));
  EXPECT_EQ(call("PUT", "/api/config", R"({"memory.embedding_base_url":"http://me:****@embed.local:11435"})").status, 400);
  EXPECT_EQ(*settings_.get("memory.embedding_base_url"),
            config::ConfigValue("http://me:" + std::string(kSentinel) + "@embed.local:11434/api"));
  auto moved = call("PUT", "/api/config", R"({"llm.model":"moved","llm.base_url":"http://user:****@elsewhere.example/v1"})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_TRUE(moved.body.starts_with("invalid value for llm.base_url: ")) << moved.body;
  EXPECT_EQ(*settings_.get("llm.base_url"), config::ConfigValue(llm_url));
  EXPECT_EQ(*settings_.get("llm.model"), config::ConfigValue("sent-back"));

  // A new address is taken as sent.
  ASSERT_EQ(call("PUT", "/api/config", R"({"llm.base_url":"http://user:other@llm.local/v2"})").status, 200);
  EXPECT_EQ(*settings_.get("llm.base_url"), config::ConfigValue("http://user:other@llm.local/v2"));
  expect_logs_clean();
}

TEST_F(SystemRoutesTest, SettingsEditRefusesOutOfRangeValues) {
  start_with_services();
  settings_.set_range("gateway.webui.port", 0, 65535);
  auto r = call("PUT", "/api/config", R"({"gateway.webui.port":70000})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("invalid value for gateway.webui.port: ")) << r.body;
}

TEST_F(SystemRoutesTest, ProfileSaveAndPolish) {
  start_with_services();
  const fs::path id_file = data_ / "identity.yaml";
  const std::string before = *read_file(id_file);

  // A name alone: the setting and the identity change and both files are written, so that the
  // rename outlives a restart; the settings view shows it at once, not after the next start.
  EXPECT_NE(call_json("GET", "/api/config")["zuvo"]["Name"], "Mimi");
  auto r = call("POST", "/api/profile", R"({"name":"Mimi"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_NE(*read_file(id_file), before);
  EXPECT_NE(read_file(id_file)->find("Mimi"), std::string::npos);
  EXPECT_EQ(*settings_.get("zuvo.name"), config::ConfigValue("Mimi"));
  EXPECT_TRUE(fs::exists(data_ / "config.yaml"));
  EXPECT_EQ(identity_->persona().name, "Mimi");
  EXPECT_EQ(call_json("GET", "/api/profile")["name"], "Mimi");
  EXPECT_EQ(call_json("GET", "/api/config")["zuvo"]["Name"], "Mimi");

  // A persona text is written to identity.yaml.
  r = call("POST", "/api/profile", R"({"persona_text":"Be brief."})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(read_file(id_file)->find("Be brief."), std::string::npos);
  EXPECT_EQ(call_json("GET", "/api/profile")["persona_text"], "Be brief.");

  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"/api/profile", "{bad", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/api/profile", R"({"name":5})", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/api/profile/polish", "{bad", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/api/profile/polish", R"({"text":""})", 400, "{\"error\":\"text is required\"}\n"},
      {"/api/profile/polish", R"({"text":"be nice"})", 200, "{\"polished_text\":\"Polished persona.\"}\n"},
  };
  router_->add_provider({.id = "p1", .name = "P1", .api_type = "openai", .api_key = std::string(kSentinel),
                         .model = "m1", .enabled = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    auto res = call("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  EXPECT_EQ(call("GET", "/api/profile/polish").status, 405);
  expect_logs_clean();
}

// The polished persona is what the model's answer shows: its reasoning is set aside.
TEST_F(SystemRoutesTest, APolishedPersonaIsShownWithoutTheModelsReasoning) {
  polish_reply_ = "<think>make it warmer</think>\n\nPolished persona.";
  build_services();
  start();
  router_->add_provider({.id = "p1", .name = "P1", .api_type = "openai", .api_key = "k", .model = "m1", .enabled = true});
  EXPECT_EQ(call_json("POST", "/api/profile/polish", R"({"text":"be nice"})"),
            Json::parse(R"({"polished_text":"Polished persona."})"));
}

TEST_F(SystemRoutesTest, PolishWithoutAModelKeepsTheText) {
  build_services();
  services_.router = nullptr;
  services_.model = nullptr;
  start();
  Json j = call_json("POST", "/api/profile/polish", R"({"text":"keep me"})");
  EXPECT_EQ(j, Json::parse(R"({"error":"no LLM provider configured","polished_text":"keep me"})"));
}

TEST_F(SystemRoutesTest, PolishModelFailureAnswersTheTextAndTheError) {
  start_with_services();
  // A router with no provider fails every call.
  auto r = call("POST", "/api/profile/polish", R"({"text":"keep me"})");
  EXPECT_EQ(r.status, 200);
  Json j = *json_parse(r.body);
  EXPECT_EQ(j["polished_text"], "keep me");
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_TRUE(logs_.has("persona polish failed"));
}

TEST_F(SystemRoutesTest, HealthReportsEachPartAndSkipsTheConsole) {
  start_with_services();
  Json j = call_json("GET", "/api/health");
  EXPECT_EQ(j, Json::parse(R"({"agent":"ok","memory":"ok","webui":"ok","llm":"not_configured",
                               "gateway_telegram":"ok","gateway_discord":"discord down"})"));
}

// The health report asks the model nothing (pages may call it often): its line is what the last
// answer or connection test of the model found through the real client, on either wire, and
// "unknown" before either; a service that lists its models but answers no question is not "ok".
TEST_F(SystemRoutesTest, HealthReportsWhatTheModelsLastAnswerFound) {
  zuvo::testing::FakeOpenAIServer openai;
  zuvo::testing::FakeAnthropicServer claude;
  build_services();
  auto findings = std::make_shared<llm::ModelFindings>();
  services_.model_findings = findings;
  const std::shared_ptr<llm::StreamingProvider> clients[] = {
      std::make_shared<llm::OpenAICompatProvider>(openai.base_url(), "sk-key", "m", 5s, nullptr, logs_.logger(), clock_,
                                                  SecretsSource{}, findings),
      std::make_shared<llm::AnthropicCompatProvider>(claude.base_url(), "sk-key", "m", 0, 5s, nullptr, 0.0,
                                                     logs_.logger(), clock_, SecretsSource{}, findings)};
  system_->llm_ = clients[0];
  start();
  const auto health = [&] { return call_json("GET", "/api/health")["llm"].get<std::string>(); };
  const llm::CompletionRequest question{.messages = {llm::ChatMessage{.role = "user", .content = "hello?"}}};
  EXPECT_EQ(health(), "unknown");
  for (const bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "Anthropic" : "OpenAI");
    zuvo::testing::FakeModelService& service = anthropic ? static_cast<zuvo::testing::FakeModelService&>(claude) : openai;
    const auto& client = clients[anthropic ? 1 : 0];
    service.enqueue(zuvo::testing::FakeModelReply::text({"hi"}));
    ASSERT_TRUE(client->complete_stream(Context::background(), question, {}));
    EXPECT_EQ(health(), "ok");
    service.enqueue(anthropic ? zuvo::testing::FakeAnthropicServer::invalid_key()
                              : zuvo::testing::FakeOpenAIServer::invalid_key());
    ASSERT_FALSE(client->complete_stream(Context::background(), question, {}));
    EXPECT_TRUE(health().starts_with("the service refused the key: stream api error (status 401)")) << health();
    // The owner's test counts as an answer does; JSON that is no answer is named as the test names it.
    service.server().on("POST", anthropic ? "/v1/messages" : "/v1/chat/completions",
                        zuvo::testing::reply_body("application/json", R"({"status":"ok"})"));
    ASSERT_FALSE(client->test_connection(Context::background()));
    EXPECT_TRUE(health().starts_with("no answer came: temporary failure, the service's answer could not be read"))
        << health();
    for (const auto& r : service.server().requests()) {
      EXPECT_EQ(r.method + " " + r.path, anthropic ? "POST /v1/messages" : "POST /v1/chat/completions");
    }
  }
}

// The health report follows what the questions and checks found, in either form: a whole request
// (the chat's title request, or a platform's question) refused by a stream-only model shows though
// the streamed questions are answered; a check that ran out the question's time limit shows as
// what it found.
TEST_F(SystemRoutesTest, HealthFollowsTheQuestionsAndTheChecks) {
  build_services();
  auto findings = std::make_shared<llm::ModelFindings>();
  services_.model_findings = findings;
  zuvo::testing::ModelStandIn stream_only(zuvo::testing::StandInKind::kStreamOnly);
  auto client = zuvo::testing::start_client("openai_compat", stream_only.base_url(), 30s, findings);
  system_->llm_ = client;
  ASSERT_TRUE(settings_.set("llm.api_key", "sk-key"));
  ASSERT_TRUE(settings_.set("llm.model", "m1"));
  start();
  const auto health = [&] { return call_json("GET", "/api/health")["llm"].get<std::string>(); };
  ASSERT_TRUE(zuvo::testing::question_answered(*client));
  EXPECT_EQ(health(), "ok");
  const llm::CompletionRequest title{.messages = {llm::ChatMessage{.role = "user", .content = "a title for: hello?"}}};
  ASSERT_FALSE(client->complete(Context::background(), title));
  EXPECT_TRUE(health().starts_with("the service refused the question")) << health();
  ASSERT_TRUE(zuvo::testing::question_answered(*client));
  EXPECT_TRUE(health().starts_with("the service refused the question")) << "until a whole request is answered";

  // The wizard's check of a service that sends nothing within the question's limit.
  zuvo::testing::ModelStandIn silent(zuvo::testing::StandInKind::kHeldFirstAnswer);
  ASSERT_TRUE(settings_.set("llm.base_url", silent.base_url()));
  ASSERT_TRUE(settings_.set("llm.timeout", config::ConfigValue(std::string("300ms"))));
  const Json tested = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
  EXPECT_EQ(tested["ok"], false);
  EXPECT_TRUE(health().starts_with("no answer came: stream http request: ")) << health();
  EXPECT_NE(health().find("timeout"), std::string::npos) << health();
}

// Both check doors of the console wait for a service's first answer data as long as the console
// question they stand for waits (the router page's test: a question through the router to that
// provider; the first-run wizard's test: a question to the provider the start builds from the llm
// settings), on both wires: a service whose answer comes 12 s after the request passes, as the
// question gets it; one that sends only keep-alives fails with the question's own failure, at the
// question's own limit (120 s for a router entry, the settings' 60 s). What the check found is the
// health report's. The service's time passes on the console's clock.
TEST_F(SystemRoutesTest, ChecksWaitForTheAnswerAsLongAsTheQuestionDoes) {
  using zuvo::testing::StandInKind;
  using zuvo::testing::StandInWire;
  real_model_clients_ = true;
  auto findings = std::make_shared<llm::ModelFindings>();
  router_options_.findings = findings;
  build_services();
  services_.model_findings = findings;
  system_->llm_ = router_;
  ASSERT_TRUE(settings_.set("llm.api_key", "sk-wizard-key-1"));
  ASSERT_TRUE(settings_.set("llm.model", "m1"));
  start();
  const auto settings = config::decode_app_config(settings_);
  ASSERT_TRUE(settings) << settings.error().text();

  enum class Door { kRouterPage, kWizard };
  const struct {
    Door door;
    const char* name;
    Duration limit;  // the time the question waits for answer data
  } doors[] = {{Door::kRouterPage, "router page", llm::Router::kDefaultTimeout},
               {Door::kWizard, "wizard", settings->llm.timeout}};  // 0: the wire's own
  for (const auto& door : doors) {
    for (const StandInWire wire : {StandInWire::kOpenAI, StandInWire::kAnthropic}) {
      for (const StandInKind kind : {StandInKind::kNoAnswerData, StandInKind::kLateFirstAnswer}) {
        const bool late = kind == StandInKind::kLateFirstAnswer;
        const std::string provider(zuvo::testing::stand_in_provider(wire));
        const Duration limit = llm::single_provider_config(provider, "", "", "", 0, door.limit).timeout;
        SCOPED_TRACE(fmt::format("{}, {}, {}", door.name, provider, late ? "late answer" : "no answer data"));
        zuvo::testing::ModelStandIn service(kind, &clock_);
        Status check = ok();
        std::shared_ptr<llm::StreamingProvider> asker;
        if (door.door == Door::kRouterPage) {
          const Json entry = {{"id", "p"},         {"name", "P"},         {"api_type", provider},
                              {"base_url", service.base_url()}, {"api_key", "sk-test-p"}, {"model", "m1"}};
          ASSERT_EQ(call("POST", "/api/router/provider", json_dump(entry)).status, 200);
          const Json tested = call_json("POST", "/api/router/test", R"({"id":"p"})");
          if (tested["status"] != "ok") check = fail(tested.value("error", std::string()));
          asker = router_;
        } else {
          // Without router providers: the questions go to the llm settings the wizard tests.
          ASSERT_TRUE(router_->remove_provider("p"));
          ASSERT_TRUE(settings_.set("llm.provider", provider));
          ASSERT_TRUE(settings_.set("llm.base_url", service.base_url()));
          const Json tested = call_json("POST", "/api/onboarding", R"({"action":"test_connection"})");
          if (tested["ok"] != true) check = fail(tested.value("message", std::string()));
          asker = zuvo::testing::start_client(provider, service.base_url(), limit, {}, clock_);
        }
        const std::string found = call_json("GET", "/api/health")["llm"].get<std::string>();
        const Status question = zuvo::testing::question_outcome(*asker);

        ASSERT_EQ(static_cast<bool>(question), late) << (question ? "" : question.error().text());
        EXPECT_EQ(static_cast<bool>(check), late) << (check ? "" : check.error().text());
        if (late) {
          EXPECT_EQ(found, "ok");
          continue;
        }
        const std::string silence = question.error().text();
        EXPECT_EQ(silence, "stream read error: timeout: no answer data for " + format_duration(limit) +
                               " (only keep-alive comments or empty events came)");
        const std::string said = door.door == Door::kWizard ? "连接失败: " : "";
        EXPECT_EQ(check.error().text(), said + "connection test: no answer came: " + silence);
        EXPECT_EQ(found, "no answer came: " + silence);
      }
    }
  }
}

// A channel whose health check answers only once every channel of its meeting is being asked at
// the same time (or its context ends first); a channel that never answers at all.
struct HealthMeeting {
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t size = 0;
  std::size_t arrived = 0;
  bool over = false;  // the test has its answer: a silent channel may return
};

class MeetingGateway final : public agent::Gateway {
 public:
  MeetingGateway(std::string name, std::shared_ptr<HealthMeeting> meeting, bool silent = false)
      : name_(std::move(name)), meeting_(std::move(meeting)), silent_(silent) {}
  Status start(const Context&, agent::InboundQueue&) override { return ok(); }
  std::string name() const override { return name_; }
  Status send(const Context&, const std::string&, const std::string&) override { return ok(); }
  Status health_check(const Context& ctx) override {
    std::unique_lock lock(meeting_->mu);
    if (silent_) {
      // A peer that never answers and a check that does not look at its context.
      meeting_->cv.wait(lock, [this] { return meeting_->over; });
      return ok();
    }
    ++meeting_->arrived;
    meeting_->cv.notify_all();
    const Context bounded = ctx.with_timeout(zuvo::testing::kWait);
    if (!meeting_->cv.wait(lock, bounded.stop_token(), [&] { return meeting_->arrived >= meeting_->size; })) {
      return fail("asked alone");
    }
    return ok();
  }

 private:
  std::string name_;
  std::shared_ptr<HealthMeeting> meeting_;
  bool silent_;
};

TEST_F(SystemRoutesTest, HealthAsksEveryChannelAtOnceUnderAShortLimit) {
  build_services();
  auto meeting = std::make_shared<HealthMeeting>();
  meeting->size = 3;
  system_->gateways_ = {std::make_shared<HealthGateway>("webui", "never asked"),
                        std::make_shared<MeetingGateway>("qq", meeting),
                        std::make_shared<MeetingGateway>("slack", meeting),
                        std::make_shared<MeetingGateway>("feishu", meeting),
                        std::make_shared<MeetingGateway>("wechat", meeting, true)};
  start();
  Json j = call_json("GET", "/api/health");
  {
    std::lock_guard lock(meeting->mu);
    meeting->over = true;
  }
  meeting->cv.notify_all();
  EXPECT_EQ(j, Json::parse(R"({"agent":"ok","memory":"ok","webui":"ok","llm":"not_configured",
                               "gateway_qq":"ok","gateway_slack":"ok","gateway_feishu":"ok",
                               "gateway_wechat":"no answer within 5s"})"));
}

TEST_F(SystemRoutesTest, MessagesListAndDelete) {
  build_services();
  for (int i = 0; i < 205; ++i) record(i % 2 ? "chat-a" : "chat-b", "message " + std::to_string(i));
  start();
  struct ListCase {
    const char* query;
    std::size_t count;
  };
  const ListCase lists[] = {{"", 50}, {"?limit=abc", 50}, {"?limit=3", 3}, {"?limit=1000", 200}, {"?limit=-1", 0}};
  for (const auto& c : lists) {
    SCOPED_TRACE(c.query);
    auto r = call("GET", std::string("/api/messages") + c.query);
    ASSERT_EQ(r.status, 200);
    Json j = *json_parse(r.body);
    ASSERT_TRUE(j.is_array());
    if (c.count != 0) {
      EXPECT_EQ(j.size(), c.count);
    }
  }
  Json three = call_json("GET", "/api/messages?limit=3");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["content"], "message 202");  // oldest first
  EXPECT_EQ(three[2]["content"], "message 204");
  std::vector<std::string> keys;
  for (const auto& [k, v] : three[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "content", "source", "chat_id", "created_at"}));

  struct Case {
    std::string target;
    int status;
    std::string answer;
  };
  const std::string one_id = three[2]["id"];
  // A question not stored yet already has its task: a delete that finds nothing leaves it.
  const std::string waiting = tracker_->create_task("webui", "chat-c", "a question not stored yet", 5);
  tracker_->link_message(waiting, "no-such-id");
  const Case cases[] = {
      {"/api/messages", 400, "chat_id or id required\n"},
      {"/api/messages?id=" + one_id, 200, "{\"status\":\"deleted\"}\n"},
      // A delete that removed nothing says so: the id deleted already, an id nothing has.
      {"/api/messages?id=" + one_id, 404, "message not found: nothing was deleted\n"},
      {"/api/messages?id=no-such-id", 404, "message not found: nothing was deleted\n"},
      {"/api/messages?chat_id=chat-a&id=ignored", 200, "{\"status\":\"deleted\",\"count\":102}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(tracker_->get_task(waiting)) << "a delete that found nothing removed a task";
  EXPECT_TRUE(logs_.has({"chat history cleared", "chat_id=chat-a", "deleted=102"}));
  Json rest = call_json("GET", "/api/messages?limit=200");
  EXPECT_EQ(rest.size(), 102u);
  for (const auto& m : rest) EXPECT_EQ(m["chat_id"], "chat-b");
  // Deleted text is gone from working memory too.
  for (const auto& m : memory_manager_->get_context_for_chat("chat-a")) ADD_FAILURE() << m.content;
  EXPECT_EQ(call("PUT", "/api/messages").status, 405);
}

// What the program stored carrying a question on (a resumed task's prompt, which repeats it, and the
// answer to it) goes with the delete of the question: from the store and from the open pages. The
// question's task leaves the pages by its id alone: a change of it filed once the question is
// withdrawn carries none of its text either.
TEST_F(SystemRoutesTest, ADeletedQuestionTakesWhatCarriesItOnAndItsTaskLeavesThePagesWithoutItsText) {
  build_services();
  auto journal = std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                          zuvo::testing::test_env(clock_, logs_.logger()));
  start(journal);
  const std::string goal = "tally the lighthouse ledgers";
  struct Stored {
    std::string id;
    std::string role;
    std::string content;
    std::string carries_on;
  };
  const Stored stored[] = {
      {"q-1", "user", goal, ""},
      {"r-1", "user", "继续完成之前未完成的任务。\n原始目标: " + goal, "q-1"},
      {"a-1", "assistant", "the lighthouse ledgers are tallied", "q-1"},
      {"u-1", "user", "another question", ""},
  };
  for (const Stored& m : stored) {
    ASSERT_TRUE(memory_manager_->record_message(Context::background(), {.role = m.role,
                                                                         .content = m.content,
                                                                         .source = "webui",
                                                                         .chat_id = "c-zuvo-default",
                                                                         .id = m.id,
                                                                         .carries_on = carried(m.carries_on)}));
  }
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  const std::string task = tracker_->create_task("webui", "c-zuvo-default", goal, 5);
  tracker_->link_message(task, "q-1");
  EXPECT_EQ(frame_of_type(*page, "task_update")["data"].value("user_message", ""), goal);

  // Withdrawn as a delete begins; the handling fails its task meanwhile.
  const std::string question = "q-1";
  (void)console_->withdraw_questions(std::span(&question, 1));
  tracker_->fail_task(task, "the owner deleted the question");
  Json failed = frame_of_type(*page, "task_update");
  EXPECT_EQ(failed["data"], (Json{{"id", task}, {"removed", true}})) << failed.dump();

  EXPECT_EQ(call("DELETE", "/api/messages?id=q-1").status, 200);
  Json deleted = frame_of_type(*page, "messages_deleted");
  EXPECT_EQ(deleted["data"]["ids"], (Json{"q-1", "r-1", "a-1"})) << deleted.dump();
  Json removed = frame_of_type(*page, "task_update");
  EXPECT_EQ(removed["data"], (Json{{"id", task}, {"removed", true}})) << removed.dump();
  std::vector<std::string> left;
  for (const Json& m : call_json("GET", "/api/messages")) left.push_back(m.value("id", ""));
  EXPECT_EQ(left, std::vector<std::string>{"u-1"});
  EXPECT_EQ(memory_manager_->messages_carrying_on(Context::background(), "q-1").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
}

// The agent's notices that quote a question (a reminder in the question's own chat, a stalled-task
// notice in the default chat, a greeting in every chat's "*") go with the question's delete, and
// with a clear of its chat although they are stored in other chats; the pages hear of them, and an
// episode made from a notice goes too. Other messages stay.
TEST_F(SystemRoutesTest, NoticesQuotingAQuestionGoWithItsDeleteAndWithAClearOfItsChat) {
  build_services();
  start();
  struct Stored {
    std::string id;
    std::string role;
    std::string chat_id;
    std::string content;
    std::vector<memory::CarriedMessage> quotes;
  };
  const Stored stored[] = {
      {"q-a", "user", "chat-a", "fix the boiler", {}},
      {"q-b", "user", "chat-b", "patch the roof", {}},
      {"n-a", "assistant", "c-zuvo-default", "⚠️ 任务「fix the boiler」已运行 11m0s 未完成", {{"q-a", "chat-a"}}},
      {"n-b", "assistant", "chat-b", "⚠️ 检测到「Lily」的消息未收到回复（5m0s前发送）\n\n> patch the roof", {{"q-b", "chat-b"}}},
      {"n-ab", "assistant", "*", "Welcome back! The boiler and the roof are done.", {{"q-a", "chat-a"}, {"q-b", "chat-b"}}},
      {"u-1", "user", "c-zuvo-default", "another question", {}},
  };
  for (const Stored& m : stored) {
    ASSERT_TRUE(memory_manager_->record_message(Context::background(), {.role = m.role,
                                                                         .content = m.content,
                                                                         .source = "webui",
                                                                         .chat_id = m.chat_id,
                                                                         .id = m.id,
                                                                         .carries_on = m.quotes}));
  }
  // The default chat's notice was compressed into an episode.
  episode_of("e-notice", "c-zuvo-default", {"n-a"});
  const auto left = [&] {
    std::vector<std::string> ids;
    for (const Json& m : call_json("GET", "/api/messages")) ids.push_back(m.value("id", ""));
    return ids;
  };
  auto page = open_settled_page();
  ASSERT_TRUE(page);

  ASSERT_EQ(call("DELETE", "/api/messages?id=q-b").status, 200);
  EXPECT_EQ(frame_of_type(*page, "messages_deleted")["data"]["ids"], (Json{"q-b", "n-b", "n-ab"}));
  EXPECT_EQ(left(), (std::vector<std::string>{"q-a", "n-a", "u-1"}));

  auto cleared = call("DELETE", "/api/messages?chat_id=chat-a");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"status\":\"deleted\",\"count\":1}\n");
  EXPECT_EQ(frame_of_type(*page, "messages_deleted")["data"]["chat_id"], "chat-a");
  const Json notices = frame_of_type(*page, "messages_deleted")["data"]["ids"];
  EXPECT_NE(std::ranges::find(notices, Json("n-a")), notices.end()) << notices.dump();
  EXPECT_EQ(left(), (std::vector<std::string>{"u-1"}));
  auto episodes = memory_manager_->store().get_episodes(Context::background(), 10);
  ASSERT_TRUE(episodes);
  EXPECT_TRUE(episodes->empty()) << "an episode of the notice stayed";
  EXPECT_EQ(memory_manager_->messages_carrying_chat(Context::background(), "chat-a").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  for (const auto& m : memory_manager_->get_context_for_chat("c-zuvo-default")) {
    EXPECT_EQ(m.content.find("boiler"), std::string::npos) << m.content;
  }
}

// A clear whose list of messages cannot be read deletes nothing and walks no copy (the chat's task
// stays), and says so; its retry once the list can be read clears the chat.
TEST_F(SystemRoutesTest, AClearWithAnUnreadableListDeletesNothing) {
  build_services();
  record("chat-a", "a question");
  start();
  const std::string task = tracker_->create_task("webui", "chat-a", "a question", 5);
  {
    SQLite::Database db((data_ / "memory.db").string(), SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE messages RENAME TO messages_away");
  }
  auto r = call("DELETE", "/api/messages?chat_id=chat-a");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "not deleted: the chat's messages could not be read from the memory database (the reason is in the "
            "program's log), so nothing of the chat was deleted; try again once it can be read\n");
  EXPECT_TRUE(tracker_->get_task(task)) << "a copy was walked";
  {
    SQLite::Database db((data_ / "memory.db").string(), SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE messages_away RENAME TO messages");
  }
  r = call("DELETE", "/api/messages?chat_id=chat-a");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"deleted\",\"count\":1}\n");
  EXPECT_FALSE(tracker_->get_task(task));
}

// A message only an episode holds (compressed, then gone from the messages) is deleted with that
// episode: the delete answers "deleted", not "not found".
TEST_F(SystemRoutesTest, AMessageOnlyAnEpisodeHoldsAnswersDeleted) {
  build_services();
  start();
  episode_of("e-1", "chat-a", {"m-compressed"});
  auto r = call("DELETE", "/api/messages?id=m-compressed");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  auto episodes = memory_manager_->store().get_episodes(Context::background(), 10);
  ASSERT_TRUE(episodes);
  EXPECT_TRUE(episodes->empty());
}

// tasks.json cannot be written: the delete of a question with a task says that the task records
// stayed (the file still holds the question) instead of "deleted", and its retry once the file can
// be written finishes it; the same for a clear.
TEST_F(SystemRoutesTest, ADeleteWhoseTaskFileCannotBeWrittenSaysSoAndItsRetryFinishesIt) {
  tasks_on_disk_ = true;
  build_services();
  start_journaled();
  record_questions([&](const std::string& id, const std::string& chat, const std::string& text) {
    const std::string task = tracker_->create_task("webui", chat, text, 5);
    tracker_->link_message(task, id);
  });
  ASSERT_TRUE(tracker_->flush());
  const auto on_disk = [&] { return read_file(data_ / "tasks.json").value_or(""); };
  ASSERT_NE(on_disk().find("lighthouse"), std::string::npos);
  const auto left = [](const std::string& of) { return copies_left(of, "task records"); };
  struct Case {
    std::string target;
    std::string of;
    std::string words;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/messages?id=q-1", "it", "lighthouse", "{\"status\":\"deleted\"}\n"},
      {"/api/messages?chat_id=chat-b", "them", "harbour", "{\"status\":\"deleted\",\"count\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    files_.fail_rename = true;
    auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, left(c.of));
    EXPECT_NE(on_disk().find(c.words), std::string::npos);
    files_.fail_rename = false;
    r = call("DELETE", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(on_disk().find(c.words), std::string::npos) << on_disk();
  }
}

// An upload that cannot be removed: the delete of the message carrying it says the upload stayed,
// the console still serves it and keeps its records, and the retry removes it. A delete that finds
// nothing (a question never stored) removes no upload it names.
TEST_F(SystemRoutesTest, AnUploadThatCannotBeRemovedIsToldAndItsRetryRemovesIt) {
  build_services();
  auto journal = std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                          zuvo::testing::test_env(clock_, logs_.logger()));
  start(journal);
  // On the list of copies, and told of each withdrawal, as in the program.
  journal->set_on_withdrawn([this](const agent::DeletedMessages& deleted) { (void)copies_.remove(deleted); });
  const std::shared_ptr<WebUIGateway> console(console_.get(), [](WebUIGateway*) {});
  keep_console_copies(copies_, console);
  fs::create_directories(data_ / "uploads");
  for (const char* name : {"kept.png", "unstored.png"}) {
    ASSERT_TRUE(write_file(data_ / "uploads" / name, "PNG"));
    console_->note_upload(name);
  }
  console_->note_uploads("q-1", "chat-a", {"look [image:/api/uploads/kept.png]"});
  console_->note_uploads("never-stored", "chat-a", {"[image:/api/uploads/unstored.png]"});
  ASSERT_TRUE(memory_manager_->record_message(
      Context::background(),
      {.role = "user", .content = "look [image:/api/uploads/kept.png]", .source = "webui", .chat_id = "chat-a", .id = "q-1"}));
  const auto served = [&](const std::string& name) { return call("GET", "/api/uploads/" + name).status; };

  EXPECT_EQ(call("DELETE", "/api/messages?id=never-stored").status, 404);
  EXPECT_EQ(served("unstored.png"), 200) << "a delete that found nothing removed an upload";

  files_.fail_remove = true;
  auto r = call("DELETE", "/api/messages?id=q-1");
  files_.fail_remove = false;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, copies_left("it", "uploads"));
  EXPECT_EQ(served("kept.png"), 200);
  EXPECT_TRUE(logs_.has({"failed to remove an upload of a deleted message", "kept.png"}));
  r = call("DELETE", "/api/messages?id=q-1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(served("kept.png"), 404);
}

// A vector document that cannot be removed (its file stays, holding the words): the delete of the
// message says the vector documents stayed instead of "deleted", and its retry removes them; the
// same for a clear, whose episode's document is found again through the episode's records.
TEST_F(SystemRoutesTest, AVectorDocumentThatCannotBeRemovedIsToldAndItsRetryRemovesIt) {
  vectors_on_disk_ = true;
  build_services();
  start_journaled();
  record_questions();
  episode_of("e-1", "chat-b", {"q-0"});
  ASSERT_TRUE(vectors_->add_episode(Context::background(), "e-1", "the harbour accounts, summed up", {}, "general"));
  ASSERT_TRUE(zuvo::testing::eventually([&] { return vectors_->holds_any({"q-1"}) && vectors_->holds_any({"q-2"}); }));
  const auto left = [](const std::string& of) { return copies_left(of, "vector documents"); };
  struct Case {
    std::string target;
    std::string of;
    std::vector<std::string> documents;  // the vector documents holding the words
  };
  const Case cases[] = {
      {"/api/messages?id=q-1", "it", {"q-1"}},
      {"/api/messages?chat_id=chat-b", "them", {"q-2", "e-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    files_.fail_remove = true;
    auto r = call("DELETE", c.target);
    files_.fail_remove = false;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, left(c.of));
    for (const std::string& id : c.documents) EXPECT_TRUE(vectors_->holds_any({id})) << id;
    r = call("DELETE", c.target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with("{\"status\":\"deleted\"")) << r.body;
    EXPECT_FALSE(vectors_->holds_any(c.documents));
  }
  EXPECT_TRUE(logs_.has({"copies of deleted messages not removed", "vector documents"}));
  EXPECT_EQ(vectors_->stats().messages, 0);
  EXPECT_EQ(vectors_->stats().episodes, 0);
}

// A delete the memory database cannot carry out (another program holds its write lock) answers
// what happened in the owner's words: what was withdrawn, what may still be stored and why, and no
// driver text; the retry once the database can be changed finishes it, also for a question that
// was only waiting (withdrawn by the first try, never stored): not a bare "nothing was deleted".
TEST_F(SystemRoutesTest, ADeleteTheDatabaseCannotCarryOutSaysWhatHappenedAndItsRetryFinishesIt) {
  build_services();
  record("chat-a", "stored question");
  record("chat-b", "another stored question");
  auto journal = std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                          zuvo::testing::test_env(clock_, logs_.logger()));
  start(journal);
  const auto stored_id = [&](const std::string& text) {
    for (const Json& m : call_json("GET", "/api/messages")) {
      if (m["content"] == text) return m["id"].get<std::string>();
    }
    return std::string();
  };
  const std::string stored = stored_id("stored question");
  ASSERT_FALSE(stored.empty());
  const auto question = [](std::string chat_id, std::string text) {
    agent::Message m;
    m.source = "webui";
    m.chat_id = std::move(chat_id);
    m.text = std::move(text);
    return m;
  };
  agent::Message waiting = question("chat-a", "waiting question");
  waiting.record_id = "waiting-id";
  ASSERT_TRUE(journaled_->try_push(waiting));
  ASSERT_TRUE(journaled_->try_push(question("chat-b", "waiting in a chat cleared")));

  auto locker = std::make_unique<SQLite::Database>((data_ / "memory.db").string(), SQLite::OPEN_READWRITE);
  locker->exec("BEGIN EXCLUSIVE");
  struct Case {
    std::string target;
    std::string answer;
  };
  const Case locked[] = {
      {"/api/messages?id=waiting-id",
       "not deleted: the memory database could not be changed now (it may be unreachable, locked or its disk "
       "full), so the message may still be stored there; try again once it can be. Nothing more of it will be "
       "answered, stored or taken in again\n"},
      {"/api/messages?id=" + stored,
       "not deleted: the memory database could not be changed now (it may be unreachable, locked or its disk "
       "full), so the message may still be stored there; try again once it can be. Nothing more of it will be "
       "answered, stored or taken in again\n"},
      {"/api/messages?chat_id=chat-b",
       "not deleted: the memory database could not be changed now (it may be unreachable, locked or its disk "
       "full), so the chat's messages may still be stored there; try again once it can be. Nothing more of "
       "them will be answered, stored or taken in again\n"},
  };
  for (const Case& c : locked) {
    SCOPED_TRACE(c.target);
    auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(journal->withdrawn(waiting)) << "withdrawn although the database refused";
  EXPECT_EQ(journal->count(), 0u);
  locker->exec("ROLLBACK");
  locker.reset();

  const Case retried[] = {
      {"/api/messages?id=waiting-id", "{\"status\":\"deleted\"}\n"},
      {"/api/messages?id=" + stored, "{\"status\":\"deleted\"}\n"},
      {"/api/messages?chat_id=chat-b", "{\"status\":\"deleted\",\"count\":1}\n"},
  };
  for (const Case& c : retried) {
    SCOPED_TRACE(c.target);
    auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(call_json("GET", "/api/messages").empty());
  // An id nothing ever had still finds nothing.
  EXPECT_EQ(call("DELETE", "/api/messages?id=no-such-id").status, 404);
}

// A delete the database refuses by a rule of its own (row-level security, a trigger) is told as a
// refusal with the database's short reason, not as a database that could not be reached or changed
// now: trying again changes nothing.
TEST_F(SystemRoutesTest, ADeleteTheDatabaseRefusesIsToldAsItsRefusal) {
  build_services();
  record("chat-a", "kept question");
  start();
  std::string id;
  for (const Json& m : call_json("GET", "/api/messages")) id = m["id"].get<std::string>();
  ASSERT_FALSE(id.empty());
  {
    SQLite::Database db((data_ / "memory.db").string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER keep_messages BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept by a rule'); END");
  }
  for (const std::string& target : {"/api/messages?id=" + id, std::string("/api/messages?chat_id=chat-a")}) {
    SCOPED_TRACE(target);
    auto r = call("DELETE", target);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("not deleted: the memory database refused the delete (")) << r.body;
    EXPECT_NE(r.body.find("kept by a rule"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("unreachable"), std::string::npos) << r.body;
  }
  EXPECT_EQ(call_json("GET", "/api/messages").size(), 1u);
}

// A delete answers what it removed, what may come back and why, and names no folder: an id
// nothing has writes nothing and stays not found; with the journal's folder unwritable, a waiting
// question whose record could not go is said to be answered again at the next start, and a
// platform's message to come back when its platform delivers it again; once the folder can be
// written, deletes are whole again (an earlier unwritten record does not fail them). A question's
// task goes with it also while the database cannot be changed.
TEST_F(SystemRoutesTest, ADeleteAnswersWhatItRemovedAndWhatMayComeBack) {
  build_services();
  record("chat-a", "stored question");
  zuvo::testing::FaultyFileSystem faulty;
  const fs::path folder = dir_.path() / "pending";
  auto journal = std::make_shared<agent::PendingMessages>(folder, zuvo::testing::test_env(clock_, logs_.logger(), faulty));
  start(journal);
  const auto deletes_on_disk = [&] {
    std::size_t n = 0;
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".deleted";
    }
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    auto r = call("DELETE", "/api/messages?id=no-such-id");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "message not found: nothing was deleted\n");
  }
  EXPECT_EQ(deletes_on_disk(), 0u) << "nothing written for an id that names nothing";

  const auto waiting = [&](std::string source, std::string chat_id, std::string record_id) {
    agent::Message m;
    m.source = std::move(source);
    m.chat_id = std::move(chat_id);
    m.text = "waiting";
    m.record_id = std::move(record_id);
    ASSERT_TRUE(journaled_->try_push(m));
  };
  waiting("webui", "chat-a", "console-id");
  waiting("telegram", "42", "telegram-id");
  waiting("telegram", "43", "telegram-id-2");
  faulty.fail_write = true;
  faulty.fail_remove = true;
  const std::string not_recorded = "deleted, but the delete could not be recorded on disk (the reason is in the program's log)";
  struct Case {
    std::string target;
    int status;
    std::string answer;
  };
  const Case unwritable[] = {
      {"/api/messages?id=console-id", 500,
       not_recorded + "; the question waiting to be answered could not be removed from disk either, so the next start "
                      "answers it again\n"},
      {"/api/messages?id=telegram-id", 500,
       not_recorded + "; the question waiting to be answered could not be removed from disk either, so the next start "
                      "answers it again; a chat platform that delivers it again after a restart or a crash brings it "
                      "back\n"},
  };
  for (const Case& c : unwritable) {
    SCOPED_TRACE(c.target);
    auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.body.find(dir_.path().string()), std::string::npos) << "no folder in the answer";
  }
  EXPECT_TRUE(logs_.has({"a delete could not be recorded on disk", folder.string()})) << "the folder is in the log";
  faulty.fail_write = false;
  faulty.fail_remove = false;
  auto r = call("DELETE", "/api/messages?id=telegram-id-2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\",\"withdrawn\":1}\n");

  // The database locked: the stored question stays there for a retry, its task goes now.
  std::string stored;
  for (const Json& m : call_json("GET", "/api/messages")) {
    if (m["content"] == "stored question") stored = m["id"].get<std::string>();
  }
  ASSERT_FALSE(stored.empty());
  const std::string task = tracker_->create_task("webui", "chat-a", "stored question", 10);
  tracker_->link_message(task, stored);
  auto locker = std::make_unique<SQLite::Database>((data_ / "memory.db").string(), SQLite::OPEN_READWRITE);
  locker->exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(call("DELETE", "/api/messages?id=" + stored).status, 500);
  EXPECT_FALSE(tracker_->get_task(task)) << "the task that repeats it stays behind";
  locker->exec("ROLLBACK");
}

TEST_F(SystemRoutesTest, WorkspaceAndHardwareWhenMissingOrPresent) {
  build_services();
  services_.workspace = nullptr;
  auto hw = std::make_shared<evolution::HardwareProfile>();
  system_->hw_ = hw;
  start();
  EXPECT_EQ(call("GET", "/api/workspace").body, "{\"error\":\"workspace not configured\"}\n");
  Json h = call_json("GET", "/api/hardware");
  EXPECT_TRUE(h.is_object());
}

TEST_F(SystemRoutesTest, VersionInfoReadsTheChangeLogBesideTheProgram) {
  build_services();
  fs::create_directories(dir_.path() / "bin");
  std::ofstream(dir_.path() / "bin" / "CHANGELOG.md") << "## 1.2.3\n- things\n";
  services_.program_path = dir_.path() / "bin" / "zuvolant";
  start();
  EXPECT_EQ(call_json("GET", "/api/version-info")["changelog"], "## 1.2.3\n- things\n");
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
