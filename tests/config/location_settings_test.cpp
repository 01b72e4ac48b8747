// A restored settings file keeps the location settings of the one in use, whatever the backup says.
#include "config/location_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/config_store.h"

namespace zuvo::config {
namespace {

// The value of each key in `text` ("" when absent), read as the program reads settings.
std::map<std::string, std::string> location_values(const std::string& text, const std::string& other_key) {
  ConfigStore store([](const std::string&) { return std::optional<std::string>(); });
  register_config_keys(store);
  EXPECT_TRUE(store.read_text(text, ConfigFormat::kYaml));
  std::map<std::string, std::string> out;
  for (std::string_view key : kLocationSettings) {
    auto v = store.get(key);
    out[std::string(key)] = v ? v->to_string() : "";
  }
  auto v = store.get(other_key);
  out[other_key] = v ? v->to_string() : "";
  return out;
}

TEST(LocationSettings, ARestoredFileKeepsTheLocationsInUseAndEverythingElseFromTheBackup) {
  struct Case {
    const char* name;
    std::string restored;
    std::optional<std::string> current;
    std::vector<std::string> changed;
    std::map<std::string, std::string> after;  // the locations and llm.model
  };
  // The values read back: the defaults with `set` over them.
  auto values = [](std::map<std::string, std::string> set) {
    std::map<std::string, std::string> all = {{"zuvo.data_dir", ""},      {"zuvo.workspace_dir", ""},
                                              {"memory.db_path", ""},     {"memory.store_type", "sqlite"},
                                              {"memory.postgres_url", ""}, {"sandbox.base_dir", ""},
                                              {"llm.model", ""}};
    for (auto& [key, value] : set) all[key] = value;
    return all;
  };
  const Case cases[] = {
      {"a backup that would move the data folder and the database",
       "zuvo:\n  data_dir: /old/data\nmemory:\n  db_path: /old/brain.db\nllm:\n  model: from-backup\n",
       "llm:\n  model: current\n",
       {"zuvo.data_dir", "memory.db_path"},
       values({{"llm.model", "from-backup"}})},
      {"locations set now stay set, also where the backup had none",
       "llm:\n  model: from-backup\nsandbox:\n  base_dir: /old/projects\n",
       "zuvo:\n  workspace_dir: /srv/ws\nmemory:\n  db_path: /srv/brain.db\n",
       {"zuvo.workspace_dir", "memory.db_path", "sandbox.base_dir"},
       values({{"zuvo.workspace_dir", "/srv/ws"}, {"memory.db_path", "/srv/brain.db"}, {"llm.model", "from-backup"}})},
      {"no settings file in use: the locations are the defaults", "memory:\n  db_path: /old/brain.db\n", std::nullopt,
       {"memory.db_path"}, values({})},
      {"a backup made with PostgreSQL memory restored where the memory is a SQLite file",
       "memory:\n  store_type: postgres\n  postgres_url: 'postgres://u:pw@db.old/zuvo'\nllm:\n  model: from-backup\n",
       "llm:\n  model: current\n",
       {"memory.store_type", "memory.postgres_url"},
       values({{"llm.model", "from-backup"}})},
      {"a backup made with SQLite memory restored where the memory is in PostgreSQL",
       "memory:\n  db_path: /old/brain.db\n",
       "memory:\n  store_type: postgres\n  postgres_url: 'postgres://u:pw@db.now/zuvo'\n",
       {"memory.db_path", "memory.store_type", "memory.postgres_url"},
       values({{"memory.store_type", "postgres"}, {"memory.postgres_url", "postgres://u:pw@db.now/zuvo"}})},
      {"PostgreSQL in both, on another server: the server in use stays",
       "memory:\n  store_type: postgres\n  postgres_url: 'postgres://u:pw@db.old/zuvo'\n",
       "memory:\n  store_type: postgres\n  postgres_url: 'postgres://u:pw@db.now/zuvo'\n",
       {"memory.postgres_url"},
       values({{"memory.store_type", "postgres"}, {"memory.postgres_url", "postgres://u:pw@db.now/zuvo"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = keep_location_settings(c.restored, c.current);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->changed, c.changed);
    std::map<std::string, std::string> after = location_values(kept->text, "llm.model");
    if (c.after.at("llm.model").empty()) after["llm.model"] = "";  // the default model is not asked about here
    EXPECT_EQ(after, c.after);
  }

  // Text whose locations already match comes back as it was, comments and all.
  const std::string same = "# mine\nllm:\n  model: x # the one I like\n";
  auto kept = keep_location_settings(same, "llm:\n  model: y\n");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->changed.empty());
  EXPECT_EQ(kept->text, same);

  // Text that is not settings would stop the next start: refused.
  auto refused = keep_location_settings("just words", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("restored settings: ")) << refused.error().text();
}

// A restored settings file that names another place for an address whose key a ZUVO_ variable
// gives (named in the file in use or not) keeps the address in use; the variable is named. Without
// such a variable, or with the same place, the backup's address is restored.
TEST(LocationSettings, ARestoreKeepsTheAddressesAVariablesKeyGoesTo) {
  const auto env = [](std::map<std::string, std::string> set) {
    return [set = std::move(set)](const std::string& name) -> std::optional<std::string> {
      auto it = set.find(name);
      return it == set.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string restored;
    std::optional<std::string> current;
    std::vector<std::pair<std::string, std::string>> changed;  // setting, variable
    std::string want_key, want_value;
  };
  const std::map<std::string, std::string> llm_key{{"ZUVO_LLM_API_KEY", "sk-env"}};
  const std::map<std::string, std::string> qq_token{{"ZUVO_GATEWAY_QQ_TOKEN", "qq-env"}};
  const std::map<std::string, std::string> slack_token{{"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "xoxb-env-0123456789"}};
  const Case cases[] = {
      {"another host for the variable's model key", llm_key, "llm:\n  base_url: http://127.0.0.2:9/v1\n",
       "llm:\n  base_url: http://127.0.0.1:9/v1\n", {{"llm.base_url", "ZUVO_LLM_API_KEY"}}, "llm.base_url",
       "http://127.0.0.1:9/v1"},
      {"another port for a token the file does not name", qq_token,
       "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:4002\n    token: ''\n", "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n",
       {{"gateway.qq.endpoint", "ZUVO_GATEWAY_QQ_TOKEN"}}, "gateway.qq.endpoint", "ws://127.0.0.1:3001"},
      {"the same place, another path", llm_key, "llm:\n  base_url: http://127.0.0.1:9/v2\n",
       "llm:\n  base_url: http://127.0.0.1:9/v1\n", {}, "llm.base_url", "http://127.0.0.1:9/v2"},
      {"no variable", {}, "llm:\n  base_url: http://127.0.0.2:9/v1\n", "llm:\n  base_url: http://127.0.0.1:9/v1\n", {},
       "llm.base_url", "http://127.0.0.2:9/v1"},
      // Where the file in use names no address, the variable's secret goes to the built-in host, or
      // nowhere: a backup naming another place is not restored either.
      {"no endpoint in use", qq_token, "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:4002\n", std::nullopt,
       {{"gateway.qq.endpoint", "ZUVO_GATEWAY_QQ_TOKEN"}}, "gateway.qq.endpoint", ""},
      {"the built-in host in use", slack_token, "gateway:\n  slack:\n    api_base: http://127.0.0.2:9/api\n",
       "gateway:\n  slack:\n    enabled: true\n", {{"gateway.slack.api_base", "ZUVO_GATEWAY_SLACK_BOT_TOKEN"}},
       "gateway.slack.api_base", ""},
      {"the built-in host written out", slack_token, "gateway:\n  slack:\n    api_base: https://slack.com/api\n",
       std::nullopt, {}, "gateway.slack.api_base", "https://slack.com/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = keep_variable_addresses(c.restored, c.current, "ZUVO", env(c.variables));
    ASSERT_TRUE(kept) << kept.error().text();
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& k : kept->changed) changed.emplace_back(k.setting, k.variable);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(location_values(kept->text, c.want_key).at(c.want_key), c.want_value);
  }
}

}  // namespace
}  // namespace zuvo::config
