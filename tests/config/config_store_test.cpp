/*
 * Checks how a configuration store merges its sources, converts values to typed settings, refuses
 * bad input and writes itself back as YAML or JSON. Most tests take a store from a helper that
 * fakes the environment with a map and reads YAML text, so no process state is touched. They then
 * read single keys, decode the whole store into a typed config, or render it and read the result
 * into a second store. Tables of cases drive much of this, with a fresh store for each case so
 * that one case can't colour the next. The rendering tests compare exact text, so a change in key
 * order, quoting or number format shows up there.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "config/app_config.h"
#include "config/config_value.h"

namespace zuvo::config {
namespace {

using Env = std::map<std::string, std::string>;

// Builds a store in which defaults, file and environment all take part. The environment map is
// captured by value, so the lookup stays valid after the caller's temporary map is gone.
std::unique_ptr<ConfigStore> make_store(const Env& env, const std::string& yaml) {
  auto store = std::make_unique<ConfigStore>([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A missing name gives nullopt, while a variable set to "" gives an empty string. The store
    // sees the two as different answers, and the layer test expects it to treat both as unset.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  register_config_keys(*store);
  // With this prefix "llm.max_tokens" is looked up as ZUVO_LLM_MAX_TOKENS: prefix, underscore,
  // then the key in capitals with its dots turned into underscores.
  store->set_env_prefix("ZUVO");
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and can't be
  // used in a function that returns one. A failed read is therefore reported, but the test goes on
  // with the store.
  EXPECT_TRUE(store->read_text(yaml, ConfigFormat::kYaml));
  return store;
}

// Pins the order of the layers below set(): environment over file over default. A variable counts
// only for a key that a default or the file already makes known, so an unknown key that exists
// only in the environment stays unset.
TEST(ConfigStoreLayers, HighestLayerWins) {
  struct Case {
    const char* name;
    std::string yaml;
    Env env;
    std::string key;
    std::optional<std::string> want;  // nullopt: not set
  };
  // The two Slack cases show the rule for keys without a default. With an empty file the token
  // variable is ignored and the key is unset; once the file names bot_token, even as "", the same
  // variable supplies "xoxb". The last rows pin the text form of other kinds: six hours reads
  // "6h0m0s", an empty list "[]", and a section prints as a map with its keys in sorted order.
  const Case cases[] = {
      {"default (0: the wire's own)", "", {}, "llm.max_tokens", "0"},
      {"file over default", "llm:\n  max_tokens: 100\n", {}, "llm.max_tokens", "100"},
      {"env over file", "llm:\n  max_tokens: 100\n", {{"ZUVO_LLM_MAX_TOKENS", "200"}}, "llm.max_tokens", "200"},
      {"env over default", "", {{"ZUVO_LLM_API_KEY", "sk-env"}}, "llm.api_key", "sk-env"},
      {"empty variable is unset", "llm:\n  model: m1\n", {{"ZUVO_LLM_MODEL", ""}}, "llm.model", "m1"},
      {"keys match without case", "LLM:\n  Model: m2\n", {}, "llm.MODEL", "m2"},
      {"no default, not in file: env ignored", "", {{"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "xoxb"}},
       "gateway.slack.bot_token", std::nullopt},
      {"no default, named in file as empty: env taken", "gateway:\n  slack:\n    bot_token: \"\"\n",
       {{"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "xoxb"}}, "gateway.slack.bot_token", "xoxb"},
      {"no default, in file", "gateway:\n  discord:\n    token: abc\n", {}, "gateway.discord.token", "abc"},
      {"unknown key from file", "extra:\n  thing: 5\n", {}, "extra.thing", "5"},
      {"unknown key only in env", "", {{"ZUVO_EXTRA_THING", "5"}}, "extra.thing", std::nullopt},
      {"duration default text", "", {}, "update.check_interval", "6h0m0s"},
      {"list default", "", {}, "gateway.telegram.allow_from", "[]"},
      {"section", "", {}, "gateway.webui", "map[enabled:true host:127.0.0.1 port:24088]"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised in this pass of the loop, which would otherwise all
    // point at the same lines.
    SCOPED_TRACE(c.name);
    auto store = make_store(c.env, c.yaml);
    auto v = store->get(c.key);
    if (!c.want) {
      // The streamed text is evaluated only when the check fails, which is just when v holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(v.has_value()) << v->to_string();
    } else {
      // ASSERT leaves the test here, because the next line dereferences v.
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->to_string(), *c.want);
    }
  }
}

// The top of the layer order: a value given to set() wins even though both the environment and the
// file name the same key.
TEST(ConfigStoreLayers, SetValueOverridesEnvironmentAndFile) {
  auto store = make_store({{"ZUVO_LLM_MODEL", "env"}}, "llm:\n  model: file\n");
  ASSERT_TRUE(store->set("llm.model", ConfigValue("set")));
  EXPECT_EQ(store->get("llm.model")->to_string(), "set");
}

// Follows text from the environment and the file into typed fields. Each key here has one source,
// so a wrong result points at the conversion and not at the layering.
TEST(ConfigStoreDecode, ConvertsToFieldTypes) {
  using namespace std::chrono;
  // The names under "providers" are matched without case inside list records too: the file says
  // API_KEY, and the value arrives in api_key below.
  auto store = make_store({{"ZUVO_LLM_TIMEOUT", "90s"},
                                  {"ZUVO_GATEWAY_WEBUI_ENABLED", "false"},
                                  {"ZUVO_GATEWAY_TELEGRAM_ALLOW_FROM", "1,2"},
                                  {"ZUVO_MEMORY_DECAY_RATE", "0.5"}},
                                 "memory:\n  compression_age: 1h30m\n"
                                 "update:\n  check_interval: 1500\n"
                                 "gateway:\n  qq:\n    endpoint: ws://127.0.0.1:3001\n"
                                 "llm:\n  providers:\n    - id: p1\n      API_KEY: k1\n      max_tokens: 10\n"
                                 "      timeout: 30s\n      enabled: true\n  routes:\n    - role: chat\n"
                                 "      provider_id: p1\n");
  auto cfg = decode_app_config(*store);
  // Decoding yields either a config or an error. ASSERT is needed because the lines below
  // dereference the config.
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->llm.timeout, seconds(90));
  EXPECT_FALSE(cfg->gateway.webui.enabled);
  // The outer parentheses keep the preprocessor from taking the comma in {1, 2} as a separator
  // between macro arguments.
  EXPECT_EQ(cfg->gateway.telegram.allow_from, (std::vector<int64_t>{1, 2}));
  EXPECT_DOUBLE_EQ(cfg->memory.decay_rate, 0.5);
  EXPECT_EQ(cfg->memory.compression_age, minutes(90));
  EXPECT_EQ(cfg->update.check_interval, nanoseconds(1500));  // a bare number counts nanoseconds
  // Nothing sets this key, and the key listing test shows that it is not among the listed defaults
  // either. The field still decodes, to zero.
  EXPECT_EQ(cfg->llm.overall_timeout, nanoseconds(0));
  // Optional sections follow the file: qq is named there and gets a value, discord is not and
  // stays empty, without an error.
  ASSERT_TRUE(cfg->gateway.qq.has_value());
  EXPECT_EQ(cfg->gateway.qq->endpoint, "ws://127.0.0.1:3001");
  EXPECT_FALSE(cfg->gateway.discord.has_value());
  // The size is asserted first because the lines below index the first element.
  ASSERT_EQ(cfg->llm.providers.size(), 1u);
  EXPECT_EQ(cfg->llm.providers[0].api_key, "k1");
  EXPECT_EQ(cfg->llm.providers[0].max_tokens, 10);
  EXPECT_EQ(cfg->llm.providers[0].timeout, seconds(30));
  EXPECT_TRUE(cfg->llm.providers[0].enabled);
  ASSERT_EQ(cfg->llm.routes.size(), 1u);
  EXPECT_EQ(cfg->llm.routes[0].provider_id, "p1");
  // Defaults.
  EXPECT_EQ(cfg->zuvo.name, "Zuvo");
  // Only webui.enabled was overridden, so the other keys of that section must keep their defaults.
  // One override does not replace a whole section.
  EXPECT_EQ(cfg->gateway.webui.host, "127.0.0.1");
  EXPECT_EQ(cfg->gateway.webui.port, 24088);
  EXPECT_EQ(cfg->llm.base_url, "");
  EXPECT_EQ(cfg->update.soft_url, "");
  EXPECT_EQ(cfg->memory.consolidation_hour, 3);
}

// Lists may come as one comma-separated text or as a real file list, and both paths must trim
// their items. " 7 , 8 " gives 7 and 8, and "10001," gives one item, not a second empty one.
TEST(ConfigStoreDecode, ListItemsAreTrimmed) {
  struct Case {
    const char* name;
    Env env;
    std::string yaml;
    std::vector<std::string> qq;
    std::vector<int64_t> telegram;
  };
  // The environment cases also write allow_from: "" under qq in the file. That names the key,
  // which has to be known before its variable is taken. The telegram list has a default, so its
  // variable works without any file entry.
  const Case cases[] = {
      {"blanks after commas in the environment",
       {{"ZUVO_GATEWAY_QQ_ALLOW_FROM", "10001, 10002"}, {"ZUVO_GATEWAY_TELEGRAM_ALLOW_FROM", " 7 , 8 "}},
       "gateway:\n  qq:\n    endpoint: ws://h\n    allow_from: \"\"\n",
       {"10001", "10002"},
       {7, 8}},
      {"trailing comma", {{"ZUVO_GATEWAY_QQ_ALLOW_FROM", "10001,"}},
       "gateway:\n  qq:\n    endpoint: ws://h\n    allow_from: \"\"\n", {"10001"}, {}},
      {"one text in the file", {}, "gateway:\n  qq:\n    endpoint: ws://h\n    allow_from: \"a ,b\"\n",
       {"a", "b"}, {}},
      {"quoted blanks in a file list", {},
       "gateway:\n  qq:\n    endpoint: ws://h\n    allow_from: [\" a\", \"b \"]\n", {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = make_store(c.env, c.yaml);
    auto cfg = decode_app_config(*store);
    ASSERT_TRUE(cfg) << cfg.error().text();
    ASSERT_TRUE(cfg->gateway.qq.has_value());
    EXPECT_EQ(cfg->gateway.qq->allow_from, c.qq);
    EXPECT_EQ(cfg->gateway.telegram.allow_from, c.telegram);
  }
}

// Reading does not check types: make_store expects these texts to read without error, and the
// mismatch surfaces only in decode_app_config.
TEST(ConfigStoreDecode, WrongTypesFailWithTheKey) {
  struct Case {
    std::string yaml;
    Env env;
    std::string want;
  };
  // The wanted text includes the quotes, so the message must hold exactly this key. For [1, x]
  // that means the key of the list, with no item index inside the quotes.
  const Case cases[] = {
      {"llm:\n  max_tokens: abc\n", {}, "'llm.max_tokens'"},
      {"memory:\n  compression_age: 10 minutes\n", {}, "'memory.compression_age'"},
      {"", {{"ZUVO_GATEWAY_WEBUI_ENABLED", "maybe"}}, "'gateway.webui.enabled'"},
      {"llm:\n  providers: not-a-list\n", {}, "'llm.providers'"},
      {"gateway:\n  telegram:\n    allow_from: [1, x]\n", {}, "'gateway.telegram.allow_from'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto store = make_store(c.env, c.yaml);
    auto cfg = decode_app_config(*store);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().text().find(c.want), std::string::npos) << cfg.error().text();
  }
}

// Text with units adds up its parts, so "1h30m" and "1.5h" both give 90 minutes. A bare number
// counts nanoseconds, whether it comes as text or as an integer.
TEST(ConfigDuration, ParsesDurationTextAndBareNumbers) {
  using namespace std::chrono;
  struct Case {
    ConfigValue in;
    std::optional<Duration> want;  // nullopt: error
  };
  // Two kinds of nothing differ here: a default-constructed value means zero, but the empty text
  // "" is an error. "10 minutes" is refused as well, since units must be written in the short form
  // without a blank.
  const Case cases[] = {
      {ConfigValue("60s"), seconds(60)},
      {ConfigValue("1h30m"), minutes(90)},
      {ConfigValue("24h0m0s"), hours(24)},
      {ConfigValue("300ms"), milliseconds(300)},
      {ConfigValue("1.5h"), minutes(90)},
      {ConfigValue("5"), nanoseconds(5)},
      {ConfigValue("-5"), std::nullopt},  // a negative duration is refused
      {ConfigValue("-5s"), std::nullopt},
      {ConfigValue(int64_t{-1}), std::nullopt},
      {ConfigValue(int64_t{7}), nanoseconds(7)},
      {ConfigValue("0"), nanoseconds(0)},
      {ConfigValue(), nanoseconds(0)},
      {ConfigValue("10 minutes"), std::nullopt},
      {ConfigValue("abc"), std::nullopt},
      {ConfigValue(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_string());
    auto d = config_to_duration(c.in);
    if (!c.want) {
      EXPECT_FALSE(d);
    } else {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(*d, *c.want);
    }
  }
}

// set() checks before it stores: a refused value must leave no trace, and an accepted one must
// read back with the text it was given.
TEST(ConfigStoreSet, RefusesWrongTypesAndKeepsTheStore) {
  struct Case {
    std::string key;
    ConfigValue value;
    bool ok;
  };
  // First come bad and good values for typed keys, then keys whose place in the tree is the
  // problem. A section can't take a plain value, a key that holds a value can't get keys below it,
  // and "llm..model" has an empty part. A key nobody registered, such as "brand.new.key", has no
  // type to check and takes any text.
  const Case cases[] = {
      {"llm.max_tokens", ConfigValue("abc"), false},
      {"llm.max_tokens", ConfigValue("8192"), true},
      {"llm.temperature", ConfigValue("warm"), false},
      {"llm.temperature", ConfigValue("0.2"), true},
      {"llm.timeout", ConfigValue("10 minutes"), false},
      {"llm.timeout", ConfigValue("10m"), true},
      {"gateway.webui.enabled", ConfigValue("yes"), false},
      {"gateway.webui.enabled", ConfigValue("false"), true},
      {"gateway.telegram.allow_from", ConfigValue("1,x"), false},
      {"gateway.telegram.allow_from", ConfigValue("1,2"), true},
      {"member.user_id", ConfigValue("me"), false},
      {"llm.providers", ConfigValue("p1"), false},
      {"llm", ConfigValue("x"), false},                     // a section
      {"gateway.discord", ConfigValue("x"), false},         // a section of keys without defaults
      {"llm.max_tokens.sub", ConfigValue("1"), false},      // below a key that holds a value
      {"llm..model", ConfigValue("x"), false},
      {"brand.new.key", ConfigValue("anything"), true},
      {"gateway.discord.token", ConfigValue("t"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.to_string());
    auto store = make_store({}, "");
    // The rendered text serves as a snapshot of what would be saved. Comparing it after a refused
    // set() covers the whole tree, not just the key in question.
    const auto before = store->render(ConfigFormat::kYaml).value();
    auto st = store->set(c.key, c.value);
    // The check can fail in either direction. If set() succeeds against expectation there is no
    // error to read, hence the condition in the message.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    if (c.ok) {
      // The text is kept as given and not normalised: "10m" must come back as "10m", although a
      // duration default would print as "10m0s".
      EXPECT_EQ(store->get(c.key)->to_string(), c.value.to_string());
    } else {
      EXPECT_EQ(store->render(ConfigFormat::kYaml).value(), before);
    }
  }
}

// Values from the environment must not leak into a saved file. Otherwise a key passed by variable
// would end up on disk, and the saved copy would stay in force after the variable is gone.
TEST(ConfigStoreRender, PersistsFileAndSetValuesButNotEnvironmentOnes) {
  auto store = make_store({{"ZUVO_LLM_API_KEY", "sk-from-env"}, {"ZUVO_LLM_MODEL", "env-model"}},
                                 "llm:\n  model: file-model\nextra:\n  keep: me\n");
  ASSERT_TRUE(store->set("zuvo.name", ConfigValue("Kitty")));
  const std::string yaml = store->render(ConfigFormat::kYaml).value();
  EXPECT_EQ(yaml.find("sk-from-env"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("env-model"), std::string::npos) << yaml;

  // Read back with an empty environment, so what the new store holds comes from the rendered text
  // or the defaults. The model is "file-model" again, the layer that the variable had hidden.
  auto again = make_store({}, yaml);
  EXPECT_EQ(again->get("llm.model")->to_string(), "file-model");
  EXPECT_EQ(again->get("llm.api_key")->to_string(), "");
  EXPECT_EQ(again->get("zuvo.name")->to_string(), "Kitty");
  EXPECT_EQ(again->get("extra.keep")->to_string(), "me");
  EXPECT_EQ(again->get("llm.timeout")->to_string(), "0s");
  EXPECT_EQ(again->get("memory.compression_age")->to_string(), "24h0m0s");
  EXPECT_EQ(again->get("zuvo.data_dir")->to_string(), "");
  EXPECT_FALSE(again->is_known("zuvo.workspace_dir"));
  // Defaults are rendered too, so decoding here also shows that reals survive the trip through
  // text.
  auto cfg = decode_app_config(*again);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_DOUBLE_EQ(cfg->llm.temperature, 0.7);
  EXPECT_DOUBLE_EQ(cfg->memory.decay_rate, 0.002);
}

TEST(ConfigStoreRender, JsonRoundTrip) {
  auto store = make_store({}, "");
  ASSERT_TRUE(store->set("llm.model", ConfigValue("m")));
  const std::string json = store->render(ConfigFormat::kJson).value();
  EXPECT_EQ(json.front(), '{');
  // Built by hand because make_store reads its text as YAML. The lookup answers nullopt to every
  // name, so the JSON text and the registered defaults are the only sources.
  ConfigStore direct([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  register_config_keys(direct);
  ASSERT_TRUE(direct.read_text(json, ConfigFormat::kJson));
  EXPECT_EQ(direct.get("llm.model")->to_string(), "m");
  EXPECT_EQ(direct.get("llm.max_tokens")->to_string(), "0");
  EXPECT_TRUE(decode_app_config(direct));
}

// A store with what a real settings file holds: defaults, a file with sections, lists of records
// and text that needs quoting, values set at run time, a default whose place the file gives to a
// section, and a default standing where the file already has a section.
std::unique_ptr<ConfigStore> representative_store() {
  // Sets its own defaults instead of calling register_config_keys, so the expected output holds
  // just the keys listed here and does not change when the program gains a setting.
  auto store = std::make_unique<ConfigStore>([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  store->set_default("zuvo.name", ConfigValue("Zuvo"), ConfigType::kText);
  store->set_default("llm.model", ConfigValue("gpt-x"), ConfigType::kText);
  store->set_default("llm.temperature", ConfigValue(0.7), ConfigType::kReal);
  store->set_default("llm.timeout", ConfigValue(Duration(std::chrono::seconds(90))), ConfigType::kDuration);
  store->set_default("sandbox.mode", ConfigValue("off"), ConfigType::kText);
  store->set_default("onboarding_done", ConfigValue(false), ConfigType::kBool);
  // A default that is itself a map. The file overrides beta and adds gamma, and the merged section
  // must hold alpha: on, beta: file and gamma: new.
  store->set_default("plugins", ConfigValue(ConfigValue::Map{{"alpha", ConfigValue("on")}, {"beta", ConfigValue("off")}}),
                     ConfigType::kText);
  EXPECT_TRUE(store->read_text("plugins:\n"
                               "  beta: file\n"
                               "  gamma: new\n"
                               "llm:\n"
                               "  model: file-model\n"
                               "  providers:\n"
                               "    - id: a\n"
                               "      api_base: http://127.0.0.1:1/v1\n"
                               "      Models: [x, y]\n"
                               "    - id: b\n"
                               "      id: c\n"
                               "extra:\n"
                               "  note: \"混合 text: with colon # and hash\"\n"
                               "  empty: \"\"\n"
                               "  nested:\n"
                               "    deep:\n"
                               "      leaf: 1\n"
                               "sandbox:\n"
                               "  mode:\n"
                               "    level: 2\n"
                               "zuvo:\n"
                               "  name: Kitty\n",
                               ConfigFormat::kYaml));
  // This default comes after the read on purpose: extra.nested is already a section from the file,
  // and the late default must not flatten it. The default for sandbox.mode tests the opposite
  // order, where the file's section takes the place of an earlier default.
  store->set_default("extra.nested", ConfigValue("flat"), ConfigType::kText);
  // Keys set at run time may create their parent sections, as brand.new and extra.more do here.
  EXPECT_TRUE(store->set("extra.added", ConfigValue("new")));
  EXPECT_TRUE(store->set("llm.max_tokens", ConfigValue(2048)));
  EXPECT_TRUE(store->set("brand.new.key", ConfigValue("x")));
  EXPECT_TRUE(store->set("extra.more.flag", ConfigValue(true)));
  return store;
}

// The bytes a save writes stay the same: key order, sections, quoting and record lists.
TEST(ConfigStoreRender, WritesARepresentativeFileByteForByte) {
  auto store = representative_store();
  // Order comes from the layers: keys with defaults in the order they were set, then keys from the
  // file, then those added by set(). So zuvo leads although the file puts it last, and
  // llm.max_tokens follows providers. The note is quoted because ": " and " #" have a meaning in
  // YAML; the colons in the URL have no blank after them and need no quotes.
  const std::string yaml =
      "zuvo:\n"
      "  name: Kitty\n"
      "llm:\n"
      "  model: file-model\n"
      "  temperature: 0.7\n"
      "  timeout: 1m30s\n"
      "  providers:\n"
      "    - id: a\n"
      "      api_base: http://127.0.0.1:1/v1\n"
      "      Models:\n"
      "        - x\n"
      "        - y\n"
      "    - id: b\n"
      "      id: c\n"
      "  max_tokens: 2048\n"
      "sandbox:\n"
      "  mode:\n"
      "    level: 2\n"
      "onboarding_done: false\n"
      "plugins:\n"
      "  alpha: on\n"
      "  beta: file\n"
      "  gamma: new\n"
      "extra:\n"
      "  note: \"混合 text: with colon # and hash\"\n"
      "  empty: \"\"\n"
      "  nested:\n"
      "    deep:\n"
      "      leaf: 1\n"
      "  added: new\n"
      "  more:\n"
      "    flag: true\n"
      "brand:\n"
      "  new:\n"
      "    key: x\n";
  // Plain YAML values are read as text, so level: 2 becomes "2" here, while the real default 0.7
  // and the integer 2048 given to set() stay numbers. The record with two ids keeps only the last
  // one, "c".
  const std::string json =
      "{\n"
      "  \"zuvo\": {\n"
      "    \"name\": \"Kitty\"\n"
      "  },\n"
      "  \"llm\": {\n"
      "    \"model\": \"file-model\",\n"
      "    \"temperature\": 0.7,\n"
      "    \"timeout\": \"1m30s\",\n"
      "    \"providers\": [\n"
      "      {\n"
      "        \"id\": \"a\",\n"
      "        \"api_base\": \"http://127.0.0.1:1/v1\",\n"
      "        \"Models\": [\n"
      "          \"x\",\n"
      "          \"y\"\n"
      "        ]\n"
      "      },\n"
      "      {\n"
      "        \"id\": \"c\"\n"
      "      }\n"
      "    ],\n"
      "    \"max_tokens\": 2048\n"
      "  },\n"
      "  \"sandbox\": {\n"
      "    \"mode\": {\n"
      "      \"level\": \"2\"\n"
      "    }\n"
      "  },\n"
      "  \"onboarding_done\": false,\n"
      "  \"plugins\": {\n"
      "    \"alpha\": \"on\",\n"
      "    \"beta\": \"file\",\n"
      "    \"gamma\": \"new\"\n"
      "  },\n"
      "  \"extra\": {\n"
      "    \"note\": \"混合 text: with colon # and hash\",\n"
      "    \"empty\": \"\",\n"
      "    \"nested\": {\n"
      "      \"deep\": {\n"
      "        \"leaf\": \"1\"\n"
      "      }\n"
      "    },\n"
      "    \"added\": \"new\",\n"
      "    \"more\": {\n"
      "      \"flag\": true\n"
      "    }\n"
      "  },\n"
      "  \"brand\": {\n"
      "    \"new\": {\n"
      "      \"key\": \"x\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(store->render(ConfigFormat::kYaml).value(), yaml);
  EXPECT_EQ(store->render(ConfigFormat::kJson).value(), json);
}

// A JSON file with repeated names (the last value counts, in the first place), names in other
// cases, records in lists, numbers of every kind and text that is not valid UTF-8.
TEST(ConfigStoreRender, ReadsAndWritesARepresentativeJsonFileByteForByte) {
  // No defaults are registered, so the output shows what the reader alone makes of the text. Exact
  // repeats and names that differ in case are treated differently: the second "extra" replaces the
  // first, so "dropped" is gone, while "Zuvo" and "zuvo" merge, so name becomes L and deep.leaf
  // stays.
  ConfigStore store([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(store.read_text("{\n"
                              "  \"LLM\": {\"Model\": \"m\", \"temperature\": 0.25, \"max_tokens\": 18446744073709551615,\n"
                              "          \"stream\": true, \"none\": null, \"model\": \"again\",\n"
                              "          \"providers\": [{\"ID\": \"a\", \"id\": \"b\", \"ID\": \"c\", \"Models\": [\"x\", 2, 3.5e2]}, []]},\n"
                              "  \"extra\": {\"dropped\": 1},\n"
                              "  \"Zuvo\": {\"name\": \"K\", \"Deep\": {\"Leaf\": -7, \"empty\": {}}},\n"
                              "  \"extra\": {\"note\": \"\\u6df7 <b> & \\\"q\\\" \xff\"},\n"
                              "  \"zuvo\": {\"name\": \"L\"}\n"
                              "}\n",
                              ConfigFormat::kJson));
  // Section and key names come out in lower case, but names inside list records keep theirs, so ID
  // and id remain two fields. 3.5e2 is written as 350, the empty object under Deep leaves nothing
  // behind, and the byte \xff becomes the Unicode replacement character.
  const std::string yaml =
      "llm:\n"
      "  model: again\n"
      "  temperature: 0.25\n"
      "  max_tokens: 18446744073709551615\n"
      "  stream: true\n"
      "  none: ~\n"
      "  providers:\n"
      "    - ID: c\n"
      "      id: b\n"
      "      Models:\n"
      "        - x\n"
      "        - 2\n"
      "        - 350\n"
      "    -\n"
      "      []\n"
      "extra:\n"
      "  note: 混 <b> & \"q\" �\n"
      "zuvo:\n"
      "  name: L\n"
      "  deep:\n"
      "    leaf: -7\n";
  const std::string json =
      "{\n"
      "  \"llm\": {\n"
      "    \"model\": \"again\",\n"
      "    \"temperature\": 0.25,\n"
      "    \"max_tokens\": \"18446744073709551615\",\n"
      "    \"stream\": true,\n"
      "    \"none\": null,\n"
      "    \"providers\": [\n"
      "      {\n"
      "        \"ID\": \"c\",\n"
      "        \"id\": \"b\",\n"
      "        \"Models\": [\n"
      "          \"x\",\n"
      "          2,\n"
      "          350\n"
      "        ]\n"
      "      },\n"
      "      []\n"
      "    ]\n"
      "  },\n"
      "  \"extra\": {\n"
      "    \"note\": \"混 \\u003cb\\u003e \\u0026 \\\"q\\\" �\"\n"
      "  },\n"
      "  \"zuvo\": {\n"
      "    \"name\": \"L\",\n"
      "    \"deep\": {\n"
      "      \"leaf\": -7\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(store.render(ConfigFormat::kYaml).value(), yaml);
  EXPECT_EQ(store.render(ConfigFormat::kJson).value(), json);
}

// The listing joins the keys of defaults, file and set() into one sorted list. A key that only the
// decoder knows, such as llm.overall_timeout, is not in it.
TEST(ConfigStoreKeys, AllKeysListsDefaultsFileAndSetKeys) {
  auto store = make_store({}, "extra:\n  thing: 1\nllm:\n  providers:\n    - id: a\n");
  ASSERT_TRUE(store->set("member.email", ConfigValue("a@b.c")));
  auto keys = store->all_keys();
  auto has = [&](const std::string& k) { return std::ranges::find(keys, k) != keys.end(); };
  EXPECT_TRUE(has("llm.api_key"));
  EXPECT_TRUE(has("onboarding_done"));
  EXPECT_TRUE(has("onboarding.api_base"));
  EXPECT_TRUE(has("extra.thing"));
  EXPECT_TRUE(has("llm.providers"));  // a list is one key
  EXPECT_TRUE(has("member.email"));
  EXPECT_FALSE(has("llm.overall_timeout"));
  EXPECT_FALSE(has("version"));
  EXPECT_TRUE(std::ranges::is_sorted(keys));
}

// A list at the top is valid YAML but has no keys to store, and the open bracket is a syntax
// error. Empty text is accepted as a file with no settings, which the tests that pass "" to
// make_store depend on.
TEST(ConfigStoreRead, RejectsWhatIsNotAMapping) {
  ConfigStore direct([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_FALSE(direct.read_text("- a\n- b\n", ConfigFormat::kYaml));
  EXPECT_FALSE(direct.read_text("llm: [\n", ConfigFormat::kYaml));
  EXPECT_TRUE(direct.read_text("", ConfigFormat::kYaml));
}

// Each level of aliases repeats the one before nine times: nine levels stand for 9^9 values.
std::string config_alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // The text stays tiny while its meaning grows: a0 stands for 9 values, a1 for 81, and a5 for 9^6
  // = 531441, already past the limit of 100000 that the error names. Each line refers only to the
  // one before it, as YAML needs an anchor to be defined before its alias.
  for (int i = 1; i <= 9; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 9; ++k) text += fmt::format("{}*a{}", k == 0 ? "" : ", ", i - 1);
    text += "]\n";
  }
  return text;
}

// "k1.k2. ... .kN"
std::string config_dotted_key(int parts) {
  // The first part is written here and the loop starts at 2, so parts = 3 gives "k1.k2.k3".
  std::string key = "k1";
  for (int i = 2; i <= parts; ++i) key += fmt::format(".k{}", i);
  return key;
}

// Each document must be refused with an error that names the cause, not merely fail. The limits
// covered are the number of values after aliases are expanded and the nesting depth; the other
// cases are keys that conflict or can't be written back.
TEST(ConfigStoreRead, HostileDocumentsAreRefusedWithAClearError) {
  struct Case {
    const char* name;
    std::string text;
    ConfigFormat format;
    const char* error;
  };
  // The depth cases meet at 32: a dotted key of 32 parts uses up all levels, so the list in [1]
  // would be level 33 and is refused. The same key with a plain 1 is accepted further down. In the
  // case of differing names, Server and server are one section, which leaves server.port with both
  // the value 1 and a key min below it.
  const Case cases[] = {
      {"yaml alias bomb", config_alias_bomb(), ConfigFormat::kYaml, "more than 100000 values"},
      {"deep json", std::string(20000, '[') + std::string(20000, ']'), ConfigFormat::kJson, "nested deeper than"},
      {"deep json object", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", ConfigFormat::kJson,
       "nested deeper than"},
      {"deep yaml", "a: " + std::string(100, '[') + std::string(100, ']') + "\n", ConfigFormat::kYaml, "nested deeper than"},
      // Found by fuzzing: a key with a value and keys below it read fine, and saving dropped the value.
      {"yaml key twice, list and section", "llm:\n  providers: [a, b]\n  providers:\n    greeting: hi\n",
       ConfigFormat::kYaml, "give \"llm.providers\" a value and also keys below it"},
      {"yaml dotted key beside section", "a.b: 1\na:\n  b:\n    c: 2\n", ConfigFormat::kYaml, "give \"a.b\""},
      {"json keys differing in case", R"({"Server": {"Port": 1}, "server": {"port": {"min": 2}}})", ConfigFormat::kJson,
       "give \"server.port\""},
      // Found by fuzzing: keys that cannot be written back as they were read.
      {"yaml key with an empty part", "a:\n  .b: 1\n", ConfigFormat::kYaml, "invalid key \"a..b\""},
      {"yaml null key", "a:\n  ~: 1\n", ConfigFormat::kYaml, "invalid key \"a.\""},
      // A dotted key is written back as one level per part, so its parts count against the depth.
      {"json dotted key past the depth", "{\"" + config_dotted_key(32) + "\": [1]}", ConfigFormat::kJson,
       "nested deeper than 32 levels"},
      {"yaml dotted key past the depth", config_dotted_key(32) + ": [1]\n", ConfigFormat::kYaml,
       "nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigStore direct([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    auto st = direct.read_text(c.text, c.format);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().code(), Errc::kInvalidArgument);
  }
  // Brackets inside strings are text, not nesting.
  ConfigStore direct([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  // The escaped quote after the brackets matters: a depth check that took it for the end of the
  // string would go wrong on the rest of the text.
  EXPECT_TRUE(direct.read_text("{\"a\": \"" + std::string(100, '[') + "\\\"\"}", ConfigFormat::kJson));
  // The deepest dotted key a file may hold reads, and writes back to a file that reads again.
  ASSERT_TRUE(direct.read_text("{\"" + config_dotted_key(32) + "\": 1}", ConfigFormat::kJson));
  // Both formats are tried because the writer spreads the dotted key over one level per part, and
  // the reader's own depth limit must still accept the result.
  for (ConfigFormat format : {ConfigFormat::kJson, ConfigFormat::kYaml}) {
    auto text = direct.render(format);
    ASSERT_TRUE(text);
    ConfigStore again([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_TRUE(again.read_text(*text, format)) << *text;
  }
  // Found by fuzzing: a long key (control characters are written escaped, four times longer) was
  // written as an implicit key past the 1024 characters a YAML reader takes.
  for (const std::string& key : {std::string(300, '\x12'), std::string(500, 'k'), std::string("a\x01b"), std::string("k\r")}) {
    ConfigStore store([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    // json_dump returns the key escaped and in quotes. The literal before it already ends in the
    // opening quote, so substr(1) drops the duplicate, and the closing quote comes from the dump.
    ASSERT_TRUE(store.read_text(R"({"section": {")" + json_dump(Json(key)).substr(1) + R"(: "v"}})", ConfigFormat::kJson));
    auto text = store.render(ConfigFormat::kYaml);
    ASSERT_TRUE(text);
    ConfigStore again([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    ASSERT_TRUE(again.read_text(*text, ConfigFormat::kYaml)) << *text;
    EXPECT_EQ(again.all_keys(), store.all_keys());
  }
  // Found by fuzzing: text ending in a carriage return was written plain and lost it.
  {
    ConfigStore store([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    // The doubled backslashes leave \r and \n for the YAML reader to decode, so the values hold
    // real control characters: at the end in a, at the start and before a line feed in b.
    ASSERT_TRUE(store.read_text("a: \"y\\r\"\nb: \"\\rx\\r\\ny\"\nc: \"\"\n", ConfigFormat::kYaml));
    auto text = store.render(ConfigFormat::kYaml);
    ASSERT_TRUE(text);
    ConfigStore again([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    ASSERT_TRUE(again.read_text(*text, ConfigFormat::kYaml)) << *text;
    EXPECT_EQ(again.persisted_tree(), store.persisted_tree()) << *text;
    // The comparison above would also pass if both stores had lost the carriage return in the same
    // way. This line pins the value itself.
    EXPECT_EQ(again.get("a"), ConfigValue("y\r"));
  }
  // A key written twice with values only: the last one counts, as before.
  ASSERT_TRUE(direct.read_text("a:\n  b: 1\na.b: 2\n", ConfigFormat::kYaml));
  // The nested and the dotted spelling name the same key, and since both give a plain value this
  // is no conflict. The refused "a.b" case above differs in that one of its two is a section. The
  // result is the text "2", as YAML numbers are kept as text.
  EXPECT_EQ(direct.get("a.b"), ConfigValue("2"));
}

// set() has to apply the limits that reading and decoding apply; otherwise a running program could
// save a file that it can't load again.
TEST(ConfigStoreSet, RefusesKeysTheReaderWouldRefuseAndValuesOutOfRange) {
  struct Case {
    std::string key;
    ConfigValue value;
    const char* error;  // null: accepted
  };
  // Makes "custom" plus 100 parts, 101 in all.
  std::string deep_key = "custom";
  for (int i = 0; i < 100; ++i) deep_key += ".k";
  // 9223372036854775807 is the largest signed 64-bit integer, so it parses as a number and only a
  // range check can refuse it. NaN needs care in such a check: it compares false with everything,
  // so testing for "too small" or "too large" alone would let it through. 65535 is the highest
  // port and must pass, and hour 24 is just past the end of a day.
  const Case cases[] = {
      {deep_key, ConfigValue("v"), "dotted parts"},
      {"custom." + std::string(600, 'k'), ConfigValue("v"), "longer than"},
      {"sandbox.port_min", ConfigValue("9223372036854775807"), "invalid value for sandbox.port_min"},
      {"sandbox.port_min", ConfigValue("-5"), "invalid value for sandbox.port_min"},
      {"gateway.webui.port", ConfigValue("99999999"), "invalid value for gateway.webui.port"},
      {"gateway.webui.port", ConfigValue("65535"), nullptr},
      {"llm.temperature", ConfigValue("NaN"), "invalid value for llm.temperature"},
      {"llm.temperature", ConfigValue("inf"), "invalid value for llm.temperature"},
      {"llm.temperature", ConfigValue("-5"), "invalid value for llm.temperature"},
      {"llm.temperature", ConfigValue("1.5"), nullptr},
      {"llm.timeout", ConfigValue("-5s"), "invalid value for llm.timeout"},
      {"llm.max_tokens", ConfigValue("-1"), "invalid value for llm.max_tokens"},
      {"memory.consolidation_hour", ConfigValue("24"), "invalid value for memory.consolidation_hour"},
  };
  for (const Case& c : cases) {
    // Cuts the key to 40 characters so that the very long ones don't flood the trace; substr
    // accepts shorter keys as they are.
    SCOPED_TRACE(c.key.substr(0, 40) + " = " + c.value.to_string());
    auto store = make_store({}, "");
    auto st = store->set(c.key, c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().code(), Errc::kInvalidArgument);
    // is_known comes first because a refused new key is not in the store, and get() would then
    // return an empty optional that must not be dereferenced. For a known key, the refused value
    // must not be what get() returns.
    EXPECT_FALSE(store->is_known(c.key) && store->get(c.key)->to_string() == c.value.to_string());
  }
}

// The same ranges hold for values that come from a file. make_store expects the read itself to
// succeed, so the error has to come from decoding and must name the key. For example, port 70000
// reads as a number but lies above 65535.
TEST(ConfigStoreDecode, ValuesOutOfRangeInTheFileFailWithTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"sandbox:\n  port_min: 9223372036854775807\n", "sandbox.port_min"},
      {"gateway:\n  webui:\n    port: 70000\n", "gateway.webui.port"},
      {"llm:\n  temperature: .nan\n", "llm.temperature"},
      {"llm:\n  timeout: -5s\n", "llm.timeout"},
  };
  for (const auto& [yaml, key] : cases) {
    SCOPED_TRACE(yaml);
    auto store = make_store({}, yaml);
    auto cfg = decode_app_config(*store);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().text().find(key), std::string::npos) << cfg.error().text();
  }
}

}  // namespace
}  // namespace zuvo::config
