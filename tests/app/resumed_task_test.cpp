// What the agent stores of its own that carries an owner's question on (the idle loop's resume of a
// failed task, the patrol's reminder of an unanswered message), in the program as `start` builds it
// (in-process, so that a test runs the loop's pass or the patrol's check when it wants instead of
// waiting for its timer): the console on a port of its own, a fake model service on 127.0.0.1, the
// memory in SQLite or PostgreSQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/jobs/alive_loop.h"
#include "agent/jobs/task_callbacks.h"
#include "app/application.h"
#include "base/files.h"
#include "base/json.h"
#include "memory/store/postgres_fixture.h"
#include "support/fake_openai_server.h"
#include "support/fake_server.h"
#include "support/loopback_client.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::app {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeModelReply;
using zuvo::testing::FakeOpenAIServer;
using zuvo::testing::FakeServer;
using zuvo::testing::LoopbackWebSocket;
using zuvo::testing::TempDirTest;

constexpr std::string_view kAcknowledged = "Received, processing...";
constexpr std::string_view kResumeHead = "继续完成之前未完成的任务。";
// Room for a loaded machine: a question of fifty tool rounds, a start, a stop.
constexpr auto kBound = std::chrono::seconds(90);

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A port that was free a moment ago.
int free_port() { return zuvo::testing::LoopbackListener().port(); }

// One run of the program: built, run on a thread of its own, ended and torn down when it goes.
class ProgramRun {
 public:
  ProgramRun(const StartOptions& options, std::ostream& out) {
    auto app = Application::create(options, out);
    EXPECT_TRUE(app) << (app ? "" : app.error().text());
    if (!app) return;
    app_ = std::move(*app);
    runner_ = std::thread([this] { (void)app_->run(root_); });
  }
  ~ProgramRun() {
    root_.cancel();
    if (runner_.joinable()) runner_.join();
    app_.reset();
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  bool ok() const { return app_ != nullptr; }
  agent::Agent& agent() { return app_->agent(); }
  // One pass of the idle loop, as its timer starts it.
  void alive_pass() {
    agent::AliveLoop loop(app_->agent(), nullptr);
    loop.run_pass(root_);
  }

 private:
  const Context root_ = Context::background().with_cancel();
  std::unique_ptr<Application> app_;
  std::thread runner_;
};

struct ResumeCase {
  bool postgres;
  bool restart;  // the delete comes after a restart of the program
};

class ResumedTask : public TempDirTest, public ::testing::WithParamInterface<ResumeCase> {
 protected:
  StartOptions options() {
    std::string yaml = "zuvo:\n  data_dir: " + (dir_ / "data").string() + "\nllm:\n  provider: openai\n  base_url: " +
                       model_.base_url() + "\n  api_key: k\n  model: m1\nmemory:\n  embedding_base_url: " +
                       local_.base_url() + "\n";
    if (GetParam().postgres) yaml += "  store_type: postgres\n  postgres_url: '" + db_->url() + "'\n";
    yaml += "probe:\n  connectivity_url: " + local_.url("/generate_204") + "\n  ollama_url: " + local_.base_url() +
            "\n  lmstudio_url: " + local_.base_url() + "\ngateway:\n  webui:\n    port: " + std::to_string(port_) + "\n";
    EXPECT_TRUE(write_file(dir_ / "config.yaml", yaml));
    StartOptions o;
    o.config_path = (dir_ / "config.yaml").string();
    o.version = "0.3.0";
    o.home = dir_ / "home";
    o.markers = {dir_ / "bin" / "zuvolant", dir_ / "home"};
    return o;
  }

  // Asks `text` on the console's live channel and waits for the end of its answer; gives the id the
  // question is stored under.
  std::string ask(const std::string& text) {
    std::optional<LoopbackWebSocket> page;
    EXPECT_TRUE(zuvo::testing::eventually(
        [&] {
          auto ws = LoopbackWebSocket::connect(port_, "/ws");
          if (ws) page.emplace(std::move(*ws));
          return page.has_value();
        },
        kBound));
    if (!page) return {};
    EXPECT_TRUE(page->send_text(json_dump(Json{{"type", "chat"}, {"text", text}})));
    std::string id;
    for (auto frame = page->read_text(); frame; frame = page->read_text()) {
      auto j = json_parse(*frame);
      if (!j) continue;
      const std::string type = j->value("type", "");
      if (id.empty() && type == "thinking" && j->value("text", "") == kAcknowledged) id = j->value("message_id", "");
      if (!id.empty() && j->value("message_id", "") == id && (type == "chat_stream_end" || type == "chat_response")) {
        return id;
      }
    }
    ADD_FAILURE() << "no answer to " << text;
    return id;
  }
  // Asks the next question; its requests to the model, and the default chat's history, hold none of
  // `deleted`.
  void expect_next_question_holds_none_of(std::initializer_list<std::string_view> deleted) {
    const std::size_t asked_before = model_.request_bodies().size();
    ASSERT_FALSE(ask("and how is the weather").empty());
    const std::vector<std::string> bodies = model_.request_bodies();
    ASSERT_GT(bodies.size(), asked_before);
    const auto holds = [&](const std::string& text) {
      return std::ranges::any_of(deleted, [&](std::string_view words) { return has(text, words); });
    };
    for (std::size_t i = asked_before; i < bodies.size(); ++i) EXPECT_FALSE(holds(bodies[i])) << bodies[i].substr(0, 3000);
    const std::string h = history();
    EXPECT_FALSE(holds(h)) << h;
  }
  // The owner's default chat as the console's history gives it, joined.
  std::string history() {
    auto r = zuvo::testing::http_request(port_, "GET", "/api/chat/history?chat_id=c-zuvo-default");
    return r ? r->body : std::string();
  }

  std::optional<memory::testing::PostgresDatabase> db_;
  FakeServer local_;  // 404 to everything: no internet check answer, no Ollama, no embeddings
  FakeOpenAIServer model_;
  const int port_ = free_port();
  std::ostringstream out_;
};

// The idle loop resumes a failed task: it stores its prompt, which repeats the owner's question word
// for word, and the answer to it as messages of the chat. The owner's delete of the question takes
// both with it, in the same run or after a restart: the next question's request to the model
// carries nothing of the deleted text, and the history shows none of it.
TEST_P(ResumedTask, GoesWithTheDeleteOfItsQuestion) {
  if (GetParam().postgres) {
    db_.emplace();
    ASSERT_FALSE(db_->url().empty()) << "no PostgreSQL server";
  }
  const std::string goal = "tally the quarterly lighthouse ledgers";
  // Every round asks for a tool: the rounds run out and the task fails with a checkpoint.
  FakeModelReply call;
  call.tool_calls = {{"call_1", "read_file", json_dump(Json{{"path", "/nonexistent/ledger"}})}};
  model_.set_default(call);
  std::string question_id;
  {
    ProgramRun run(options(), out_);
    ASSERT_TRUE(run.ok());
    question_id = ask(goal);
    ASSERT_FALSE(question_id.empty());
    model_.set_default(FakeModelReply::text({"resumed the ledgers"}));
    run.alive_pass();
    const std::string h = history();
    ASSERT_TRUE(has(h, kResumeHead) && has(h, "resumed the ledgers")) << "the resume is stored: " << h;
    if (!GetParam().restart) {
      auto deleted = zuvo::testing::http_request(port_, "DELETE", "/api/messages?id=" + question_id, "",
                                                 {{"Content-Type", "application/json"}});
      ASSERT_TRUE(deleted);
      EXPECT_EQ(deleted->status, 200) << deleted->body;
    }
  }
  ProgramRun run(options(), out_);
  ASSERT_TRUE(run.ok());
  if (GetParam().restart) {
    ASSERT_TRUE(zuvo::testing::eventually([&] { return !history().empty(); }, kBound));
    auto deleted = zuvo::testing::http_request(port_, "DELETE", "/api/messages?id=" + question_id, "",
                                               {{"Content-Type", "application/json"}});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
  }
  model_.set_default(FakeModelReply::text({"fine"}));
  expect_next_question_holds_none_of({"lighthouse", kResumeHead, "resumed the ledgers"});
}

INSTANTIATE_TEST_SUITE_P(Stores, ResumedTask,
                         ::testing::Values(ResumeCase{false, false}, ResumeCase{false, true}, ResumeCase{true, false},
                                           ResumeCase{true, true}),
                         [](const auto& info) {
                           return fmt::format("{}{}", info.param.postgres ? "Postgres" : "SQLite",
                                              info.param.restart ? "AfterARestart" : "");
                         });

// The patrol's reminder of a message nobody answered quotes it ("> …") and is stored in its chat.
// The owner's delete of the message takes the reminder with it: the chat's next request to the
// model carries neither, nor does the history.
using QuotingNotice = ResumedTask;
TEST_P(QuotingNotice, GoesWithTheDeleteOfTheQuestionItQuotes) {
  if (GetParam().postgres) {
    db_.emplace();
    ASSERT_FALSE(db_->url().empty()) << "no PostgreSQL server";
  }
  model_.set_default(FakeModelReply::text({"fine"}));
  ProgramRun run(options(), out_);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(zuvo::testing::eventually([&] { return !history().empty(); }, kBound));
  // Sent five minutes ago, never answered.
  const std::string question = "where did I leave the lighthouse key";
  ASSERT_TRUE(run.agent().components().memory->record_message(
      Context::background(), {.role = "user",
                              .content = question,
                              .source = "webui",
                              .chat_id = "c-zuvo-default",
                              .id = "q-unanswered",
                              .created_at = zuvo::real_clock().now() - std::chrono::minutes(5)}));
  // The patrol's check (its own timer may have run it already: the reminder is made once).
  (void)agent::on_check_unanswered(run.agent(), Context::background());
  ASSERT_TRUE(has(history(), "消息未收到回复") && has(history(), "lighthouse")) << "the reminder is stored: " << history();

  auto deleted = zuvo::testing::http_request(port_, "DELETE", "/api/messages?id=q-unanswered", "",
                                             {{"Content-Type", "application/json"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  expect_next_question_holds_none_of({"lighthouse", "消息未收到回复"});
}

INSTANTIATE_TEST_SUITE_P(Stores, QuotingNotice, ::testing::Values(ResumeCase{false, false}, ResumeCase{true, false}),
                         [](const auto& info) { return std::string(info.param.postgres ? "Postgres" : "SQLite"); });

}  // namespace
}  // namespace zuvo::app
