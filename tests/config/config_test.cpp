#include "config/config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvo::config {
namespace {

using zuvo::testing::TempDirTest;

mode_t config_mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

mode_t config_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Loads with the working folder `cwd`, the home folder `home` and the given environment.
class ConfigLoad : public TempDirTest {
 protected:
  ConfigLoad()
      : store_([this](const std::string& name) -> std::optional<std::string> {
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        }) {
    fs::create_directories(cwd());
    fs::create_directories(home());
  }

  fs::path cwd() const { return dir_ / "work"; }
  fs::path home() const { return dir_ / "home"; }

  Result<AppConfig> load(const std::string& explicit_path = "") {
    trace_.str("");
    LoadConfigOptions options;
    options.explicit_path = explicit_path;
    options.out = &trace_;
    options.cwd = cwd();
    options.home = home();
    return load_config(store_, options);
  }
  std::string trace() const { return trace_.str(); }
  bool traced(const std::string& line) const { return trace().find(line + "\n") != std::string::npos; }

  std::map<std::string, std::string> env_;
  ConfigStore store_;
  std::ostringstream trace_;
};

TEST_F(ConfigLoad, NoFileUsesTheDefaultDataFolder) {
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  const fs::path data = home() / ".zuvolant";
  EXPECT_EQ(cfg->zuvo.data_dir, data.string());
  EXPECT_EQ(cfg->zuvo.workspace_dir, (data / "workspace").string());
  EXPECT_EQ(cfg->memory.db_path, (data / "memory.db").string());
  EXPECT_EQ(cfg->sandbox.base_dir, (data / "workspace" / "projects").string());
  EXPECT_EQ(cfg->sandbox.port_min, 24100);
  EXPECT_EQ(cfg->sandbox.port_max, 24200);
  EXPECT_TRUE(traced("[config] loading configuration..."));
  EXPECT_TRUE(traced("[config] search paths: [" + cwd().string() + ", " + data.string() + "]"));
  EXPECT_TRUE(traced("[config] no config file found, using defaults + env vars"));
  EXPECT_TRUE(traced("[config] data_dir auto → default: " + data.string()));
  EXPECT_TRUE(traced("[config] data_dir:      " + data.string()));
  EXPECT_TRUE(traced("[config] webui_port:    24088"));
  EXPECT_TRUE(traced("[config] webui_host:    127.0.0.1"));
  EXPECT_TRUE(traced("[config] webui_enabled: true"));
  EXPECT_TRUE(traced("[dirs] creating 10 data directories..."));

  const fs::path folders[] = {data,
                              data / "workspace",
                              data / "workspace" / "sessions",
                              data / "workspace" / "cron",
                              data / "workspace" / "projects",
                              data / "workspace" / "screenshots",
                              data / "skills",
                              data / "uploads",
                              data / "genetic",
                              data / "logs"};
  for (const auto& f : folders) {
    SCOPED_TRACE(f.string());
    EXPECT_TRUE(fs::is_directory(f));
    EXPECT_EQ(config_mode_of(f), 0750u & ~config_umask());
    EXPECT_TRUE(traced("[dirs]   + " + f.string() + " (created)"));
  }

  // The second run finds them.
  ASSERT_TRUE(load());
  for (const auto& f : folders) EXPECT_TRUE(traced("[dirs]   ✓ " + f.string() + " (exists)")) << f;
}

// The trace names the memory store in use: the database file, or the PostgreSQL server (its
// password masked) without a memory.db that store never opens.
TEST_F(ConfigLoad, TheMemoryLineNamesTheStoreInUse) {
  struct Case {
    const char* name;
    std::string memory;  // the settings' memory section
    std::string line;
  };
  const std::string data = cwd().string();
  const Case cases[] = {
      {"the SQLite file", "", "[config] memory_db:     " + data + "/memory.db"},
      {"a file of the owner's", "  db_path: /srv/mem.db\n", "[config] memory_db:     /srv/mem.db"},
      {"PostgreSQL by URL", "  store_type: postgres\n  postgres_url: postgres://zuvo:hunter2@db.lan:5432/mem\n",
       "[config] memory_db:     PostgreSQL postgres://zuvo:****@db.lan:5432/mem"},
      {"PostgreSQL by keywords", "  store_type: postgres\n  postgres_url: host=db.lan password=hunter2 dbname=mem\n",
       "[config] memory_db:     PostgreSQL host=db.lan password=**** dbname=mem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(cwd() / "config.yaml", c.memory.empty() ? "llm:\n  model: m\n" : "memory:\n" + c.memory));
    ASSERT_TRUE(load());
    EXPECT_TRUE(traced(c.line)) << trace();
    EXPECT_EQ(trace().find("hunter2"), std::string::npos);
  }
}

TEST_F(ConfigLoad, FileInTheWorkingFolderGivesItsFolderAsDataFolder) {
  ASSERT_TRUE(write_file(cwd() / "config.yaml", "llm:\n  model: m\n"));
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->zuvo.data_dir, cwd().string());
  EXPECT_EQ(cfg->llm.model, "m");
  EXPECT_TRUE(traced("[config] loaded config file: " + (cwd() / "config.yaml").string()));
  EXPECT_TRUE(traced("[config] data_dir auto → config file dir: " + cwd().string()));
  EXPECT_EQ(store_.file_used(), cwd() / "config.yaml");
}

TEST_F(ConfigLoad, SearchTakesTheWorkingFolderFirstAndTheExtensionOrder) {
  const fs::path data = home() / ".zuvolant";
  fs::create_directories(data);
  ASSERT_TRUE(write_file(data / "config.yaml", "llm:\n  model: from-data\n"));
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->llm.model, "from-data");
  EXPECT_EQ(cfg->zuvo.data_dir, data.string());

  // In one folder "config.json" comes before "config.yaml"; both are read as YAML.
  ASSERT_TRUE(write_file(cwd() / "config.yaml", "llm:\n  model: yaml\n"));
  ASSERT_TRUE(write_file(cwd() / "config.json", "{\"llm\": {\"model\": \"json\"}}"));
  cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->llm.model, "json");
}

TEST_F(ConfigLoad, ExplicitMissingFileFailsWithoutCreatingFolders) {
  auto cfg = load((dir_ / "missing.yaml").string());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().text().starts_with("read config: ")) << cfg.error().text();
  EXPECT_TRUE(traced("[config] explicit config file: " + (dir_ / "missing.yaml").string()));
  EXPECT_FALSE(fs::exists(home() / ".zuvolant"));
}

TEST_F(ConfigLoad, ReadAndDecodeFailures) {
  struct Case {
    const char* file;
    const char* text;
    const char* prefix;
  };
  const Case cases[] = {
      {"bad.yaml", "llm: [\n", "read config: "},
      {"conf.toml", "a = 1\n", "read config: unsupported config type"},
      {"typed.yaml", "llm:\n  max_tokens: many\n", "unmarshal config: "},
      {"dur.yml", "llm:\n  timeout: 10 minutes\n", "unmarshal config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(write_file(dir_ / c.file, c.text));
    auto cfg = load((dir_ / c.file).string());
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().text().starts_with(c.prefix)) << cfg.error().text();
  }
}

TEST_F(ConfigLoad, RelativeDataFolderIsMadeAbsoluteAgainstTheWorkingFolder) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  ASSERT_TRUE(write_file(other / "conf.yaml", "zuvo:\n  data_dir: data\n  workspace_dir: ws\n"));
  auto cfg = load((other / "conf.yaml").string());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->zuvo.data_dir, (cwd() / "data").string());
  EXPECT_EQ(cfg->zuvo.workspace_dir, "ws");  // stays relative
  EXPECT_EQ(cfg->sandbox.base_dir, "ws/projects");
  EXPECT_EQ(cfg->memory.db_path, (cwd() / "data" / "memory.db").string());
  EXPECT_FALSE(traced("[config] data_dir auto → config file dir: " + other.string()));
}

TEST_F(ConfigLoad, EnvironmentOverridesTheFile) {
  ASSERT_TRUE(write_file(cwd() / "config.yaml",
                         "llm:\n  api_key: file-key\ngateway:\n  slack:\n    bot_token: \"\"\n"));
  env_ = {{"ZUVO_LLM_API_KEY", "env-key"},
          {"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "xoxb-1"},
          {"ZUVO_GATEWAY_DISCORD_TOKEN", "ignored"},
          {"ZUVO_GATEWAY_WEBUI_ENABLED", "false"}};
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->llm.api_key, "env-key");
  ASSERT_TRUE(cfg->gateway.slack.has_value());
  EXPECT_EQ(cfg->gateway.slack->bot_token, "xoxb-1");
  EXPECT_FALSE(cfg->gateway.discord.has_value());
  EXPECT_FALSE(cfg->gateway.webui.enabled);
  EXPECT_TRUE(traced("[config] webui_enabled: false"));
}

TEST_F(ConfigLoad, SandboxPortRangeIsRepaired) {
  struct Case {
    int min, max;
    int want_min, want_max;
  };
  const Case cases[] = {{0, 100, 24100, 24200}, {30000, 24200, 30000, 30100}, {25000, 25000, 25000, 25100},
                        {24500, 24800, 24500, 24800}, {65535, 100, 65535, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max);
    ASSERT_TRUE(write_file(cwd() / "config.yaml",
                           fmt::format("sandbox:\n  port_min: {}\n  port_max: {}\n", c.min, c.max)));
    auto cfg = load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->sandbox.port_min, c.want_min);
    EXPECT_EQ(cfg->sandbox.port_max, c.want_max);
  }
}

TEST_F(ConfigLoad, FolderThatCannotBeCreatedFailsLoading) {
  // The workspace path is taken by a plain file.
  ASSERT_TRUE(write_file(cwd() / "config.yaml", "zuvo:\n  workspace_dir: " + (dir_ / "blocker").string() + "\n"));
  ASSERT_TRUE(write_file(dir_ / "blocker", "x"));
  auto cfg = load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().text().starts_with("init data dirs: create " + (dir_ / "blocker").string() + ": "))
      << cfg.error().text();
  EXPECT_NE(trace().find("[dirs] FAIL: " + (dir_ / "blocker").string() + " — "), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd() / "skills"));  // later folders are not made
}

TEST_F(ConfigLoad, SaveWithoutFileWritesConfigYamlPrivatelyWithoutEnvironmentSecrets) {
  env_ = {{"ZUVO_LLM_API_KEY", "sk-secret-from-env"}};
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->llm.api_key, "sk-secret-from-env");
  ASSERT_TRUE(store_.set("llm.model", ConfigValue("picked")));
  ASSERT_TRUE(save_config(store_, cfg->zuvo.data_dir));

  const fs::path file = fs::path(cfg->zuvo.data_dir) / "config.yaml";
  EXPECT_EQ(config_mode_of(file), 0600u);
  const std::string text = read_file(file).value();
  EXPECT_EQ(text.find("sk-secret-from-env"), std::string::npos) << text;

  // A new process reads back every default and the set value.
  env_.clear();
  cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(store_.file_used(), file);
  EXPECT_EQ(cfg->llm.model, "picked");
  EXPECT_EQ(cfg->llm.api_key, "");
  EXPECT_EQ(cfg->llm.max_tokens, 0) << "the wire's own";
  EXPECT_EQ(store_.get("zuvo.data_dir")->to_string(), "");
  EXPECT_FALSE(store_.is_known("zuvo.workspace_dir"));
}

TEST_F(ConfigLoad, SettingsPathsThatAreNotSmallRegularFilesAreRefused) {
  const fs::path fifo = cwd() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = cwd() / "zero.yaml";
  fs::create_symlink("/dev/zero", zero);
  const fs::path big = cwd() / "big.yaml";
  ASSERT_TRUE(write_file(big, "a: " + std::string(kConfigMaxFileBytes, 'x') + "\n"));
  for (const fs::path& path : {fifo, zero, big}) {
    SCOPED_TRACE(path.string());
    ConfigStore store;
    auto st = store.read_file(path, ConfigFormat::kYaml);  // returns at once, never waits on the FIFO
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(path.string()), std::string::npos) << st.error().text();
  }
}

TEST_F(ConfigLoad, SavesOfTwoStoresOfTheSameFileKeepBothChanges) {
  const fs::path file = cwd() / "config.yaml";
  ASSERT_TRUE(write_file(file, "llm:\n  model: m\n"));
  ASSERT_TRUE(load());
  ConfigStore other;
  register_config_keys(other);
  ASSERT_TRUE(other.read_file(file, ConfigFormat::kYaml));
  // Both read the file before either writes.
  ASSERT_TRUE(store_.set("zuvo.name", ConfigValue("first")));
  ASSERT_TRUE(other.set("llm.max_tokens", ConfigValue("123")));
  ASSERT_TRUE(save_config(store_, cwd()));
  ASSERT_TRUE(save_config(other, cwd()));
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->zuvo.name, "first");
  EXPECT_EQ(cfg->llm.max_tokens, 123);
  EXPECT_EQ(cfg->llm.model, "m");
}

TEST_F(ConfigLoad, SaveRewritesTheFileThatWasReadAndTightensItsMode) {
  const fs::path file = cwd() / "config.yaml";
  ASSERT_TRUE(write_file(file, "llm:\n  api_key: sk-in-file\ncustom:\n  keep: yes\n", 0644));
  auto cfg = load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(store_.set("llm.max_tokens", ConfigValue("8192")));
  ASSERT_TRUE(save_config(store_, dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "config.yaml"));
  EXPECT_EQ(config_mode_of(file), 0600u);
  cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->llm.api_key, "sk-in-file");
  EXPECT_EQ(cfg->llm.max_tokens, 8192);
  EXPECT_EQ(store_.get("custom.keep")->to_string(), "yes");
}

TEST_F(ConfigLoad, ExplicitJsonFileIsWrittenBackAsJson) {
  const fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_file(file, R"({"llm": {"model": "j", "max_tokens": 12}})"));
  auto cfg = load(file.string());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->llm.max_tokens, 12);
  EXPECT_EQ(cfg->zuvo.data_dir, dir_.path().string());
  ASSERT_TRUE(save_config(store_, cfg->zuvo.data_dir));
  const std::string text = read_file(file).value();
  EXPECT_EQ(text.front(), '{') << text;
  cfg = load(file.string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->llm.model, "j");
}

// A replacement that cannot write the new file leaves the earlier one in place and no copy of it
// that nobody is told of (the file size limit lets the small copy through, not the new file).
TEST_F(ConfigLoad, AFailedReplacementLeavesNoCopyBehind) {
  const fs::path folder = dir_ / "data";
  fs::create_directories(folder);
  ASSERT_TRUE(write_file(folder / "config.yaml", "llm:\n  model: a\n"));
  ConfigStore store;
  ASSERT_TRUE(store.set("llm.base_url", ConfigValue("https://" + std::string(200, 'x') + ".example/v1")));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto replaced = replace_config(store, folder, Time(std::chrono::seconds(1700000000)));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(read_file(folder / "config.yaml").value_or(""), "llm:\n  model: a\n");
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("config.yaml.bak")) copies.push_back(e.path().filename().string());
  }
  EXPECT_EQ(copies, std::vector<std::string>{});
}

// A config.yaml that is a link leading to nothing yet stays a link: the file is made where it leads.
TEST_F(ConfigLoad, AReplacementWritesThroughALinkThatLeadsToNothingYet) {
  const fs::path folder = dir_ / "data";
  fs::create_directories(folder);
  fs::create_directories(dir_ / "dotfiles");
  fs::create_symlink("../dotfiles/zuvo.yaml", folder / "config.yaml");
  ConfigStore store;
  ASSERT_TRUE(store.set("llm.model", ConfigValue(std::string("m"))));
  auto replaced = replace_config(store, folder, Time(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_FALSE(replaced->has_value()) << "nothing was there to keep";
  EXPECT_TRUE(fs::is_symlink(folder / "config.yaml"));
  EXPECT_EQ(read_file(dir_ / "dotfiles" / "zuvo.yaml").value_or(""), "llm:\n  model: m\n");
}

TEST(ConfigDefaultDataDir, IsUnderHome) {
  EXPECT_EQ(default_data_dir().filename(), ".zuvolant");
}

}  // namespace
}  // namespace zuvo::config
