// The real tools on the real road of a message: a running agent whose tool executor is the tool
// registry as the composition root builds it, the message pipeline, the OpenAI-compatible client
// against a fake model service on 127.0.0.1, and a fake streaming gateway. The model asks for
// shell_exec and read_file; their real results must come back to it in the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "agent/pipeline/request_preparation.h"
#include "agent/stream_events.h"
#include "app/adapters.h"
#include "app/request_bodies.h"
#include "base/files.h"
#include "config/config_store.h"
#include "llm/openai_compat_provider.h"
#include "support/fake_gateway.h"
#include "support/fake_openai_server.h"
#include "support/temp_dir.h"
#include "tools/register_tools.h"
#include "tools/registry.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::app::testing::tool_results;

using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::FakeToolCall;
using zuvo::testing::TempDir;

class ToolPipelineTest : public AgentFixture {
 protected:
  ToolPipelineTest() {
    workspace = std::filesystem::canonical(dir.path()) / "workspace";
    std::filesystem::create_directories(workspace);
    EXPECT_TRUE(write_file(workspace / "notes.txt", "buy milk\nfeed the cat\n"));
    EXPECT_TRUE(write_file(dir.path() / "outside.txt", "not for the model\n"));
    settings.data_dir = dir.path() / "data";
  }

  // Runs one user message through the agent with the real tools and waits until `answers`
  // streamed answers ended on the gateway.
  void converse(const std::string& text, int answers) {
    // The request's limit is the suite's bound: a loaded machine may answer slowly.
    components.llm = std::make_shared<llm::OpenAICompatProvider>(service.base_url(), "", "test-model",
                                                                  zuvo::testing::kWait, nullptr, log.logger(), zuvo::real_clock());
    auto registry = std::make_shared<tools::Registry>();
    tools::register_tools(*registry, tools::ToolsOptions{.workspace_dir = workspace, .data_dir = settings.data_dir},
                          clock);
    agent().add_gateway(webui);
    agent().set_tools(app::tool_executor(registry, secrets));
    pipeline_impl = std::make_unique<MessagePipeline>(agent(), PipelineSettings{}, PipelineHooks{}, clock, log.logger());
    agent().set_message_handler(pipeline_impl->handler());
    start();
    ASSERT_TRUE(webui->inject(user_message("webui", "c-zuvo-default", text)));
    ASSERT_TRUE(eventually([&] {
      int ends = 0;
      for (const auto& d : webui->deliveries()) ends += d.kind == kEventChatStreamEnd ? 1 : 0;
      return ends == answers;
    }));
    stop();
  }

  // What the gateway showed as streamed answer text.
  std::string streamed() const {
    std::string shown;
    for (const auto& d : webui->deliveries()) {
      EXPECT_EQ(d.chat_id, "c-zuvo-default");
      if (d.kind == kEventChatStream) shown += d.content;
    }
    return shown;
  }

  // The tool names offered in one request body.
  static std::vector<std::string> offered_tools(const std::string& body) {
    std::vector<std::string> out;
    const auto j = nlohmann::json::parse(body);
    for (const auto& t : j.value("tools", nlohmann::json::array())) out.push_back(t.at("function").at("name"));
    return out;
  }

  TempDir dir;
  app::SecretValues secrets;
  std::filesystem::path workspace;
  FakeOpenAIServer service;
  std::shared_ptr<FakeStreamingGateway> webui = std::make_shared<FakeStreamingGateway>("webui");
  std::unique_ptr<MessagePipeline> pipeline_impl;
};

TEST_F(ToolPipelineTest, ShellAndReadFileResultsReachTheModelAndTheAnswerIsStreamed) {
  FakeModelReply first = FakeModelReply::text({"Let me look."});
  first.tool_calls = {FakeToolCall{"call_sh", "shell_exec", R"({"command":"pwd; echo from-shell; echo oops >&2"})"},
                      FakeToolCall{"call_rd", "read_file", R"({"path":"notes.txt"})"}};
  service.enqueue(first);
  service.enqueue(FakeModelReply::text({"Your notes: ", "buy milk."}));

  converse("what do my notes say?", 2);

  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto offered = offered_tools(bodies[0]);
  for (const char* name : {"shell_exec", "read_file", "write_file", "file_search"}) {
    EXPECT_NE(std::ranges::find(offered, name), offered.end()) << name << " not offered: " << bodies[0];
  }
  EXPECT_TRUE(tool_results(bodies[0]).empty());

  // The second request carries both real results under their call ids.
  const auto results = tool_results(bodies[1]);
  ASSERT_EQ(results.size(), 2u) << bodies[1];
  ASSERT_TRUE(results.contains("call_sh")) << bodies[1];
  ASSERT_TRUE(results.contains("call_rd")) << bodies[1];
  const std::string& shell = results.at("call_sh");
  EXPECT_NE(shell.find(workspace.string() + "\n"), std::string::npos) << shell;  // ran in the workspace
  EXPECT_NE(shell.find("from-shell"), std::string::npos) << shell;
  EXPECT_NE(shell.find("oops"), std::string::npos) << shell;
  EXPECT_FALSE(shell.starts_with("Error")) << shell;
  const std::string& read = results.at("call_rd");
  EXPECT_NE(read.find("buy milk"), std::string::npos) << read;
  EXPECT_NE(read.find("feed the cat"), std::string::npos) << read;
  EXPECT_FALSE(read.starts_with("Error")) << read;

  EXPECT_EQ(streamed(), "Let me look.Your notes: buy milk.");
  for (const auto& d : webui->deliveries()) EXPECT_NE(d.kind, zuvo::testing::kDeliverySend);
  const auto rec = memory->recorded();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().role, "assistant");
  EXPECT_EQ(rec.back().content, "Your notes: buy milk.");
}

TEST_F(ToolPipelineTest, RefusedToolCallsReachTheModelAsErrorsAndTheTurnGoesOn) {
  FakeModelReply first = FakeModelReply::text({"Trying."});
  first.tool_calls = {FakeToolCall{"call_out", "read_file", R"({"path":"../outside.txt"})"},
                      FakeToolCall{"call_bad", "shell_exec", R"({"command":42})"},
                      FakeToolCall{"call_none", "no_such_tool", "{}"}};
  service.enqueue(first);
  service.enqueue(FakeModelReply::text({"I could not read it."}));

  converse("read the file next to the workspace", 2);

  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto results = tool_results(bodies[1]);
  ASSERT_EQ(results.size(), 3u) << bodies[1];
  for (const auto& [id, text] : results) {
    EXPECT_TRUE(text.starts_with("Error")) << id << ": " << text;
    EXPECT_EQ(text.find("not for the model"), std::string::npos) << id << ": " << text;
  }
  EXPECT_EQ(streamed(), "Trying.I could not read it.");
}

}  // namespace
}  // namespace zuvo::agent::testing

namespace zuvo::agent::testing {
namespace {

TEST_F(ToolPipelineTest, ConfiguredSecretValuesNeverReachTheModelThroughAToolResult) {
  const std::string key = "sk-live-0123456789abcdef";
  ::setenv("PIPELINE_TEST_KEY", key.c_str(), 1);
  EXPECT_TRUE(write_file(workspace / "leak.txt", "api_key: " + key + "\n"));
  secrets = [key] { return KnownSecrets{.values = {{"llm.api_key", key}}, .credentials = {}}; };
  FakeModelReply first = FakeModelReply::text({"Looking."});
  first.tool_calls = {FakeToolCall{"call_env", "shell_exec", R"({"command":"echo env=$PIPELINE_TEST_KEY"})"},
                      FakeToolCall{"call_rd", "read_file", R"({"path":"leak.txt"})"}};
  service.enqueue(first);
  service.enqueue(FakeModelReply::text({"done"}));

  converse("show me the key", 2);
  ::unsetenv("PIPELINE_TEST_KEY");

  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].find(key), std::string::npos) << bodies[1];
  const auto results = tool_results(bodies[1]);
  EXPECT_NE(results.at("call_env").find("env=[secret:llm.api_key]"), std::string::npos) << results.at("call_env");
  EXPECT_NE(results.at("call_rd").find("api_key: [secret:llm.api_key]"), std::string::npos) << results.at("call_rd");
}

// A key the owner writes by hand into one of the program's settings files while it runs is known
// before the next tool result reaches the model: the model's request holds it by its name only.
TEST_F(ToolPipelineTest, AKeyWrittenByHandIntoASettingsFileReachesTheModelMasked) {
  const std::filesystem::path data = settings.data_dir;
  std::filesystem::create_directories(data);
  EXPECT_TRUE(write_file(data / "config.yaml", "llm:\n  model: m\n"));
  config::ConfigStore file_settings([](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(file_settings.read_file(data / "config.yaml", config::ConfigFormat::kYaml));
  secrets = app::configured_secret_values({.settings = file_settings, .data_dir = data});
  ASSERT_TRUE(secrets().values.empty());

  // Written after the program read every file.
  const std::string keys[] = {"sk-hand-config-0123456789", "sk-hand-router-0123456789", "gsk_hand_free_0123456789",
                              "hand-hub-pass-0123456789"};
  ASSERT_TRUE(write_file(data / "config.yaml", "llm:\n  model: m\n  api_key: " + keys[0] + "\n"));
  ASSERT_TRUE(write_file(data / "llm_router.json", R"({"providers":[{"id":"hand","api_key":")" + keys[1] + R"("}]})"));
  ASSERT_TRUE(write_file(data / "free_llm_keys.json", R"({"groq":")" + keys[2] + R"("})"));
  ASSERT_TRUE(write_file(data / "skill_hubs.json",
                         R"({"hubs":[{"id":"h","url":"https://gh:)" + keys[3] + R"(@git.example/a/b"}]})"));
  FakeModelReply first = FakeModelReply::text({"Looking."});
  first.tool_calls = {FakeToolCall{"call_cat", "shell_exec",
                                   R"({"command":"cd )" + data.string() +
                                       R"( && cat config.yaml llm_router.json free_llm_keys.json skill_hubs.json"})"}};
  service.enqueue(first);
  service.enqueue(FakeModelReply::text({"done"}));

  converse("show me the settings", 2);

  const auto bodies = service.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const std::string& key : keys) EXPECT_EQ(bodies[1].find(key), std::string::npos) << key << " in " << bodies[1];
  const std::string shown = tool_results(bodies[1]).at("call_cat");
  EXPECT_NE(shown.find("api_key: [secret:llm.api_key]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[secret:groq]"), std::string::npos) << shown;
}

}  // namespace
}  // namespace zuvo::agent::testing
