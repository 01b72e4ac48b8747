// Runs the built program the way a person does from a shell: a clean environment, HOME and the
// working folder in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/postgres_address_cases.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

namespace zuvo::cli {
namespace {

using zuvo::testing::TempDirTest;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ZuvolantBinary : public TempDirTest {
 protected:
  ZuvolantBinary() {
    fs::create_directories(home());
    fs::create_directories(work());
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path data() const { return home() / ".zuvolant"; }

  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                std::string input = {}) {
    std::map<std::string, std::string> full = {{"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : env) full[k] = v;
    auto r = zuvo::testing::run_program(ZUVO_BINARY, {.args = args, .env = full, .cwd = work(), .input = std::move(input)});
    return {r.status, r.out, r.err};
  }

  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(ZuvolantBinary, VersionAndHelp) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zuvolant version 0.3.0\n");

  r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("ZUVOLANT is a self-evolving AI agent ecosystem platform.\n"
                                "A cyber-cat that grows smarter, adapts to any hardware, and creates value.\n\n"
                                "Evolution never stops. Intelligence knows no bounds.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "  config      Manage configuration\n")) << r.out;
  EXPECT_TRUE(has(r.out, "      --config string   config file path\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  -v, --verbose         verbose output\n")) << r.out;

  EXPECT_EQ(run({"--help"}).out, r.out);
  EXPECT_EQ(run({"help"}).out, r.out);

  r = run({"config", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Manage configuration\n\nUsage:\n  zuvolant config [command]\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  show        Show full config (secrets redacted)\n")) << r.out;
  EXPECT_EQ(run({"help", "config"}).out, r.out);
  EXPECT_EQ(run({"config"}).out, r.out);  // no action of its own
  EXPECT_TRUE(run({"help", "config", "get"}).out.starts_with("Get a config value\n\nUsage:\n  zuvolant config get [key] [flags]\n"));
}

TEST_F(ZuvolantBinary, ParserErrorsExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;  // a line of the usage that follows, empty for none
  };
  const Case cases[] = {
      {{"config", "get"}, "accepts 1 arg(s), received 0", "  zuvolant config get [key] [flags]\n"},
      {{"config", "set", "llm.model"}, "accepts 2 arg(s), received 1", "  zuvolant config set [key] [value] [flags]\n"},
      {{"config", "get", "a", "b"}, "accepts 1 arg(s), received 2", "  zuvolant config get [key] [flags]\n"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"zuvolant\"", ""},
      {{"config", "show", "--nosuch"}, "unknown flag: --nosuch", "  zuvolant config show [flags]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.error + "\n")) << r.err;  // the entry's own line
    if (!c.usage.empty()) {
      EXPECT_TRUE(has(r.err, c.usage)) << r.err;
    }
    EXPECT_FALSE(fs::exists(data())) << "refused before the configuration is loaded";
  }
}

TEST_F(ZuvolantBinary, FileValueIsOverriddenByItsVariable) {
  ASSERT_TRUE(write_file(work() / "config.yaml", "llm:\n  model: from-file\n"));
  auto r = run({"config", "get", "llm.model"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("llm.model: from-file\n")) << r.out;
  EXPECT_TRUE(has(r.out, "[config] loaded config file: " + (work() / "config.yaml").string() + "\n")) << r.out;

  r = run({"config", "get", "llm.model"}, {{"ZUVO_LLM_MODEL", "from-env"}});
  EXPECT_TRUE(r.out.ends_with("llm.model: from-env\n")) << r.out;

  r = run({"config", "get", "gateway.discord.token"}, {{"ZUVO_GATEWAY_DISCORD_TOKEN", "x"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("gateway.discord.token: (not set)\n")) << r.out;
}

TEST_F(ZuvolantBinary, SetThenGetInANewProcessAndWrongTypesAreRefused) {
  auto r = run({"config", "set", "llm.max_tokens", "8192"}, {{"ZUVO_LLM_API_KEY", "sk-only-in-the-environment"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Set llm.max_tokens = 8192\n")) << r.out;
  const fs::path file = data() / "config.yaml";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = read_file(file).value();
  EXPECT_FALSE(has(saved, "sk-only-in-the-environment")) << saved;
  EXPECT_TRUE(has(saved, "compression_age: 24h0m0s")) << saved;

  r = run({"config", "get", "llm.max_tokens"});
  EXPECT_TRUE(r.out.ends_with("llm.max_tokens: 8192\n")) << r.out;

  // Values that read like command names are values.
  r = run({"config", "set", "zuvo.name", "show"});
  EXPECT_TRUE(r.out.ends_with("Set zuvo.name = show\n")) << r.out;
  r = run({"config", "get", "zuvo.name"});
  EXPECT_TRUE(r.out.ends_with("zuvo.name: show\n")) << r.out;

  // A secret is echoed masked, as `config show` shows it.
  r = run({"config", "set", "llm.api_key", "sk-abcdefghijklmnopqrstuvwxyz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Set llm.api_key = sk-a****\n")) << r.out;
  EXPECT_FALSE(has(r.out, "sk-abcdefghijklmnopqrstuvwxyz")) << r.out;
  r = run({"config", "set", "zuvo.name", "show"});
  const std::string saved_after_name = read_file(file).value();

  r = run({"config", "set", "llm.max_tokens", "abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Error: set config: invalid value for llm.max_tokens")) << r.err;
  EXPECT_EQ(read_file(file).value(), saved_after_name);

  // Every later command still starts.
  r = run({"config", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"config", "get", "llm.max_tokens"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("llm.max_tokens: 8192\n")) << r.out;
}

// `config set` of a secret to a mask the program prints for it, or to its placeholder, keeps the
// stored secret; a mask or placeholder of another secret is refused naming the field, nothing written.
TEST_F(ZuvolantBinary, SetToAMaskOrPlaceholderKeepsTheStoredSecretOrIsRefused) {
  const std::string key = "sk-Live-0123456789abcdef";
  auto r = run({"config", "set", "llm.api_key", key});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path file = data() / "config.yaml";
  const std::string saved = read_file(file).value();
  ASSERT_TRUE(has(saved, key)) << saved;
  struct Case {
    std::string sent;
    bool kept;  // false: refused
  };
  const Case cases[] = {
      {"***REDACTED***", true}, {"****", true},   {"sk-L****", true},           {"sk-L****cdef", true},
      {"[secret:llm.api_key]", true},           {"sk-X****", false},          {"sk-L****wxyz", false},
      {"[secret:provider.p1.api_key]", false},  {"[secret:llm.api_key-2]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    r = run({"config", "set", "llm.api_key", c.sent});
    if (c.kept) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with("Set llm.api_key = sk-L****\n")) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.err, "Error: set config: llm.api_key: ")) << r.err;
    }
    const std::string now = read_file(file).value();
    EXPECT_TRUE(has(now, key)) << now;
    EXPECT_FALSE(has(now, c.sent)) << now;
  }
  // A connection string edited in its masked form keeps its password only where every setting
  // that chooses the server is unchanged.
  for (const zuvo::testing::PostgresAddressCase& c : zuvo::testing::postgres_address_cases()) {
    SCOPED_TRACE(c.stored + " sent " + c.sent);
    r = run({"config", "set", "memory.postgres_url", c.stored});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"config", "set", "memory.postgres_url", c.sent});
    if (c.kept) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.err, "memory.postgres_url: the address's password is masked")) << r.err;
    }
    r = run({"config", "get", "memory.postgres_url"});
    EXPECT_TRUE(r.out.ends_with("memory.postgres_url: " + c.kept.value_or(c.stored) + "\n")) << r.out;
  }
}

// A key kept for an address goes only where it was given for: `config set` of the address to
// another scheme, host or port (or to one clients read two ways) clears the key and says which key
// to set again; a change of path keeps it.
TEST_F(ZuvolantBinary, SetOfAMovedAddressClearsItsKeyAndSaysSo) {
  struct Case {
    std::string address_key, secret_key, stored, sent;
    bool kept;
  };
  const Case cases[] = {
      {"memory.embedding_base_url", "memory.embedding_api_key", "https://127.0.0.1:8443/v1", "https://127.0.0.1:8443/v2",
       true},
      {"memory.embedding_base_url", "memory.embedding_api_key", "https://127.0.0.1:8443/v1", "http://127.0.0.1:8443/v1",
       false},
      {"gateway.qq.endpoint", "gateway.qq.token", "ws://127.0.0.1:3001", "ws://127.0.0.1:3001/onebot", true},
      {"gateway.qq.endpoint", "gateway.qq.token", "ws://127.0.0.1:3001", "ws://127.0.0.1:3001#@127.0.0.1:3002/",
       false},
  };
  const std::string secret = "kept-secret-0123456789";
  const fs::path file = data() / "config.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.sent);
    ASSERT_EQ(run({"config", "set", c.address_key, c.stored}).status, 0);
    ASSERT_EQ(run({"config", "set", c.secret_key, secret}).status, 0);
    auto r = run({"config", "set", c.address_key, c.sent});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cleared = "Cleared " + c.secret_key +
                                ": it is sent only to the address it was given for (scheme, host and port); set it "
                                "again for the new address with: zuvolant config set " +
                                c.secret_key + " <value>\n";
    EXPECT_EQ(has(r.out, cleared), !c.kept) << r.out;
    EXPECT_EQ(has(read_file(file).value(), secret), c.kept);
    r = run({"config", "get", c.secret_key});
    EXPECT_EQ(has(r.out, secret), c.kept) << r.out;
    r = run({"config", "get", c.address_key});
    EXPECT_TRUE(r.out.ends_with(c.address_key + ": " + c.sent + "\n")) << r.out;
  }
}

// With ZUVO_LLM_API_KEY set and no key in the file, `config set` of the address to another host is
// refused naming the variable (the next start would send the variable's key there); the masked key
// sent back writes nothing; a move within the host is taken.
TEST_F(ZuvolantBinary, SetKeepsAKeyFromAVariableWithItsAddress) {
  const std::string env_key = "sk-env-only-0123456789abcdef";
  const std::map<std::string, std::string> env = {{"ZUVO_LLM_API_KEY", env_key}};
  const fs::path file = work() / "config.yaml";
  ASSERT_TRUE(write_file(file, "llm:\n  base_url: https://one.example/v1\n"));
  auto r = run({"config", "set", "llm.base_url", "https://two.example/v1"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "llm.api_key comes from the environment variable ZUVO_LLM_API_KEY")) << r.err;
  EXPECT_TRUE(has(read_file(file).value(), "https://one.example/v1"));
  r = run({"config", "set", "llm.api_key", "***REDACTED***"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"config", "set", "llm.base_url", "https://one.example/v2"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string saved = read_file(file).value();
  EXPECT_FALSE(has(saved, env_key)) << saved;
  EXPECT_TRUE(has(saved, "https://one.example/v2")) << saved;
}

// The setup wizard writes the address typed at its prompt: with ZUVO_LLM_API_KEY set, one on
// another host is refused naming the variable (the next start would send the variable's key
// there), and the settings file stays as it was.
TEST_F(ZuvolantBinary, OnboardMovesNoKeyAVariableGivesToAnotherAddress) {
  const std::map<std::string, std::string> env = {{"ZUVO_LLM_API_KEY", "sk-env-only-0123456789abcdef"},
                                                  {"ZUVO_PROBE_CONNECTIVITY_URL", "http://127.0.0.1:1/x"}};
  const fs::path file = data() / "config.yaml";
  fs::create_directories(data());
  const std::string before = "llm:\n  base_url: https://one.example/v1\n";
  ASSERT_TRUE(write_file(file, before));
  auto r = run({"onboard"}, env, "https://two.example/v1\nsk-typed-0123456789\n\n\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "llm.api_key comes from the environment variable ZUVO_LLM_API_KEY")) << r.err;
  EXPECT_EQ(read_file(file).value_or(""), before);
}

// A channel's token from a ZUVO_ variable goes to the address in use when it was read: with none
// in the file, the channel's built-in host (QQ has none: nowhere). `config set` of a first address
// on another place is refused naming the variable and writes nothing; the built-in host written
// out is taken.
TEST_F(ZuvolantBinary, SetOfAFirstAddressKeepsAVariablesTokenWhereItWent) {
  struct Case {
    std::string variable, address_key, sent;
    bool refused;
  };
  const Case cases[] = {
      {"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "gateway.slack.api_base", "http://127.0.0.2:9/api", true},
      {"ZUVO_GATEWAY_DISCORD_TOKEN", "gateway.discord.api_base", "http://127.0.0.2:9/api", true},
      {"ZUVO_GATEWAY_FEISHU_APP_SECRET", "gateway.feishu.api_base", "http://127.0.0.2:9", true},
      {"ZUVO_GATEWAY_DINGTALK_APP_SECRET", "gateway.dingtalk.api_base", "http://127.0.0.2:9", true},
      {"ZUVO_GATEWAY_QQ_TOKEN", "gateway.qq.endpoint", "ws://127.0.0.2:3001", true},
      {"ZUVO_GATEWAY_SLACK_BOT_TOKEN", "gateway.slack.api_base", "https://slack.com/api", false},
  };
  const fs::path file = work() / "config.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address_key + " " + c.sent);
    const std::string before = "llm:\n  model: m1\n";
    ASSERT_TRUE(write_file(file, before));
    auto r = run({"config", "set", c.address_key, c.sent}, {{c.variable, "env-token-0123456789abcdef"}});
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.err, "comes from the environment variable " + c.variable)) << r.err;
      EXPECT_EQ(read_file(file).value_or(""), before);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(has(read_file(file).value_or(""), c.sent));
    }
  }
}

// With ZUVO_LLM_BASE_URL giving the model's address and the key in the file, `config set` of the
// address to another host is refused naming the variable (the next start would read the variable's
// address again and send a key set for the new one there); a key set for the variable's address is
// taken.
TEST_F(ZuvolantBinary, SetMovesNoAddressAVariableGives) {
  const std::map<std::string, std::string> env = {{"ZUVO_LLM_BASE_URL", "https://one.example/v1"}};
  const fs::path file = work() / "config.yaml";
  ASSERT_TRUE(write_file(file, "llm:\n  api_key: sk-file-key-0123456789\n"));
  auto r = run({"config", "set", "llm.base_url", "https://two.example/v1"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "llm.base_url comes from the environment variable ZUVO_LLM_BASE_URL")) << r.err;
  r = run({"config", "set", "llm.api_key", "sk-typed-for-one-0123"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string saved = read_file(file).value();
  EXPECT_FALSE(has(saved, "two.example")) << saved;
  EXPECT_TRUE(has(saved, "sk-typed-for-one-0123")) << saved;
}

// ZUVO_MEMORY_POSTGRES_URL gives the database address, its password inside: `config set` of it
// changed, the password masked as `config show` shows it, is refused naming the variable (filled
// in, the variable's password would be written to the file); sent back as shown, nothing is written.
TEST_F(ZuvolantBinary, SetWritesNoMaskedPasswordAVariableGives) {
  const std::string password = "pg-env-pass-0123456789";
  const std::map<std::string, std::string> env = {
      {"ZUVO_MEMORY_POSTGRES_URL", "postgres://zuvo:" + password + "@db.example:5432/zuvo"}};
  const fs::path file = work() / "config.yaml";
  ASSERT_TRUE(write_file(file, "llm:\n  model: m1\n"));
  auto r = run({"config", "set", "memory.postgres_url", "postgres://zuvo:****@db.example:5432/other"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "memory.postgres_url: the masked part comes from the environment variable "
                         "ZUVO_MEMORY_POSTGRES_URL, which is never written to the settings file"))
      << r.err;
  r = run({"config", "set", "memory.postgres_url", "postgres://zuvo:****@db.example:5432/zuvo"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string saved = read_file(file).value();
  EXPECT_FALSE(has(saved, password)) << saved;
  EXPECT_FALSE(has(saved, "postgres")) << saved;
}

// ZUVO_LLM_BASE_URL giving a key as the address's user with an empty password: `config show`
// hides the user and invents no password; the shown address sent back edited is refused naming the
// variable (filled in, the variable's key would be written to the file), and nothing is written.
TEST_F(ZuvolantBinary, AVariablesAddressWithAKeyAsItsUserIsHiddenAndNeverWritten) {
  const std::string key = "sk-envuser-0123456789abcdef";
  const std::map<std::string, std::string> env = {{"ZUVO_LLM_BASE_URL", "http://" + key + ":@127.0.0.1:9/v1"}};
  const fs::path file = work() / "config.yaml";
  ASSERT_TRUE(write_file(file, "llm:\n  model: m1\n"));
  auto r = run({"config", "show"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "envuser")) << r.out;
  EXPECT_TRUE(has(r.out, "http://****:@127.0.0.1:9/v1")) << r.out;
  r = run({"config", "set", "llm.base_url", "http://****:@127.0.0.1:9/v2"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "comes from the environment variable ZUVO_LLM_BASE_URL")) << r.err;
  EXPECT_FALSE(has(read_file(file).value_or(""), "envuser"));
}

TEST_F(ZuvolantBinary, SharedOptionsBeforeOrAfterTheCommandName) {
  const fs::path other = dir_ / "other.yaml";
  ASSERT_TRUE(write_file(other, "llm:\n  model: other\n"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--config", other.string(), "config", "get", "llm.model"},
           {"config", "get", "llm.model", "--config", other.string()},
           {"config", "get", "--config=" + other.string(), "-v", "llm.model"},
           {"-v", "config", "get", "llm.model", "--config", other.string()}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "[config] explicit config file: " + other.string() + "\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("llm.model: other\n")) << r.out;
  }
  auto r = run({"config", "get", "llm.model", "--config", (dir_ / "missing.yaml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: read config: ")) << r.err;
}

TEST_F(ZuvolantBinary, ShowMasksSecretsAndIgnoresArguments) {
  ASSERT_TRUE(write_file(work() / "config.yaml",
                         "llm:\n  api_key: sk-abcdefghijklmnopqrstuvwxyz\n  base_url: https://relay.example/v1\n"
                         "  max_tokens: 4096\ngateway:\n  dingtalk:\n    app_key: short\n"));
  auto r = run({"config", "show", "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "llm.api_key                    sk-a****\n")) << r.out;
  // A count of the model's tokens is no secret.
  EXPECT_TRUE(has(r.out, "llm.max_tokens                 4096\n")) << r.out;
  EXPECT_TRUE(has(r.out, "gateway.dingtalk.app_key       ****\n")) << r.out;
  EXPECT_TRUE(has(r.out, "llm.base_url                   https://relay.example/v1\n")) << r.out;
  EXPECT_FALSE(has(r.out, "abcdefghijklmnop")) << r.out;
}

TEST_F(ZuvolantBinary, PositionalWordsAreTakenVerbatim) {
  struct Case {
    std::vector<std::string> args;
    std::string want_out_end;
  };
  const Case cases[] = {
      {{"config", "set", "zuvo.name", "[Bot]"}, "Set zuvo.name = [Bot]\n"},
      {{"config", "get", "zuvo.name"}, "zuvo.name: [Bot]\n"},
      {{"config", "set", "zuvo.name", "[1,2]"}, "Set zuvo.name = [1,2]\n"},
      {{"config", "get", "zuvo.name"}, "zuvo.name: [1,2]\n"},
      {{"config", "get", "[zuvo.name]"}, "[zuvo.name]: (not set)\n"},
      {{"config", "set", "zuvo.name", "a,b"}, "Set zuvo.name = a,b\n"},
      // "--" ends the options: a value may start with "-".
      {{"config", "set", "--", "zuvo.name", "-dash"}, "Set zuvo.name = -dash\n"},
      {{"config", "set", "zuvo.name", "--", "--help"}, "Set zuvo.name = --help\n"},
      {{"config", "get", "zuvo.name"}, "zuvo.name: --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(c.want_out_end)) << r.out;
  }
}

TEST_F(ZuvolantBinary, EmptyConfigValueSearchesForTheFile) {
  ASSERT_TRUE(write_file(work() / "config.yaml", "llm:\n  model: found\n"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"--config=", "config", "get", "llm.model"},
                                                                {"config", "get", "--config=", "llm.model"},
                                                                {"config", "get", "llm.model", "--config", ""}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "[config] loaded config file: " + (work() / "config.yaml").string() + "\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("llm.model: found\n")) << r.out;
  }
}

TEST_F(ZuvolantBinary, VersionBelongsToTheRootAndOptionsNeedTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"config", "get", "--version"}, "unknown flag: --version"},
      {{"config", "--version"}, "unknown flag: --version"},
      {{"config", "get", "zuvo.name", "--config"}, "flag needs an argument: --config"},
      {{"config", "show", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--verbose=maybe"}, "invalid argument \"maybe\" for \"--verbose\" flag: invalid boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
  auto r = run({"-v", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zuvolant version 0.3.0\n");
  r = run({"config", "get", "-vh"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Get a config value\n")) << r.out;
}

TEST_F(ZuvolantBinary, BashCompletionScriptCompletesFromTheCommandTable) {
  auto r = run({"completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path script = dir_ / "zuvolant.bash";
  ASSERT_TRUE(write_file(script, r.out));
  struct Case {
    std::vector<std::string> line;  // the words typed, the last one being completed
    std::string want;               // the completions offered, one line each
  };
  const Case cases[] = {
      {{"zuvolant", "con"}, "config\n"},
      {{"zuvolant", "co"}, "config\ncompletion\n"},
      {{"zuvolant", "config", "s"}, "set\nshow\n"},
      {{"zuvolant", "-v", "config", "g"}, "get\n"},
      {{"zuvolant", "--config", "config", "c"}, "config\ncompletion\n"},  // "config" was the option's value
      {{"zuvolant", "completion", "f"}, "fish\n"},
      {{"zuvolant", "config", "get", "--v"}, "--verbose\n"},
      {{"zuvolant", "--ver"}, "--verbose\n--version\n"},
      {{"zuvolant", "config", "set", "zuvo.name", "s"}, ""},  // a value: no command names
  };
  for (const Case& c : cases) {
    std::string words;
    for (const auto& w : c.line) words += " '" + w + "'";
    const std::string program = "source '" + script.string() + "' && COMP_WORDS=(" + words +
                                ") && COMP_CWORD=" + std::to_string(c.line.size() - 1) +
                                " && { _zuvolant; printf '%s\\n' \"${COMPREPLY[@]}\" | sed '/^$/d'; }";
    const fs::path out_file = dir_ / "completions.txt";
    ASSERT_TRUE(write_file(dir_ / "complete.sh", program + "\n"));
    ASSERT_EQ(std::system(("bash " + (dir_ / "complete.sh").string() + " > " + out_file.string()).c_str()), 0);
    EXPECT_EQ(read_file(out_file).value_or("?"), c.want) << words;
  }
  for (const std::string shell : {"zsh", "fish"}) {
    r = run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_TRUE(has(r.out, "config")) << r.out;
  }
  EXPECT_TRUE(has(run({"completion", "fish"}).out,
                  "complete -c zuvolant -n '__fish_seen_subcommand_from config; and not __fish_seen_subcommand_from get set show' "
                  "-a 'get' -d 'Get a config value'\n"));
  r = run({"completion", "bash", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown command \"extra\" for \"zuvolant completion bash\"\n")) << r.err;
}

}  // namespace
}  // namespace zuvo::cli
