#include "app/agent_builder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include "agent/question_copies.h"
#include "agent/startup_report.h"
#include "base/files.h"
#include "base/json.h"
#include "evolution/hardware_profile.h"
#include "config/config.h"
#include "config/config_store.h"
#include "core/identity/identity.h"
#include "core/tasks/task_tracker.h"
#include "memory/memory_manager.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/model_stand_ins.h"
#include "support/stand_in_question.h"
#include "support/test_env.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::app {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeServer;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

TEST(AgentBuilderRules, DefaultModelAndWorkingMemoryFollowTheTier) {
  struct Case {
    int tier;
    const char* model;
  };
  for (const Case& c : {Case{0, "gpt-4o-mini"}, Case{1, "gpt-4o-mini"}, Case{2, "gpt-4o"}, Case{3, "gpt-4o"},
                        Case{4, "gpt-4o"}, Case{5, "gpt-4o-mini"}, Case{-1, "gpt-4o-mini"}}) {
    EXPECT_EQ(default_model_for_tier(c.tier), c.model) << c.tier;
  }
  EXPECT_EQ(working_memory_size(0, 20), 20);
  EXPECT_EQ(working_memory_size(-5, 20), 20);
  EXPECT_EQ(working_memory_size(1, 20), 1);
  EXPECT_EQ(working_memory_size(75, 20), 75);
}

// Builds agents from a configuration file in a temporary data folder, with every outside address
// pointing at fakes on 127.0.0.1.
class AgentBuilderTest : public TempDirTest {
 protected:
  fs::path data() const { return dir_ / "data"; }

  // `memory_yaml`: more keys of the memory section, each line indented.
  Result<BuiltAgent> build(const std::string& extra_yaml, const std::string& memory_yaml = "") {
    const std::string yaml = "zuvo:\n  data_dir: " + data().string() + "\nmemory:\n  embedding_base_url: " +
                             local_.base_url() + "\n" + memory_yaml + extra_yaml;
    EXPECT_TRUE(write_file(dir_ / "config.yaml", yaml));
    config::ConfigStore store;
    config::LoadConfigOptions options;
    options.explicit_path = (dir_ / "config.yaml").string();
    options.out = &trace_;
    options.cwd = dir_.path();
    options.home = dir_ / "home";
    auto cfg = config::load_config(store, options);
    EXPECT_TRUE(cfg) << cfg.error().text();
    ProbeSettings probes = probes_;
    probes.connectivity_check_url = local_.url("/generate_204");
    probes.ollama_url = local_.base_url();
    probes.lmstudio_url = local_.base_url();
    out_.str("");
    return build_agent(*cfg, probes, system_, testing::test_env(real_clock(), log_.logger()), out_);
  }

  FakeServer local_;  // answers 404 to everything: no Ollama, no embedding service, no internet
  ProbeSettings probes_;  // the time limits of the build's probes (its addresses are set by build())
  FakeOpenAIServer model_;
  platform::LinuxSystemInfo system_;
  LogCapture log_;
  std::ostringstream trace_;
  std::ostringstream out_;
};

TEST_F(AgentBuilderTest, TheModelEntryPointFollowsTheLlmSection) {
  struct Case {
    std::string name;
    std::string llm_yaml;
    std::string provider_name;  // empty: no entry point
    bool router;
  };
  const std::string listed = "  providers:\n    - id: p1\n      name: First\n      api_type: openai\n      base_url: " +
                             model_.base_url() + "\n      api_key: k1\n      model: m1\n      enabled: true\n";
  const std::vector<Case> cases = {
      {"anthropic", "  provider: anthropic\n  api_key: k\n", "anthropic", false},
      {"anthropic in another letter case", "  provider: Anthropic\n  api_key: k\n", "anthropic", false},
      {"openai", "  provider: openai\n  api_key: k\n", "openai_compat", false},
      {"no key: the empty free pool stays in place", "  provider: anthropic\n", "", true},
      {"listed providers win over the key", "  provider: openai\n  api_key: k\n" + listed, "router", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build("llm:\n  base_url: " + model_.base_url() + "\n" + c.llm_yaml);
    ASSERT_TRUE(built) << built.error().text();
    const auto& llm = built->agent->components().llm;
    EXPECT_EQ(built->agent->components().router != nullptr, c.router);
    if (c.provider_name.empty()) {
      EXPECT_EQ(llm, nullptr);
      EXPECT_EQ(built->agent->model(), nullptr);
      EXPECT_EQ(out_.str(),
                "[llm] no API key found, trying free provider pool...\n"
                "[llm] ⚠️  NO LLM available — agent will not be able to chat\n"
                "[llm]    Add an API key via WebUI > LLM Router or config.yaml\n");
      EXPECT_TRUE(log_.has("no LLM providers configured and no free provider keys available"));
    } else {
      ASSERT_NE(llm, nullptr);
      EXPECT_EQ(llm->name(), c.provider_name);
      EXPECT_EQ(out_.str(), "");
    }
    if (c.provider_name == "router") {
      EXPECT_TRUE(log_.has({"llm router initialized", "providers=1"}));
      EXPECT_EQ(log_.count("llm router initialized"), 1);  // once, with the router's own counts
      EXPECT_TRUE(log_.has({"provider store synced from config.yaml", "config_providers=1"}));
      EXPECT_EQ(built->agent->components().router->active_model_info().model, "m1");
      EXPECT_NE(read_file(data() / "llm_router.json").value_or("").find("\"p1\""), std::string::npos);
    }
    built->agent.reset();
    log_.clear();
  }
}

TEST_F(AgentBuilderTest, WithoutKeysALocalOllamaJoinsThePoolAndTheAgentAdoptsTheRouter) {
  local_.on_json("GET", "/api/tags", R"({"models":[{"name":"qwen2.5:7b"},{"name":"llama3:8b"}]})");
  auto built = build("  provider: openai\n");
  ASSERT_TRUE(built) << built.error().text();
  // At construction nothing answered yet: the console is told so.
  EXPECT_NE(out_.str().find("[llm] ⚠️  NO LLM available"), std::string::npos) << out_.str();
  EXPECT_EQ(built->agent->components().llm, nullptr);
  ASSERT_NE(built->agent->components().router, nullptr);
  EXPECT_TRUE(log_.has({"ollama detected", "models=2"}));
  // The local server was added to the pool afterwards, and the first ask adopts the router.
  auto adopted = built->agent->model();
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(adopted->name(), "router");
}

TEST_F(AgentBuilderTest, TheSingleProviderAnswersThroughTheConfiguredServiceWithTheTierModel) {
  auto built = build("llm:\n  base_url: " + model_.base_url() + "\n  api_key: k\n");
  ASSERT_TRUE(built) << built.error().text();
  llm::CompletionRequest request;
  request.messages.push_back({.role = "user", .content = "hi"});
  auto reply = built->agent->components().llm->complete(Context::background(), request);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->content, "ok");
  const auto bodies = model_.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(default_model_for_tier(built->agent->settings().tier)), std::string::npos) << bodies[0];
}

// `llm.provider: Anthropic` is the Anthropic wire for the start's questions too, as it is for the
// checks: a console question is asked there, streamed, and answered.
TEST_F(AgentBuilderTest, AQuestionToAnAnthropicProviderInAnyLetterCaseTakesItsWire) {
  zuvo::testing::ModelStandIn service(zuvo::testing::StandInKind::kStreamOnly);
  auto built = build("llm:\n  provider: Anthropic\n  base_url: " + service.base_url() + "\n  api_key: k\n");
  ASSERT_TRUE(built) << built.error().text();
  auto client = std::dynamic_pointer_cast<llm::StreamingProvider>(built->agent->components().llm);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(zuvo::testing::question_answered(*client));
  const auto asked = service.server().requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/v1/messages");
}

// The single provider on the Anthropic wire keeps that wire's own budget (8,192 tokens) while the
// settings name none, and takes the settings' own once they do.
TEST_F(AgentBuilderTest, TheAnthropicSingleProviderTakesItsWiresBudgetUnlessTheSettingsNameOne) {
  const struct {
    const char* name;
    std::string extra;
    int64_t budget;
  } cases[] = {
      {"settings name none", "", 8192},
      {"settings name one", "  max_tokens: 1000\n", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zuvo::testing::FakeAnthropicServer service;
    auto built = build("llm:\n  provider: anthropic\n  base_url: " + service.base_url() + "\n  api_key: k\n" + c.extra);
    ASSERT_TRUE(built) << built.error().text();
    llm::CompletionRequest request;
    request.messages.push_back({.role = "user", .content = "hi"});
    ASSERT_TRUE(built->agent->components().llm->complete(Context::background(), request));
    const auto bodies = service.request_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(json_parse(bodies[0])->value("max_tokens", int64_t{0}), c.budget) << bodies[0];
    built->agent.reset();
  }
}

TEST_F(AgentBuilderTest, FirstBuildReportsFirstBootAndStoresTheBootFactsForTheNext) {
  auto first = build("");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->agent->settings().startup_report, agent::kFirstBootReport);
  EXPECT_TRUE(log_.has({"memory initialized", "vector_enabled=false"}));
  EXPECT_TRUE(log_.has({"identity loaded", "name=Zuvo"}));
  EXPECT_TRUE(log_.has("hardware probed"));
  EXPECT_TRUE(log_.has("skills loaded"));
  const auto memory_ptr = first->agent->components().memory;
  auto& memory = *memory_ptr;
  const Context bg = Context::background();
  EXPECT_NE(memory.get_kv(bg, "last_hw_profile").value_or("").find("\"CPU\""), std::string::npos);
  EXPECT_FALSE(memory.get_kv(bg, "last_boot_time").value_or("").empty());
  EXPECT_EQ(memory.get_kv(bg, "last_tier").value_or(""), std::to_string(first->agent->settings().tier));
  const std::string score = memory.get_kv(bg, "last_score").value_or("");
  ASSERT_GE(score.size(), 3u);
  EXPECT_EQ(score[score.size() - 2], '.') << score;
  // The agent keeps the probed profile (software part included) and the configuration it was built with.
  const auto profile = first->agent->hw_profile();
  ASSERT_NE(profile, nullptr);
  EXPECT_NE(profile->software, nullptr);
  EXPECT_EQ(json_dump(Json(*profile)), memory.get_kv(bg, "last_hw_profile").value_or(""));
  EXPECT_EQ(first->agent->settings().hardware, agent::hardware_facts_of(*profile));
  ASSERT_NE(first->agent->config(), nullptr);
  EXPECT_EQ(fs::path(first->agent->config()->zuvo.data_dir), first->agent->settings().data_dir);
  const std::string zuvo_id = first->identity->zuvo_id();
  first->agent.reset();
  (void)memory.close();

  auto second = build("");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->agent->settings().startup_report, agent::kFirstBootReport);
  EXPECT_NE(second->agent->settings().startup_report.find("since last boot ("), std::string::npos)
      << second->agent->settings().startup_report;
  EXPECT_EQ(second->identity->zuvo_id(), zuvo_id) << "the identity survives the restart";
  // The probes stayed on loopback.
  for (const auto& r : local_.requests()) EXPECT_EQ(r.header("Host").rfind("127.0.0.1", 0), 0u);
}

TEST_F(AgentBuilderTest, TheTestEmbeddingMayTakeItsThirtySeconds) {
  // The test embedding has a limit of its own, thirty seconds, not the probes' two: it may have to
  // load the model first. Scaled down here: probes may take a second (room for the model list's
  // answer on a loaded machine), the answer takes two.
  EXPECT_EQ(ProbeSettings{}.embedding_test_timeout, std::chrono::seconds(30));
  probes_.local_server_timeout = std::chrono::seconds(1);
  local_.on_json("GET", "/api/tags", R"({"models":[{"name":"nomic-embed-text:latest"}]})");
  local_.on_slow("POST", "/api/embed", std::chrono::seconds(2), [](net::Request&) {
    return net::Response::json_text(R"({"embeddings":[[0.1,0.2,0.3]]})");
  });
  auto built = build("");
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_FALSE(log_.has("ollama embedding model test failed"));
  EXPECT_TRUE(log_.has("ollama embedding verified"));
  (void)built->memory_manager->close();
}

// A recorded message's embedding request is on the agent's list of copies: the walk of a delete of
// the message cuts the request under way, before any store is reached.
TEST_F(AgentBuilderTest, ADeletesWalkCutsTheEmbeddingRequestOfItsMessage) {
  // Shared with the fake's handler, which may outlive this body when a check fails.
  struct Embeds {
    std::mutex mu;
    std::condition_variable_any cv;
    int asked = 0;
    int cut = 0;
  };
  const auto embeds = std::make_shared<Embeds>();
  local_.on_json("GET", "/api/tags", R"({"models":[{"name":"nomic-embed-text:latest"}]})");
  // The build's test of the model is answered; a message's request is held until it is cut.
  local_.on_json("POST", "/api/embed", R"({"embeddings":[[0.1,0.2,0.3]]})");
  local_.on("POST", "/api/embeddings", [embeds](net::Request& req) {
    std::unique_lock lock(embeds->mu);
    ++embeds->asked;
    embeds->cv.notify_all();
    embeds->cv.wait(lock, req.ctx.stop_token(), [] { return false; });
    ++embeds->cut;
    embeds->cv.notify_all();
    return net::Response::error(503, "gone");
  });
  auto built = build("");
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_TRUE(log_.has("vector search enabled")) << "the test needs vector memory";
  ASSERT_TRUE(built->memory_manager->record_message(
      Context::background(), {.role = "user", .content = "a deleted plan", .source = "webui", .chat_id = "c-1", .id = "q-1"}));
  {
    std::unique_lock lock(embeds->mu);
    ASSERT_TRUE(embeds->cv.wait_for(lock, zuvo::testing::kWait, [&] { return embeds->asked == 1; }));
  }
  ASSERT_FALSE(built->memory_manager->get_context_for_chat("c-1").empty());
  EXPECT_EQ(built->agent->question_copies().remove({.ids = {"q-1"}, .chat_id = ""}), 1u);
  EXPECT_TRUE(built->memory_manager->get_context_for_chat("c-1").empty()) << "working memory let go of it";
  {
    std::unique_lock lock(embeds->mu);
    EXPECT_TRUE(embeds->cv.wait_for(lock, zuvo::testing::kWait, [&] { return embeds->cut == 1; })) << "the request was not cut";
  }
  (void)built->memory_manager->close();
}

// What goes only once the stored messages went is on the list too: the second walk of a delete
// takes the task records tied to the message (and of a cleared chat), and names the memory's
// copies when it could not remove them.
TEST_F(AgentBuilderTest, ADeletesSecondWalkReachesTheTaskRecordsAndTheMemorysCopies) {
  auto built = build("");
  ASSERT_TRUE(built) << built.error().text();
  core::TaskTracker& tasks = *built->agent->components().tasks;
  const std::string asked = tasks.create_task("webui", "c-1", "a deleted plan", 5);
  tasks.link_message(asked, "q-1");
  const std::string cleared = tasks.create_task("webui", "c-2", "a cleared plan", 5);
  const std::string kept = tasks.create_task("webui", "c-3", "a kept plan", 5);
  agent::QuestionCopies& copies = built->agent->question_copies();

  agent::QuestionCopies::Settled settled = copies.settled(Context::background(), {.ids = {"q-1"}, .chat_id = ""});
  EXPECT_TRUE(settled.not_removed.empty());
  EXPECT_FALSE(tasks.get_task(asked));
  settled = copies.settled(Context::background(), {.ids = {}, .chat_id = "c-2"});
  EXPECT_FALSE(tasks.get_task(cleared));
  EXPECT_TRUE(tasks.get_task(kept));

  ASSERT_TRUE(built->memory_manager->close());  // the store refuses every change from now on
  settled = copies.settled(Context::background(), {.ids = {"q-2"}, .chat_id = ""});
  EXPECT_EQ(settled.not_removed, std::vector<std::string>{"episodes and knowledge triples"});
}

TEST_F(AgentBuilderTest, OnlyIdentityAndMemoryFailuresEndTheBuildAndNameTheirStep) {
  fs::create_directories(data());
  ASSERT_TRUE(write_file(data() / "identity.yaml", "zuvo_id: [unclosed"));
  auto no_identity = build("");
  ASSERT_FALSE(no_identity);
  EXPECT_TRUE(no_identity.error().text().starts_with("load identity: ")) << no_identity.error().text();
  EXPECT_EQ(read_file(data() / "identity.yaml").value_or(""), "zuvo_id: [unclosed") << "the file is left alone";
  fs::remove(data() / "identity.yaml");

  ASSERT_TRUE(write_file(dir_ / "blocker", "x"));
  auto no_memory = build("", "  db_path: " + (dir_ / "blocker" / "memory.db").string() + "\n");
  ASSERT_FALSE(no_memory);
  EXPECT_TRUE(no_memory.error().text().starts_with("init memory: ")) << no_memory.error().text();

  // A store that cannot load is no reason to stop: a corrupt task list is set aside.
  ASSERT_TRUE(write_file(data() / "tasks.json", "{not json"));
  ASSERT_TRUE(write_file(data() / "growth.json", "[broken"));
  auto built = build("");
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_NE(built->agent->components().tasks, nullptr);
}

}  // namespace
}  // namespace zuvo::app
