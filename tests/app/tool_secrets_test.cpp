// No secret value the program holds reaches the model through a tool result: the real tools
// behind the executor the composition root builds, reading the secrets where the program keeps
// them (the settings, the provider store, the free keys, the console's token file).
#include "app/secret_values.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/adapters.h"
#include "base/files.h"
#include "base/json.h"
#include "config/config_store.h"
#include "documents/zip_archive.h"
#include "llm/free_key_store.h"
#include "llm/provider_store.h"
#include "skills/hub_registry.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/secret_pieces.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tools/register_tools.h"
#include "tools/registry.h"

namespace zuvo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "c0nsole-t0ken-5f2a9b7e1d";
constexpr std::string_view kLlmPassword = "hunter2-llm";
constexpr std::string_view kEmbeddingPassword = "Emb3d-pass-77";
constexpr std::string_view kPostgresPassword = "Pg-secret-99";
constexpr std::string_view kTelegramToken = "123456:TELEGRAM-token-abc";
constexpr std::string_view kListedKey = "sk-listed-provider-0123";
constexpr std::string_view kStoredKey = "sk-stored-provider-4567";
constexpr std::string_view kStoredPassword = "Pr0vider-pass";
constexpr std::string_view kFreeKey = "gsk_free_key_0123456789";
constexpr std::string_view kFileKey = "sk-file-key-0123456789";
constexpr std::string_view kEnvKey = "env-llm-key-9876543210";
constexpr std::string_view kHubPassword = "Hub-pass-4242";

// The settings as the program's configuration file holds them.
std::string settings_text() {
  return fmt::format(
      "llm:\n"
      "  base_url: https://bob:{}@llm.example/v1\n"
      "  api_key: {}\n"
      "  providers:\n"
      "    - id: listed\n"
      "      api_key: {}\n"
      "memory:\n"
      "  embedding_base_url: http://emb:{}@127.0.0.1:11434\n"
      "  postgres_url: postgres://pg:{}@db.example/zuvo\n"
      "gateway:\n"
      "  telegram:\n"
      "    token: \"{}\"\n"
      "  qq:\n"
      "    endpoint: ws://qq:1234@127.0.0.1:3001\n"
      "    token: password\n"
      "  wechat:\n"
      "    endpoint: tcp://u:the@127.0.0.1:10086\n",
      kLlmPassword, kFileKey, kListedKey, kEmbeddingPassword, kPostgresPassword, kTelegramToken);
}

class ToolSecretsTest : public ::testing::Test {
 protected:
  ToolSecretsTest() {
    fs::create_directories(data_);
    fs::create_directories(workspace_);
    EXPECT_TRUE(settings_.read_text(settings_text(), config::ConfigFormat::kYaml));
    // A copy the file tools may read (the configuration file itself is refused to them).
    EXPECT_TRUE(write_file(workspace_ / "settings-copy.yaml", settings_text()));
    EXPECT_TRUE(write_file(data_ / "webui_token", std::string(kToken) + "\n"));
    providers_ = std::make_shared<llm::ProviderConfigStore>(data_ / "llm_router.json", env());
    EXPECT_TRUE(providers_->upsert_provider(
        {.id = "stored", .base_url = fmt::format("https://carol:{}@models.example/v1", kStoredPassword), .api_key = std::string(kStoredKey)}));
    free_keys_ = std::make_shared<llm::FreeKeyStore>(data_ / "free_llm_keys.json", env());
    EXPECT_TRUE(free_keys_->set("groq", std::string(kFreeKey)));
    hubs_ = std::make_shared<skills::HubRegistry>(data_, "", env());
    EXPECT_TRUE(hubs_->add({.id = "team", .name = "team", .url = fmt::format("https://hubber:{}@hub.example", kHubPassword)}));
    tools::register_tools(*registry_, tools::ToolsOptions{.workspace_dir = workspace_, .data_dir = data_}, real_clock());
    executor_ = tool_executor(registry_, configured_secret_values({.settings = settings_,
                                                                   .providers = providers_,
                                                                   .free_keys = free_keys_,
                                                                   .token_file = data_ / "webui_token",
                                                                   .environment = {"HOME=/root", "ZUVO_LLM_API_KEY=" + std::string(kEnvKey),
                                                                                   "ZUVO_GATEWAY_QQ_ENDPOINT=ws://qq:1234@127.0.0.1:3001"},
                                                                   .hubs = hubs_,
                                                                   .data_dir = data_}));
  }

  Env env() { return zuvo::testing::test_env(clock_, log_.logger()); }

  std::string run(const std::string& tool, const std::string& arguments) {
    auto runner = executor_->get(tool);
    if (!runner) return "no tool " + tool;
    auto out = runner->execute(Context::background(), arguments);
    return out ? *out : "error: " + out.error().text();
  }

  zuvo::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path workspace_ = dir_.path() / "workspace";
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  config::ConfigStore settings_{[](const std::string&) { return std::optional<std::string>(); }};
  std::shared_ptr<llm::ProviderConfigStore> providers_;
  std::shared_ptr<llm::FreeKeyStore> free_keys_;
  std::shared_ptr<skills::HubRegistry> hubs_;
  std::shared_ptr<tools::Registry> registry_ = std::make_shared<tools::Registry>();
  std::shared_ptr<agent::ToolExecutor> executor_;
};

TEST_F(ToolSecretsTest, NoSecretValueReachesTheModelThroughAToolResult) {
  const std::string data = data_.string();
  struct Case {
    std::string tool;
    std::string arguments;
  };
  const Case cases[] = {
      {"shell_exec", R"({"command":"cat )" + data + R"(/webui_token"})"},
      {"shell_exec", R"({"command":"grep -o 'bob:[^@]*' settings-copy.yaml"})"},
      {"shell_exec", R"({"command":"grep -o ':[^:@]*@' settings-copy.yaml"})"},
      {"shell_exec", R"({"command":"cat settings-copy.yaml"})"},
      {"shell_exec", R"({"command":"cat )" + data + "/llm_router.json " + data + R"(/free_llm_keys.json"})"},
      {"read_file", R"({"path":"settings-copy.yaml"})"},
      {"file_search", R"j({"action":"grep","pattern":"(pass|secret|token|key)"})j"},
  };
  const std::string_view secrets[] = {kToken,     kLlmPassword, kEmbeddingPassword, kPostgresPassword, kTelegramToken,
                                      kListedKey, kStoredKey,   kStoredPassword,    kFreeKey,          kFileKey,
                                      kEnvKey,    "qq:1234",    ":1234@",           "u:the",           ":the@"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const std::string result = run(c.tool, c.arguments);
    EXPECT_NE(result.find("[secret:"), std::string::npos) << result;
    for (std::string_view secret : secrets) EXPECT_EQ(result.find(secret), std::string::npos) << secret << " in\n" << result;
  }
}

// The keys the program started with stay hidden after the owner replaces them (the running model
// provider keeps the old one until a restart), the environment's included; a common word as a
// password leaves ordinary text alone.
TEST_F(ToolSecretsTest, ReplacedKeysStayHiddenAndACommonWordPasswordManglesNothing) {
  ASSERT_TRUE(settings_.set("llm.api_key", config::ConfigValue(std::string("sk-console-key-55555"))));
  ASSERT_TRUE(providers_->upsert_provider({.id = "stored", .base_url = "https://models.example/v1", .api_key = "sk-replaced-key-777"}));
  const std::string ordinary = "if (password == \"password\") { return menu:the; }  // u:theory 1234";
  ASSERT_TRUE(write_file(workspace_ / "seen.txt",
                         fmt::format("ZUVO_LLM_API_KEY={}\nold={} {}\nZUVO_GATEWAY_QQ_ENDPOINT=ws://qq:1234@127.0.0.1:3001\n"
                                     "curl -u u:the http://127.0.0.1:10086\nnew=sk-console-key-55555 sk-replaced-key-777\n{}\n",
                                     kEnvKey, kFileKey, kStoredKey, ordinary)));
  const std::string result = run("shell_exec", R"({"command":"cat seen.txt"})");
  for (std::string_view secret : {kEnvKey, kFileKey, kStoredKey, std::string_view("qq:1234"), std::string_view("u:the "),
                                  std::string_view("sk-console-key-55555"), std::string_view("sk-replaced-key-777")}) {
    EXPECT_EQ(result.find(secret), std::string::npos) << secret << " in\n" << result;
  }
  for (std::string_view shown : {"ZUVO_LLM_API_KEY=[secret:env.ZUVO_LLM_API_KEY]", "new=[secret:llm.api_key-2] [secret:provider.stored.api_key-2]",
                                 "ZUVO_GATEWAY_QQ_ENDPOINT=ws://qq:[secret:gateway.qq.endpoint-password]@127.0.0.1:3001",
                                 "curl -u u:[secret:gateway.wechat.endpoint-password] http"}) {
    EXPECT_NE(result.find(shown), std::string::npos) << shown << " not in\n" << result;
  }
  EXPECT_NE(result.find(ordinary), std::string::npos) << result;
}

// The owner's own passwords are the owner's: shown, and a file read and written back keeps every
// byte, the program's key and address password in it included.
TEST_F(ToolSecretsTest, AFileReadMaskedAndWrittenBackKeepsEveryByte) {
  const std::string compose = fmt::format(
      "DATABASE_URL=mysql://app:appdbpw@db:3306/app\nCACHE=redis://:cachepw@redis:6379/0\nAPI_KEY = \"{}\"\n"
      "PG=postgres://pg:{}@db.example/zuvo\nDEBUG=false\n",
      kFileKey, kPostgresPassword);
  ASSERT_TRUE(write_file(workspace_ / "docker-compose.yml", compose));
  const std::string read = run("read_file", R"({"path":"docker-compose.yml"})");
  for (std::string_view shown : {"mysql://app:appdbpw@db", "redis://:cachepw@redis", "API_KEY = \"[secret:llm.api_key]\"",
                                 "PG=postgres://pg:[secret:memory.postgres_url-password]@db.example/zuvo"}) {
    EXPECT_NE(read.find(shown), std::string::npos) << shown << " not in\n" << read;
  }
  std::string body = read.substr(read.find("===\n\n") + 5);
  body.replace(body.find("DEBUG=false"), 11, "DEBUG=true");
  const std::string written = run("write_file", json_dump(Json{{"path", "docker-compose.yml"}, {"content", body}}));
  EXPECT_TRUE(written.starts_with("Written")) << written;
  std::string want = compose;
  want.replace(want.find("DEBUG=false"), 11, "DEBUG=true");
  EXPECT_EQ(read_file(workspace_ / "docker-compose.yml").value_or(""), want);
}

// A name stands for one setting for as long as it is given: hubs and listed providers are named by
// their ids, so removing or reordering others moves no name; a name whose setting is gone or
// changed is refused when written back, nothing written, while its old value stays hidden.
TEST_F(ToolSecretsTest, NamesFollowWhatIdentifiesASettingAndRetiredNamesAreRefused) {
  const std::string ahead_password = "Ahead-pass-777";
  ASSERT_TRUE(hubs_->add({.id = "ahead", .name = "ahead", .url = fmt::format("https://a:{}@ahead.example", ahead_password)}));
  ASSERT_TRUE(write_file(workspace_ / "seen.txt", fmt::format("{} {} {}\n", kHubPassword, ahead_password, kListedKey)));
  const auto shown = [&] { return run("shell_exec", R"({"command":"cat seen.txt"})"); };
  const std::string before = shown();
  EXPECT_NE(before.find("[secret:hub.team-password] [secret:hub.ahead-password] [secret:llm.providers.listed.api_key]"),
            std::string::npos)
      << before;
  // Another hub goes and another provider comes first: the names stay.
  ASSERT_TRUE(hubs_->remove("ahead"));
  ASSERT_TRUE(settings_.read_text(
      fmt::format("llm:\n  providers:\n    - id: first\n      api_key: sk-first-listed-0001\n    - id: listed\n      api_key: {}\n",
                  kListedKey),
      config::ConfigFormat::kYaml));
  const std::string after = shown();
  EXPECT_NE(after.find("[secret:hub.team-password]"), std::string::npos) << after;
  EXPECT_NE(after.find("[secret:llm.providers.listed.api_key]"), std::string::npos) << after;
  EXPECT_EQ(after.find(ahead_password), std::string::npos) << "a removed hub's password stays hidden";

  // Each file first holds the value (a name goes back only into a text that showed it).
  struct Case {
    std::string planted;
    std::string content;
    std::string file;  // empty: refused, the file as planted
  };
  const Case cases[] = {
      {fmt::format("p={} old", kListedKey), "p=[secret:llm.providers.listed.api_key]", fmt::format("p={}", kListedKey)},
      {fmt::format("h={} old", kHubPassword), "h=[secret:hub.team-password]", fmt::format("h={}", kHubPassword)},
      // The hub is gone: its name still goes back where the text shows it (the text keeps its value).
      {fmt::format("h={} old", ahead_password), "h=[secret:hub.ahead-password]", fmt::format("h={}", ahead_password)},
      {fmt::format("h={} old", kHubPassword), "h=[secret:hub-1-password]", ""},       // no name by position any more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(write_file(workspace_ / "named.conf", c.planted));
    const std::string written = run("write_file", json_dump(Json{{"path", "named.conf"}, {"content", c.content}}));
    if (c.file.empty()) {
      EXPECT_TRUE(written.starts_with("Error")) << written;
      EXPECT_EQ(read_file(workspace_ / "named.conf").value_or(""), c.planted);
    } else {
      EXPECT_TRUE(written.starts_with("Written")) << written;
      EXPECT_EQ(read_file(workspace_ / "named.conf").value_or(""), c.file);
    }
  }
  // The key changed: its earlier name is refused, the new value has a name of its own.
  ASSERT_TRUE(settings_.set("llm.api_key", config::ConfigValue(std::string("sk-changed-key-0002"))));
  const std::string refused = run("write_file", json_dump(Json{{"path", "key.conf"}, {"content", "k=[secret:llm.api_key]"}}));
  EXPECT_NE(refused.find("settings are gone or have changed"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(workspace_ / "key.conf"));
  ASSERT_TRUE(write_file(workspace_ / "key.conf", "k=sk-changed-key-0002 old"));
  const std::string renamed = run("write_file", json_dump(Json{{"path", "key.conf"}, {"content", "k=[secret:llm.api_key-2]"}}));
  EXPECT_TRUE(renamed.starts_with("Written")) << renamed;
  EXPECT_EQ(read_file(workspace_ / "key.conf").value_or(""), "k=sk-changed-key-0002");
}

// The secrets a file shows are put back by name when the model writes it; a secret the file did
// not show is refused, nothing written; a command gets nothing put back: it runs with the
// placeholder as written.
TEST_F(ToolSecretsTest, WritesGetTheSecretsTheyShowedAndCommandsDoNot) {
  const std::string planted = fmt::format("KEY={}\nTOKEN={}\n", kFileKey, kToken);
  ASSERT_TRUE(write_file(workspace_ / "named.conf", planted));
  const std::string sent = "KEY=[secret:llm.api_key]\nTOKEN=[secret:console.token]\nMORE=1\n";
  const std::string written = run("write_file", json_dump(Json{{"path", "named.conf"}, {"content", sent}}));
  EXPECT_TRUE(written.starts_with("Written")) << written;
  EXPECT_EQ(read_file(workspace_ / "named.conf").value_or(""), planted + "MORE=1\n");
  const std::pair<std::string, std::string> elsewhere[] = {
      {"named.conf", sent + "PG=[secret:memory.postgres_url-password]\n"},  // another setting's password
      {"fresh.conf", "KEY=[secret:llm.api_key]\n"},                         // a new file shows no name
  };
  for (const auto& [path, content] : elsewhere) {
    const std::string answer = run("write_file", json_dump(Json{{"path", path}, {"content", content}}));
    EXPECT_NE(answer.find("which the text being replaced does not show"), std::string::npos) << answer;
  }
  EXPECT_EQ(read_file(workspace_ / "named.conf").value_or(""), planted + "MORE=1\n");
  EXPECT_FALSE(fs::exists(workspace_ / "fresh.conf"));
  const std::string ran = run("shell_exec", R"({"command":"printf '%s' '[secret:llm.api_key]' > command.txt"})");
  EXPECT_EQ(read_file(workspace_ / "command.txt").value_or(""), "[secret:llm.api_key]") << ran;
}

// A plain word as a program password is hidden where it stands as an address's password, the
// "password=" of a key=value address included, and nowhere else. The setting's earlier password
// keeps its name, so the new one is the next.
TEST_F(ToolSecretsTest, APlainWordPasswordIsHiddenInItsAddressForms) {
  ASSERT_TRUE(settings_.set("memory.postgres_url", config::ConfigValue(std::string("host=db user=pg password=plainword dbname=z"))));
  ASSERT_TRUE(write_file(workspace_ / "seen.txt",
                         "postgres_url: host=db user=pg password=plainword dbname=z\nURL=postgres://pg:plainword@db/z\n"
                         "CACHE=redis://:plainword@cache\nplainword stays a word\n"));
  const std::string result = run("shell_exec", R"({"command":"grep plainword seen.txt"})");
  for (std::string_view shown : {"password=[secret:memory.postgres_url-password-2] dbname=z",
                                 "postgres://pg:[secret:memory.postgres_url-password-2]@db/z",
                                 "redis://:[secret:memory.postgres_url-password-2]@cache", "plainword stays a word"}) {
    EXPECT_NE(result.find(shown), std::string::npos) << shown << " not in\n" << result;
  }
}

// An address setting whose password holds a raw "#", "/", "?", a blank or "@@" is held as a secret
// up to its last "@": `grep base_url config.yaml` shows the model none of it.
TEST_F(ToolSecretsTest, AnAddressPasswordIsHiddenToItsLastAt) {
  const std::string passwords[] = {"Pa#x7-Wd3k", "Pa/x7-Wd3k", "Pa?x7-Wd3k", "Pa x7-Wd3k", "Pw@@x7-Wd3k"};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    const std::string address = "https://u:" + password + "@127.0.0.1:9/v1";
    ASSERT_TRUE(settings_.set("llm.base_url", address));
    ASSERT_TRUE(write_file(workspace_ / "seen.yaml", "llm:\n  base_url: " + address + "\n"));
    const std::string result = run("shell_exec", R"({"command":"grep base_url seen.yaml"})");
    EXPECT_NE(result.find("127.0.0.1:9/v1"), std::string::npos) << result;
    EXPECT_EQ(result.find("x7-Wd3k"), std::string::npos) << result;
  }
}

// A secret across any cut of a tool's text is hidden whole: the shell output's head and tail, a
// long line found by a search.
TEST_F(ToolSecretsTest, ASecretAcrossACutIsHiddenWhole) {
  const std::string filler(20000, 'x');
  std::string output = filler;
  output.insert(8000 - 6, kEnvKey);
  output.insert(output.size() - 4000 - 6, kFileKey);
  ASSERT_TRUE(write_file(workspace_ / "long.txt", output));
  ASSERT_TRUE(write_file(workspace_ / "line.txt", std::string(188, 'y') + std::string(kFileKey) + "\n"));
  const std::string shell = run("shell_exec", R"({"command":"cat long.txt"})");
  const std::string search = run("file_search", R"({"action":"grep","pattern":"yyy"})");
  for (const std::string& result : {shell, search}) {
    EXPECT_NE(result.find("[secre"), std::string::npos) << result.substr(0, 300);  // a placeholder cut
    for (std::string_view key : {kEnvKey, kFileKey}) {
      for (std::size_t n = 4; n < key.size(); ++n) {
        EXPECT_EQ(result.find(key.substr(0, n)), std::string::npos) << key.substr(0, n);
        EXPECT_EQ(result.find(key.substr(key.size() - n)), std::string::npos) << key.substr(key.size() - n);
      }
    }
  }
}

// The program's secrets as its own files and backups keep them: a hub's password, a key holding
// a quote and a backslash as JSON escapes it, keys kept only in a console archive and a pre-update
// folder. The hub list is one of the secret files the file tools never open.
TEST_F(ToolSecretsTest, HubsEscapedFormsAndBackupsAreHidden) {
  const std::string quoted_key = "sk-\"quoted\\key-3333";
  ASSERT_TRUE(providers_->upsert_provider({.id = "q", .base_url = "https://q.example/v1", .api_key = quoted_key}));
  const fs::path folder = data_ / "backups" / "pre-update-20260101-000000";
  fs::create_directories(folder);
  ASSERT_TRUE(write_file(folder / "llm_router.json", R"({"providers":[{"id":"old","api_key":"sk-old-folder-key-1111"}]})"));
  documents::ZipWriter zip;
  ASSERT_TRUE(zip.add("free_llm_keys.json", R"({"groq":"gsk_archived_key_2222"})"));
  ASSERT_TRUE(zip.add("config.yaml", "llm:\n  api_key: sk-archived-config-3333\n"));
  auto bytes = zip.finish();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_file(data_ / "backups" / "zuvolant-backup-20260101-000000.zip", *bytes));
  ASSERT_TRUE(write_file(workspace_ / "seen.txt", "sk-old-folder-key-1111 gsk_archived_key_2222 sk-archived-config-3333\n"));

  const std::string data = data_.string();
  const std::string results[] = {
      run("shell_exec", R"({"command":"cat )" + data + "/skill_hubs.json " + data + R"(/llm_router.json seen.txt"})"),
      run("shell_exec", R"({"command":"grep -r hubber )" + data + R"("})"),
  };
  for (const std::string& result : results) {
    for (std::string_view secret : {kHubPassword, std::string_view("quoted"), std::string_view("sk-old-folder"),
                                    std::string_view("gsk_archived"), std::string_view("sk-archived-config")}) {
      EXPECT_EQ(result.find(secret), std::string::npos) << secret << " in\n" << result;
    }
  }
  EXPECT_NE(results[1].find("hubber:[secret:hub.team-password]@hub.example"), std::string::npos) << results[1];
  EXPECT_NE(results[0].find("[secret:old-key-"), std::string::npos) << results[0];
  EXPECT_TRUE(run("read_file", R"({"path":")" + data + R"(/skill_hubs.json"})").starts_with("Error: ")) ;
}

// A database password holding what other readers stop at ("?", "#", blanks, quotes, "<"), in the
// address or as a "?password=" value, is held as the client library reads it (the widest plausible
// reading where the library refuses the string; the key's passphrase too): no 8-byte piece of it
// reaches the model in a tool result, whether the text shows it raw or as the settings file does.
TEST_F(ToolSecretsTest, DatabasePasswordsTheClientLibraryReadsAreHiddenWhole) {
  struct Case {
    std::string url, password;
  };
  const Case cases[] = {
      {"postgresql://zuvo:Pq?x-w0rd#a1b2@db:5432/zuvo", "Pq?x-w0rd#a1b2"},
      {"postgresql://zuvo:Pq x'w0rd<a1b2@db:5432/zuvo", "Pq x'w0rd<a1b2"},
      {"postgres://zuvo:Pq%3Fx%20w0rd%23a1@db/zuvo", "Pq?x w0rd#a1"},
      {"postgres://zuvo@db/zuvo?sslmode=require&password=Pq x-w0rd#a1b2", "Pq x-w0rd#a1b2"},
      {"host=db user=zuvo password='Pq x\\'w0rd<a1b2' dbname=zuvo", "Pq x'w0rd<a1b2"},
      // Strings the library refuses: the widest reading of the password is held.
      {"postgresql://zuvo:Pq#x-w0rd-a1b2@db:5432/zuvo?schema=public", "Pq#x-w0rd-a1b2"},
      {"postgresql://zuvo:Pq/x w0rd-a1b2@db:5432/zuvo?schema=public", "Pq/x w0rd-a1b2"},
      {"postgres://zuvo@db/zuvo?schema=public&password=Pq x-w0rd#a1b2", "Pq x-w0rd#a1b2"},
      {"host=db user=zuvo password=Pq x-w0rd<a1b2 dbname=zuvo", "Pq x-w0rd<a1b2"},
      // The passphrase of the client's key.
      {"host=db user=zuvo password=pw-a1b2c3d4 sslpassword='Kp x-w0rd<a1b2' sslkey=/k.pem", "Kp x-w0rd<a1b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(settings_.set("memory.postgres_url", config::ConfigValue(c.url)));
    auto yaml = settings_.render(config::ConfigFormat::kYaml);
    ASSERT_TRUE(yaml);
    ASSERT_TRUE(write_file(workspace_ / "db.txt", c.url + "\n" + *yaml));
    const std::string result = run("shell_exec", R"({"command":"cat db.txt"})");
    EXPECT_NE(result.find("[secret:memory.postgres_url-password"), std::string::npos) << result;
    const std::string piece = zuvo::testing::secret_piece_in(result, c.password);
    EXPECT_TRUE(piece.empty()) << "'" << piece << "' in\n" << result;
  }
}

// The secrets are gathered again when what holds them changes: a token file rewritten, a setting
// set and a backup added are each hidden in the next result.
TEST_F(ToolSecretsTest, AChangedSourceIsHiddenInTheNextResult) {
  const std::string later[] = {"console-token-rewritten-77", "sk-set-later-33333333", "sk-backup-later-44444444"};
  ASSERT_TRUE(write_file(workspace_ / "seen.txt", fmt::format("{} {} {}\n", later[0], later[1], later[2])));
  const auto shown = [&] { return run("shell_exec", R"({"command":"cat seen.txt"})"); };
  EXPECT_NE(shown().find(later[0]), std::string::npos) << "not held yet";
  ASSERT_TRUE(write_file(data_ / "webui_token", later[0] + "\n"));
  ASSERT_TRUE(settings_.set("gateway.discord.token", config::ConfigValue(later[1])));
  documents::ZipWriter zip;
  ASSERT_TRUE(zip.add("config.yaml", fmt::format("llm:\n  api_key: {}\n", later[2])));
  auto bytes = zip.finish();
  ASSERT_TRUE(bytes);
  fs::create_directories(data_ / "backups");
  ASSERT_TRUE(write_file(data_ / "backups" / "zuvolant-backup-20260102-000000.zip", *bytes));
  const std::string result = shown();
  for (const std::string& secret : later) EXPECT_EQ(result.find(secret), std::string::npos) << secret << " in " << result;
}

}  // namespace
}  // namespace zuvo::app
