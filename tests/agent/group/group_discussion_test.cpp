/*
 * Drives whole group discussions against a scripted model and checks what they return, announce,
 * store and send. GroupDiscussionTest wires fakes into deps_; a test hands a StepProvider to
 * use(), then run() sends the owner's text through handle_group_message. The script tells the
 * steps apart by their system prompt (goal, research plan, member's turn, verdict) and answers or
 * fails each one. Afterwards the recorded requests, events_, memory_ and tasks_ show what the
 * steps were given and left behind. The tests near the end call the research and text helpers
 * directly.
 */
#include "agent/group/group_discussion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <tuple>

#include <gtest/gtest.h>

#include "agent/group/group_report.h"
#include "agent/group/group_research.h"
#include "agent/agent_fixture.h"
#include "base/json.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"
#include "support/secret_pieces.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeMemory;
using zuvo::testing::LogCapture;

// A model whose answers depend on the request: the step is told by its system prompt.
class StepProvider final : public llm::Provider {
 public:
  using Answer = std::function<Result<llm::CompletionResponse>(const Context&, const llm::CompletionRequest&)>;
  explicit StepProvider(Answer answer) : answer_(std::move(answer)) {}

  // The request is recorded before anything else, so requests() also counts a call that arrives
  // with an ended context. Such a call gets the context's error and never reaches the script.
  Result<llm::CompletionResponse> complete(const Context& ctx, const llm::CompletionRequest& req) override {
    {
      // The lock covers the push alone. A script may block for long or call requests() itself, as
      // the delete tests do, and would deadlock if this mutex were still held.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    ++in_flight;
    auto r = ctx.done() ? Result<llm::CompletionResponse>(fail(*ctx.err())) : answer_(ctx, req);
    --in_flight;
    return r;
  }
  Status health_check(const Context&) override { return ok(); }
  std::vector<std::string> models() override { return {}; }
  std::string name() override { return "steps"; }

  // Gives a copy taken under the lock, so a test can walk it while another thread is still calling
  // complete().
  std::vector<llm::CompletionRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Calls now inside complete(), past the recording. Zero after a discussion returned means that
  // no model call outlived it.
  std::atomic<int> in_flight{0};

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<llm::CompletionRequest> requests_;
};

llm::CompletionResponse text(std::string s) { return llm::CompletionResponse{.content = std::move(s)}; }

// The steps are known by the wording of their prompts, so a reworded prompt needs its marker
// changed here too. A member's turn is searched for its marker anywhere, because the persona
// prompt stands in front of the identity section; the other three must begin with their phrase.
bool is_member_turn(const llm::CompletionRequest& r) { return r.system_prompt.find("身份锚定") != std::string::npos; }
bool is_goal(const llm::CompletionRequest& r) { return r.system_prompt.starts_with("Extract the user's core goal"); }
bool is_plan(const llm::CompletionRequest& r) { return r.system_prompt.starts_with("You are a research planner"); }
bool is_verdict(const llm::CompletionRequest& r) { return r.system_prompt.starts_with("You are a strict quality"); }

// Whether the request's system prompt or one of its messages holds `what`.
bool sends_text(const llm::CompletionRequest& r, std::string_view what) {
  if (r.system_prompt.find(what) != std::string::npos) return true;
  return std::ranges::any_of(r.messages, [&](const llm::ChatMessage& m) { return m.content.find(what) != std::string::npos; });
}
// The member whose turn a request is.
std::string member_of(const llm::CompletionRequest& r) {
  // The request must be a member's turn, so scripts sort out the other steps before they ask for
  // the name. The marker is 10 bytes long: with "**你是: Ana**" at position 0 the name starts at 10,
  // the closing stars are found at 13, and the 3 bytes between them are "Ana".
  constexpr std::string_view kMarker = "**你是: ";
  const std::size_t at = r.system_prompt.find(kMarker) + kMarker.size();
  return r.system_prompt.substr(at, r.system_prompt.find("**", at) - at);
}

// A search router that answers fixed JSON texts and records its calls.
class FakeSearch final : public ChannelLister, public ChannelSearcher, public JsonSearcher {
 public:
  std::vector<std::string> available_channels() override { return {"arxiv", "github", "web"}; }
  // Answers with the same text whatever the channel; the recorded call tells which one was asked.
  std::string search_channel_json(const Context&, const std::string& channel, const std::string& query,
                                  int max) override {
    // Kept as channel, query and limit in one string, for example "github:quant backtest:8", so a
    // test compares the calls and their order in one step.
    calls.push_back(fmt::format("{}:{}:{}", channel, query, max));
    return github;
  }
  std::string search_json(const Context& ctx, const std::string& query, int max) override {
    calls.push_back(fmt::format("web:{}:{}", query, max));
    // Holds the time the latest web search had left when it began, or 0 if its context had no
    // deadline.
    web_deadline_left = ctx.remaining().value_or(0ns);
    return web;
  }
  // Both defaults, null and the empty list, parse to no hits, so a test that sets neither gets a
  // discussion without research results.
  std::string github = "null";
  std::string web = "[]";
  std::vector<std::string> calls;
  std::chrono::nanoseconds web_deadline_left{0};
};

core::Contact contact(std::string id, std::string name, std::string avatar, bool is_default = false) {
  core::Contact c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.avatar = std::move(avatar);
  c.is_default = is_default;
  return c;
}

// One call of the discussion's event callback. The content is JSON for group_response and
// group_report, and plain text for group_thinking and group_status.
struct Event {
  std::string type;
  std::string content;
};

// Holds what a discussion needs and what it leaves behind. The memory, search and task objects
// stay the same through a test, so a test that runs more than one discussion has to allow for what
// the earlier ones left.
class GroupDiscussionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks_ = std::make_shared<core::TaskTracker>(100, zuvo::testing::test_env(clock_, log_.logger()));
    deps_.memory = memory_;
    deps_.tasks = tasks_;
    // One object serves as channel lister, channel searcher and web searcher, so its calls list
    // shows the searches of both kinds in the order they were made.
    deps_.search = SearchServices{search_, search_, search_};
    deps_.persona_prompt = [] { return std::string("PERSONA"); };
  }
  // Comes before run(): until then deps_.model is empty, which is the state the test without a
  // model relies on. The lambda owns its own pointer to the provider, so a second use() replaces
  // the script without ending the life of the first one under a copy of the old function.
  void use(std::shared_ptr<StepProvider> p) {
    provider_ = p;
    deps_.model = [p] { return std::static_pointer_cast<llm::Provider>(p); };
  }
  // Sends the text as a message of chat g-grp-1 and collects the events. The message has no
  // record_id; a test about deleting the question builds its own message and calls the discussion
  // itself.
  Result<std::vector<GroupResponse>> run(const Context& ctx, std::string owner_text) {
    Message m;
    m.source = "webui";
    m.chat_id = "g-grp-1";
    m.text = std::move(owner_text);
    return handle_group_message(ctx, deps_, m, members_, [this](const std::string& type, const std::string& content) {
      std::lock_guard lock(mu_);
      events_.push_back({type, content});
    });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  RealClock clock_;
  LogCapture log_;
  std::shared_ptr<FakeMemory> memory_ = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
  std::shared_ptr<core::TaskTracker> tasks_;
  std::shared_ptr<StepProvider> provider_;
  // Declared after clock_ and log_, since it is initialised from them and members are initialised
  // in the order of their declaration.
  GroupDeps deps_{.clock = clock_, .log = log_.logger()};
  std::vector<core::Contact> members_ = {contact("zuvo-default", "Zuvo", "🐱", true), contact("c1", "Ana", "📈"),
                                         contact("c2", "Bo", "🧪")};
  // Guards events_ alone; the provider has a lock of its own.
  std::mutex mu_;
  std::vector<Event> events_;
};

// The good path from end to end. The scripted answers are untidy on purpose: quotes around the
// goal, prose around the plan, a score out of range.
TEST_F(GroupDiscussionTest, ThreeMembersAnswerInTurnWithReportAndVerdict) {
  // Two hits come back for the query "rust json". The second shares no word with it and is there
  // to be filtered out.
  search_->web = R"([{"title":"Rust JSON speed","url":"https://w/1","snippet":"serde is fast","source":"web"},)"
                 R"({"title":"Cooking","url":"https://w/2","snippet":"pasta","source":"web"}])";
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    // The goal arrives in curly quotes; the members' prompts are later expected to hold it without
    // them.
    if (is_goal(r)) return text("“对比JSON库，给出推荐名单”");
    // The plan stands behind a word of prose and in a fence without a language tag, and its JSON
    // still has to be found.
    if (is_plan(r)) return text("Sure: ```{\"searches\":[{\"source\":\"web\",\"query\":\"rust json\",\"reason\":\"数据\"}]}```");
    if (is_verdict(r)) return text("```json\n{\"score\": 7, \"met\": false, \"reason\": \"给出了名单\"}\n```");
    const std::string who = member_of(r);
    // Each answer feeds the next prompts: Zuvo calls on Ana by name, Ana calls on the whole group,
    // and so both kinds of mention are seen at work in a later turn.
    if (who == "Zuvo") return text("Use serde. It is fast! @Ana please check.");
    if (who == "Ana") return text("同意。@全体成员 看数据");
    return text("Agreed with @Zuvo and @Ana");
  }));

  auto responses = run(Context::background(), "rust json 库哪个好？");
  ASSERT_TRUE(responses.has_value());
  // Asserted because the checks below index the list.
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_EQ((*responses)[0].mentions, std::vector<std::string>{"Ana"});
  EXPECT_EQ((*responses)[2].mentions, (std::vector<std::string>{"Zuvo", "Ana"}));

  // The frames in order: research, then each member's notice and answer, then report and status.
  std::vector<std::string> order;
  // Only the notices keep their content in this list. The other frames are reduced to their type
  // here and have their content checked below by position.
  for (const Event& e : events()) order.push_back(e.type + "|" + (e.type == "group_thinking" ? e.content : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"group_thinking|🧠 正在分析需要搜索哪些数据源...",
                                              "group_thinking|🌐 搜索: 数据", "group_thinking|Zuvo",
                                              "group_response|", "group_thinking|Ana", "group_response|",
                                              "group_thinking|Bo", "group_response|", "group_report|",
                                              "group_status|"}));
  const std::vector<Event> ev = events();
  // Positions in the list above: 3 is Zuvo's answer, 8 the report, and the last one the status.
  auto first = json_parse(ev[3].content);
  ASSERT_TRUE(first.has_value());
  // The raw text is compared, which also fixes the order of the first keys; a lookup in the parsed
  // value would not show it.
  EXPECT_EQ(ev[3].content.substr(0, 40), R"({"contact_id":"zuvo-default","name":"Zuv)");
  EXPECT_EQ((*first)["mentions"], Json::array({"Ana"}));
  EXPECT_EQ(ev.back().content, "✅ 目标达成 (5/5): 给出了名单");  // 7 clamped to 5; met from the score
  auto report = json_parse(ev[8].content);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["topic"], "rust json 库哪个好？");
  EXPECT_EQ((*report)["participants"], Json::array({"Zuvo 🐱", "Ana 📈", "Bo 🧪"}));
  // A key point is the member's name and the first sentence of the answer, so "It is fast!" is
  // left out.
  EXPECT_EQ((*report)["key_points"][0], "Zuvo: Use serde.");
  EXPECT_EQ((*report)["key_points"][1], "Ana: 同意。");
  EXPECT_EQ((*report)["research_used"], true);

  // The research reached the owner's turn, only the relevant hit kept; later members saw earlier answers.
  const auto requests = provider_->requests();
  // The requests of the goal, plan and verdict steps are dropped, which leaves the turns in
  // speaking order: 0 is Zuvo, 1 is Ana, 2 is Bo.
  std::vector<llm::CompletionRequest> turns;
  for (const auto& r : requests) {
    if (is_member_turn(r)) turns.push_back(r);
  }
  ASSERT_EQ(turns.size(), 3u);
  // The last message of the first turn is the owner's, with the research results added to it.
  const std::string& owner_turn = turns[0].messages.back().content;
  EXPECT_NE(owner_turn.find("### 🌐 搜索引擎\n  1. **Rust JSON speed** (web)\n     serde is fast\n     来源: https://w/1"),
            std::string::npos);
  EXPECT_EQ(owner_turn.find("Cooking"), std::string::npos);
  EXPECT_EQ(search_->calls, std::vector<std::string>{"web:rust json:10"});
  // The run's context has no deadline of its own, so a limit seen by the search was set by the
  // research step.
  EXPECT_LE(search_->web_deadline_left, 12s);
  EXPECT_NE(turns[0].system_prompt.find("**用户要求的交付物:** 对比JSON库，给出推荐名单"), std::string::npos);
  // Zuvo and Ana are given different role texts, though neither contact has a description.
  EXPECT_NE(turns[0].system_prompt.find("技术归口"), std::string::npos);
  EXPECT_NE(turns[1].system_prompt.find("应用层专家"), std::string::npos);
  // A mention by name becomes a line for the member named, and a mention of the whole group
  // becomes a line for the member who speaks next.
  EXPECT_NE(turns[1].system_prompt.find("💬 Zuvo @了你，请回应他/她的观点。"), std::string::npos);
  EXPECT_NE(turns[2].system_prompt.find("💬 Ana @了全体成员，请回应。"), std::string::npos);
  EXPECT_NE(turns[2].system_prompt.find("\n**Zuvo**: Use serde."), std::string::npos);
  // Bo's conversation is the owner's message followed by the two answers given so far, each with
  // its speaker's name in brackets. The system prompt repeats those answers in short form, as the
  // check above shows.
  ASSERT_EQ(turns[2].messages.size(), 3u);
  EXPECT_EQ(turns[2].messages[1].content, "[Zuvo]: Use serde. It is fast! @Ana please check.");
  EXPECT_EQ(turns[0].max_tokens, 2000);
  EXPECT_TRUE(turns[0].system_prompt.starts_with("PERSONA"));

  // The combined record and the completed task.
  const auto recorded = memory_->recorded();
  // The whole discussion is stored as one message, a line for each member, rather than as one
  // message per answer.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].content,
            "[Zuvo]: Use serde. It is fast! @Ana please check.\n[Ana]: 同意。@全体成员 看数据\n[Bo]: Agreed with @Zuvo and @Ana");
  EXPECT_EQ(recorded[0].chat_id, "g-grp-1");
  const auto listed = tasks_->tasks();
  ASSERT_EQ(listed.size(), 1u);
  auto task = tasks_->get_task(listed[0].id);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->status, core::TaskStatus::kCompleted);
  EXPECT_EQ(task->user_message, "群聊讨论: rust json 库哪个好？");
  ASSERT_TRUE(task->report.has_value());
  // The score in the report is the clamped 5, not the 7 the model gave.
  EXPECT_EQ(task->report->self_score, 5);
  // Equal to the number of members' turns; the calls for the goal, the plan and the verdict are
  // not in it.
  EXPECT_EQ(task->report->llm_rounds, 3);
}

// A memory whose chat holds earlier messages, newest first as the store gives them.
class StoredChatMemory final : public FakeMemory {
 public:
  // Takes no notice of the chat id or the limit. The fixed ids matter: the tests delete "h-2" by
  // its id and expect the other two messages to stay.
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context&, const std::string&, int) override {
    std::vector<memory::StoredMessage> out;
    for (const auto& [id, role, content] : {std::tuple{"h-3", "assistant", "the answer stays"},
                                            std::tuple{"h-2", "user", "the deleted heron plan"},
                                            std::tuple{"h-1", "user", "an earlier question"}}) {
      memory::StoredMessage m;
      m.id = id;
      m.role = role;
      m.content = content;
      m.chat_id = "g-grp-1";
      out.push_back(std::move(m));
    }
    return out;
  }
};

// The chat's history and the persona prompt a discussion read are copies on the list a delete
// walks: a message of the group deleted during the discussion leaves the history before the next
// member's turn, and the persona prompt is built again once the delete settled. The copies leave
// the list with the discussion.
TEST_F(GroupDiscussionTest, AMessageDeletedDuringTheDiscussionIsInNoLaterMembersTurn) {
  // deps_ keeps the address of this list, so it has to live until the discussion has returned.
  QuestionCopies copies(log_.logger());
  deps_.copies = &copies;
  deps_.memory = std::make_shared<StoredChatMemory>();
  // Stands for the stored data the persona prompt is built from: until it is set, building the
  // prompt gives a text that still quotes the deleted message.
  std::atomic<bool> settled{false};
  deps_.persona_prompt = [&] { return std::string(settled ? "PERSONA" : "PERSONA with the deleted heron plan"); };
  // The delete is spread over two turns so that its stages can be told apart. Zuvo's turn removes
  // the message, Ana's turn settles the delete. Zuvo's request therefore holds the old history and
  // the old persona, Ana's the new history with the old persona, and Bo's neither of the deleted
  // texts.
  use(std::make_shared<StepProvider>([&](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r)) return text("a goal");
    if (is_plan(r)) return text("{\"searches\":[]}");
    if (is_verdict(r)) return text("{\"score\": 4, \"met\": true, \"reason\": \"ok\"}");
    const std::string who = member_of(r);
    if (who == "Zuvo") {
      (void)copies.remove({.ids = {"h-2"}, .chat_id = ""});
    } else if (who == "Ana") {
      // Set before settled() is called, because the prompt may be built again from that call on
      // and must then read the new state.
      settled = true;
      (void)copies.settled(Context::background(), {.ids = {"h-2"}, .chat_id = ""});
    }
    return text(who + " answers");
  }));
  ASSERT_TRUE(run(Context::background(), "what now?"));
  std::vector<llm::CompletionRequest> turns;
  for (const auto& r : provider_->requests()) {
    if (is_member_turn(r)) turns.push_back(r);
  }
  ASSERT_EQ(turns.size(), 3u);
  const auto sends = [&](std::size_t turn, std::string_view what) { return sends_text(turns[turn], what); };
  // Zuvo's request was recorded before its script removed the message, so the text is still in it.
  // This also shows that the history reached the prompt at all, without which the later checks
  // would prove little.
  EXPECT_TRUE(sends(0, "the deleted heron plan"));
  ASSERT_GE(turns[1].messages.size(), 3u);
  // The store gives the newest message first, while the model gets the oldest first: h-1 comes
  // before h-3, with h-2 gone from between them.
  EXPECT_EQ(turns[1].messages[0].content, "an earlier question");
  EXPECT_EQ(turns[1].messages[1].content, "the answer stays") << "the deleted message left the history";
  EXPECT_TRUE(turns[1].system_prompt.find("PERSONA with the deleted heron plan") != std::string::npos)
      << "the prompt is built again only once the delete settled";
  // Looks through the system prompt and the messages together, since the text could have stayed in
  // either the persona or the history.
  EXPECT_FALSE(sends(2, "the deleted heron plan")) << turns[2].system_prompt;
  EXPECT_TRUE(sends(2, "an earlier question") && sends(2, "the answer stays"));
  EXPECT_EQ(copies.held(), 0u);
}

// A member's turn that fails while the owner deletes a message of the group is retried with the
// history and the persona prompt as they stand after the delete, not with the request built before.
TEST_F(GroupDiscussionTest, AMembersRetryAfterADeleteSendsNothingDeleted) {
  QuestionCopies copies(log_.logger());
  deps_.copies = &copies;
  deps_.memory = std::make_shared<StoredChatMemory>();
  std::atomic<bool> settled{false};
  deps_.persona_prompt = [&] { return std::string(settled ? "PERSONA" : "PERSONA with the deleted heron plan"); };
  // Tells Zuvo's first attempt from the retry.
  std::atomic<int> zuvo_turns{0};
  use(std::make_shared<StepProvider>([&](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r)) return text("a goal");
    if (is_plan(r)) return text("{\"searches\":[]}");
    if (is_verdict(r)) return text("{\"score\": 4, \"met\": true, \"reason\": \"ok\"}");
    // The name is compared first, so turns of the other members do not move the counter. The whole
    // delete, removal and settling, happens inside the failing call, which puts it between the
    // building of the first request and the building of the second.
    if (member_of(r) == "Zuvo" && zuvo_turns++ == 0) {
      (void)copies.remove({.ids = {"h-2"}, .chat_id = ""});
      settled = true;
      (void)copies.settled(Context::background(), {.ids = {"h-2"}, .chat_id = ""});
      return fail("HTTP 503: service unavailable");
    }
    return text(member_of(r) + " answers");
  }));
  auto responses = run(Context::background(), "what now?");
  ASSERT_TRUE(responses);
  // The failure of the first attempt leaves no trace in the result; the text is the retry's.
  EXPECT_EQ(responses->front().text, "Zuvo answers");
  std::vector<llm::CompletionRequest> turns;
  for (const auto& r : provider_->requests()) {
    if (is_member_turn(r) && member_of(r) == "Zuvo") turns.push_back(r);
  }
  // Exactly the failed attempt and its one retry.
  ASSERT_EQ(turns.size(), 2u);
  const auto sends = [&](std::size_t turn, std::string_view what) { return sends_text(turns[turn], what); };
  EXPECT_TRUE(sends(0, "the deleted heron plan"));
  EXPECT_FALSE(sends(1, "the deleted heron plan")) << turns[1].system_prompt;
  // The retry is not simply sent without a history: the two messages that were not deleted are
  // still there.
  EXPECT_TRUE(sends(1, "an earlier question") && sends(1, "the answer stays"));
}

// The owner's words are named before they are cut for the task's topic (80 bytes) and the goal
// kept when the model gives none (100 bytes): a key across both cuts leaves no piece of itself in
// the task, the report or any request (the owner's words stand whole in a request, where the model
// client names them).
TEST_F(GroupDiscussionTest, TheTopicAndTheGoalNameHeldSecretsBeforeTheirCuts) {
  const std::string key = "sk-grp-Nc53.Fa80-Ws17.Qe42-Du68R";
  deps_.secrets = zuvo::testing::holding_secret("llm.api_key", key);
  // With the goal and plan steps failing, the goal has to be taken from the owner's words, which
  // is the path with the second cut.
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r) || is_plan(r)) return fail("HTTP 503: busy");
    return text("noted");
  }));
  // "群聊讨论: " and the text: the key starts 5 bytes before the topic's cut and runs past the goal's.
  const std::string owner_text = std::string(80 - 5, 't') + key + " please";
  // The key is 32 bytes long and starts at byte 75, so it ends at 107. Cut before naming, the text
  // would keep the key's first 5 bytes in the topic (80) and its first 25 in the goal (100);
  // neither piece would match the whole key any more, so a later search for the key could not hide
  // it.
  auto responses = run(Context::background(), owner_text);
  ASSERT_TRUE(responses.has_value());

  const auto listed = tasks_->tasks();
  ASSERT_EQ(listed.size(), 1u);
  // A missing task reads as an empty one, so the next check fails with a message instead of
  // reading a value that is not there.
  const std::string topic = tasks_->get_task(listed[0].id).value_or(core::Task{}).user_message;
  EXPECT_TRUE(topic.starts_with("群聊讨论: ttt")) << topic;
  // The helper returns the piece it found, and an empty string means there was none.
  EXPECT_EQ(zuvo::testing::secret_piece_in(topic, key), "") << topic;
  std::string sent;
  for (const auto& r : provider_->requests()) {
    sent += r.system_prompt;
    for (const auto& m : r.messages) sent += m.content;
  }
  // Makes sure the cut goal really went out; without it the next check could pass because there
  // was nothing to look at.
  EXPECT_NE(sent.find("**用户要求的交付物:** ttt"), std::string::npos) << "the goal kept from the owner's words";
  // The whole key is taken out first, since a request may carry the owner's words complete. What
  // is looked for is a piece left over by a cut.
  EXPECT_EQ(zuvo::testing::secret_piece_in(zuvo::testing::without_whole(sent, key), key), "");
  std::string shown;
  for (const Event& e : events()) shown += e.content;
  EXPECT_EQ(zuvo::testing::secret_piece_in(zuvo::testing::without_whole(shown, key), key), "");
}

// The owner deletes the question while the discussion runs (during a member's turn, or while the
// verdict is asked): the discussion stops there, asks the model nothing more, and leaves no task
// record, no report and no event after the delete; deleted before its answers were recorded, it
// records nothing.
TEST_F(GroupDiscussionTest, ADiscussionWhoseQuestionIsDeletedStopsAndLeavesNothing) {
  // These names choose the step in which the script deletes the question, and also label the round
  // in a failure message.
  const std::string kGoal = "the goal step", kAnaTurn = "Ana's turn", kVerdict = "the verdict";
  // The verdict round has to stay last. It leaves an answer in memory_, which the rounds share,
  // and the earlier rounds expect that memory to be empty.
  for (const std::string& deleted_during : {kGoal, kAnaTurn, kVerdict}) {
    SCOPED_TRACE(deleted_during);
    // A new folder and journal for each round, because the rounds withdraw the same record id and
    // must not find the withdrawal of the round before.
    zuvo::testing::TempDir folder;
    deps_.journal = std::make_shared<PendingMessages>(folder.path() / "pending", zuvo::testing::test_env(clock_, log_.logger()));
    Message m;
    m.source = "webui";
    m.chat_id = "g-grp-1";
    m.text = "which json library?";
    // The id by which the journal and the discussion know the question; remove() withdraws exactly
    // this one.
    m.record_id = "q-group";
    // Also tells whether the delete has happened. The provider records a request before it runs
    // the script, so the count stored by remove() is at least 1, and 0 means not yet.
    std::atomic<std::size_t> asked_before_delete{0};
    const auto remove = [&] {
      asked_before_delete = provider_->requests().size();
      (void)deps_.journal->withdraw(std::span(&m.record_id, 1));
    };
    use(std::make_shared<StepProvider>([&](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
      if (is_goal(r)) {
        if (deleted_during == kGoal) remove();
        return text("a recommendation");
      }
      if (is_plan(r)) return text("{\"searches\":[]}");
      if (is_verdict(r)) {
        if (deleted_during == kVerdict) remove();
        return text("{\"score\": 4, \"met\": true, \"reason\": \"ok\"}");
      }
      if (member_of(r) == "Ana" && deleted_during == kAnaTurn) remove();
      return text("an answer");
    }));
    std::size_t events_before_delete = 0;
    auto responses = handle_group_message(Context::background(), deps_, m, members_,
                                          [&](const std::string& type, const std::string& content) {
                                            std::lock_guard lock(mu_);
                                            events_.push_back({type, content});
                                            // While the count is 0 each event moves the mark
                                            // along. From the delete on the mark stands still, so
                                            // an event sent later makes events_ longer than it.
                                            if (asked_before_delete == 0) events_before_delete = events_.size();
                                          });
    ASSERT_TRUE(responses);
    // A deleted question ends as a success with no responses, not as an error.
    EXPECT_TRUE(responses->empty());
    // The count includes the request during which the delete came, so that one may finish but no
    // other may follow.
    EXPECT_EQ(provider_->requests().size(), asked_before_delete.load()) << "nothing asked after the delete";
    EXPECT_EQ(events().size(), events_before_delete) << "no event after the delete";
    for (const Event& e : events()) {
      EXPECT_TRUE(e.type != "group_report" && e.type != "group_status") << e.type;
    }
    // The task that was opened for the discussion is gone as well, not merely marked as failed.
    EXPECT_TRUE(tasks_->tasks().empty());
    // (Deleted while the verdict is asked, its answers were recorded before.)
    if (deleted_during != kVerdict) {
      EXPECT_TRUE(memory_->recorded().empty());
    }
    EXPECT_TRUE(log_.has("group discussion ended: the owner deleted its question"));
    std::lock_guard lock(mu_);
    // The next round compares the length of this list with its own mark, which starts again from
    // 0.
    events_.clear();
  }
}

// A discussion asked through the agent runs as the work of its question: the owner's delete cuts a
// member's turn that waits for the model service, and nothing more is asked.
TEST_F(GroupDiscussionTest, TheDeleteCutsAMembersTurnUnderWay) {
  zuvo::testing::TempDir folder;
  AgentComponents components;
  // The journal through which the delete reaches the running discussion: the agent gets it here,
  // and the test withdraws the question from it below.
  components.pending = std::make_shared<PendingMessages>(folder.path() / "pending", zuvo::testing::test_env(clock_, log_.logger()));
  // Tells the test's thread that Ana's turn has begun. A promise takes one value, so the script
  // relies on Ana being asked once: the cut turn must not be tried again.
  std::promise<void> asked;
  std::atomic<bool> cut{false};
  auto model = std::make_shared<StepProvider>([&](const Context& ctx, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r)) return text("a recommendation");
    if (is_plan(r)) return text("{\"searches\":[]}");
    if (member_of(r) != "Ana") return text("an answer");
    asked.set_value();
    // Held like a slow service: until the call is cut, at most the suite's bound.
    cut = !ctx.sleep_for(zuvo::testing::kWait);
    return fail("cut", Errc::kCanceled);
  });
  // From here on the fixture's deps_ plays no part; the agent works from these components, of
  // which only the memory is the fixture's.
  components.llm = model;
  components.memory = memory_;
  Agent agent(AgentSettings{}, components, clock_, log_.logger());
  Message m;
  m.source = "webui";
  m.chat_id = "g-grp-1";
  m.text = "which json library?";
  m.record_id = "q-group";
  // Runs on a thread of its own, since this thread has to delete the question while Ana's turn
  // waits. The future is declared after the things the lambda refers to, and its destructor waits
  // for the thread, so they outlive it even when an assertion below leaves the test early.
  auto discussing = std::async(std::launch::async, [&] { return discuss_question(agent, Context::background(), m, members_, {}); });
  ASSERT_EQ(asked.get_future().wait_for(zuvo::testing::kWait), std::future_status::ready);
  // Ana's call is recorded and waiting at this point, so the count cannot change until the delete.
  const std::size_t asked_before = model->requests().size();
  (void)components.pending->withdraw(std::span(&m.record_id, 1));
  // The script holds for at most the same time, so it is the value of cut, not this wait alone,
  // that shows the delete ended the call.
  ASSERT_EQ(discussing.wait_for(zuvo::testing::kWait), std::future_status::ready);
  EXPECT_TRUE(cut) << "the turn under way was cut";
  EXPECT_EQ(model->requests().size(), asked_before) << "nothing asked after the delete";
  EXPECT_TRUE(memory_->recorded().empty());
}

// The report repeats the owner's words and the members' answers whole: its frame, its task record
// (question, report, answer) and its key points show a held key by its name, named before a key
// point is cut.
TEST_F(GroupDiscussionTest, TheReportItsRecordAndItsFrameShowHeldSecretsByName) {
  const std::string key = "sk-grp-Report-Zx81.Qm47-Tt09";
  deps_.secrets = zuvo::testing::holding_secret("llm.api_key", key);
  // The key is put into the goal, the owner's text and the members' answers, the three sources the
  // report draws from. The failing plan step adds no text of its own.
  use(std::make_shared<StepProvider>([&key](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r)) return text("deliver a check of " + key);
    if (is_plan(r)) return fail("HTTP 503: busy");
    if (is_verdict(r)) return text(R"({"score": 4, "met": true, "reason": "ok"})");
    return text(std::string(140, 'k') + key + ". More.");
  }));
  ASSERT_TRUE(run(Context::background(), "check " + key + " now").has_value());

  const std::vector<Event> ev = events();
  // events() makes a new copy at each call, so both ends of the search have to come from the one
  // list held in ev.
  const auto report_event = std::find_if(ev.begin(), ev.end(), [](const Event& e) { return e.type == "group_report"; });
  ASSERT_NE(report_event, ev.end());
  EXPECT_EQ(zuvo::testing::secret_piece_in(report_event->content, key), "") << report_event->content;
  auto report = json_parse(report_event->content);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["topic"], "check [secret:llm.api_key] now");
  // A key point holds 150 bytes of text: the 140 letters and the first 10 bytes of the key's name
  // in brackets, followed by the dots. Had the cut come first, those 10 bytes would have been the
  // key's own.
  EXPECT_EQ((*report)["key_points"][0], "Zuvo: " + std::string(140, 'k') + "[secret:ll...");  // named, then cut

  const auto listed = tasks_->tasks();
  ASSERT_EQ(listed.size(), 1u);
  const core::Task task = tasks_->get_task(listed[0].id).value_or(core::Task{});
  // The task is searched in its serialised form, so its question, report and answer are covered by
  // one check.
  const std::string record = json_dump(Json(task));
  EXPECT_EQ(zuvo::testing::secret_piece_in(record, key), "") << record;
  ASSERT_TRUE(task.report.has_value());
  EXPECT_NE(task.report->summary.find("**话题:** check [secret:llm.api_key] now"), std::string::npos) << task.report->summary;
}

TEST_F(GroupDiscussionTest, AFailingMemberLeavesTheOthersToAnswer) {
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    // No goal and no plan either: the discussion goes on with the owner's text as the goal and
    // does not end on these failures.
    if (is_goal(r) || is_plan(r)) return fail("HTTP 401: invalid api key");
    // The verdict contradicts itself, a low score with met set, and gives no reason, so the reason
    // shown at the end has to be made by the discussion.
    if (is_verdict(r)) return text(R"({"score": 2, "met": true, "reason": ""})");
    if (member_of(r) == "Ana") return fail("HTTP 401: invalid api key");
    return text("answer of " + member_of(r));
  }));
  auto responses = run(Context::background(), "帮我比较两个方案");
  ASSERT_TRUE(responses.has_value());
  // A member that failed keeps its place in the list, with a text that says so in place of an
  // answer.
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_TRUE((*responses)[1].text.starts_with("(调用失败: ")) << (*responses)[1].text;
  EXPECT_EQ((*responses)[2].text, "answer of Bo");
  EXPECT_TRUE(log_.has({"group member response failed after retries", "member=Ana"}));
  // Set if one of the events is the notice that names Ana and the retry.
  bool warned = false;
  for (const Event& e : events()) warned |= e.type == "group_thinking" && e.content == "⚠️ Ana 回复失败 (重试1次)";
  EXPECT_TRUE(warned);
  // Bo's prompt shows Ana's failure text; the conversation holds only Zuvo's answer.
  for (const auto& r : provider_->requests()) {
    if (!is_member_turn(r) || member_of(r) != "Bo") continue;
    EXPECT_NE(r.system_prompt.find("\n**Ana**: (调用失败: "), std::string::npos);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1].content, "[Zuvo]: answer of Zuvo");
  }
  // The goal fell back to the owner's text; the verdict's met is ignored for a score of 2.
  EXPECT_EQ(events().back().content, "⚠️ 目标未完全达成 (2/5): 目标未充分达成(评分2/5)，3位成员参与");
  auto task = tasks_->get_task(tasks_->tasks()[0].id);
  // A goal that was not reached marks the task as failed although the discussion itself ran to its
  // end and made a report.
  EXPECT_EQ(task->status, core::TaskStatus::kFailed);
  // Topic and goal are the same words here because the goal was taken from the owner's text.
  EXPECT_TRUE(task->report->summary.starts_with("## 📋 群聊讨论报告\n\n**话题:** 帮我比较两个方案\n\n**🎯 目标:** 帮我比较两个方案"));
  EXPECT_EQ(task->error, "目标未达成: 目标未充分达成(评分2/5)，3位成员参与");
}

// The members' bubbles and no-answer notices of a discussion where Zuvo and Ana gave no answer: Bo
// alone is shown, the owner hears of the other two.
void expect_only_bo_shown(const std::vector<Event>& events) {
  std::vector<std::string> bubbles;
  std::vector<std::string> notices;
  for (const Event& e : events) {
    if (e.type == "group_response") bubbles.push_back(json_parse(e.content).value().value("name", ""));
    if (e.type == "group_thinking" && e.content.find("没有给出回答") != std::string::npos) notices.push_back(e.content);
  }
  // Whole lists are compared, so a bubble shown twice, a notice about Bo or a changed order fails
  // as well.
  EXPECT_EQ(bubbles, (std::vector<std::string>{"Bo"}));
  EXPECT_EQ(notices, (std::vector<std::string>{"⚠️ Zuvo 没有给出回答", "⚠️ Ana 没有给出回答"}));
}

// A member whose model answers with nothing to show (empty, blank or only zero-width characters)
// gets no bubble and no empty line: the owner is told, the record names it, the others never see it.
TEST_F(GroupDiscussionTest, AMemberWithoutAnAnswerIsToldNotShownEmpty) {
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r) || is_plan(r)) return fail("HTTP 401: invalid api key");
    if (is_verdict(r)) return text(R"({"score": 4, "met": true, "reason": ""})");
    if (member_of(r) == "Zuvo") return text("");
    // A blank, a line break, a zero-width space and a zero-width joiner: trimming ordinary white
    // space alone would leave this looking like an answer.
    if (member_of(r) == "Ana") return text(" \n\u200B\u200D ");
    return text("answer of " + member_of(r));
  }));
  auto responses = run(Context::background(), "帮我比较两个方案");
  ASSERT_TRUE(responses.has_value());
  ASSERT_EQ(responses->size(), 3u);
  // The list returned to the caller still has an entry for the silent member, with a fixed text;
  // it is the group's view that leaves the member out.
  EXPECT_EQ((*responses)[0].text, "(没有回答：模型回复为空)");
  EXPECT_EQ((*responses)[1].text, "(没有回答：模型回复为空)");
  EXPECT_EQ((*responses)[2].text, "answer of Bo");
  expect_only_bo_shown(events());
  // Bo's conversation holds no empty turn of the others.
  for (const auto& r : provider_->requests()) {
    if (!is_member_turn(r) || member_of(r) != "Bo") continue;
    // The one message is the owner's. Neither the empty answers nor the texts that stand for them
    // are passed on as turns.
    EXPECT_EQ(r.messages.size(), 1u);
  }
  // Set inside the loop, so the test fails if no stored message matched and the comparison was
  // never made.
  bool recorded = false;
  for (const auto& m : memory_->recorded()) {
    if (m.role != "assistant" || m.chat_id != "g-grp-1") continue;
    recorded = true;
    EXPECT_EQ(m.content, "[Zuvo]: (没有回答：模型回复为空)\n[Ana]: (没有回答：模型回复为空)\n[Bo]: answer of Bo");
  }
  EXPECT_TRUE(recorded);
}

// An answer of reasoning alone shows the group nothing: closed or cut off by the spent budget, in
// any letter case, it is no answer as a blank one is.
TEST_F(GroupDiscussionTest, AMemberAnsweringWithReasoningAloneIsToldAsABlankOne) {
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r) || is_plan(r)) return fail("HTTP 401: invalid api key");
    if (is_verdict(r)) return text(R"({"score": 4, "met": true, "reason": ""})");
    // The tags are in capitals, and what follows the closed block is only a line break and a
    // zero-width space.
    if (member_of(r) == "Zuvo") return text("<THINK>weighing both plans</THINK>\n\u200B");
    if (member_of(r) == "Ana") {
      // The block is opened and never closed, as when the token limit ends the answer in the
      // middle of its reasoning. The rest of the text then counts as reasoning.
      return llm::CompletionResponse{.content = "<thinking>first plan costs less, but", .finish_reason = "length"};
    }
    // Bo reasons too but has words after the block, which separates an answer with reasoning from
    // one of reasoning alone.
    return text("<think>short</think>answer of " + member_of(r));
  }));
  auto responses = run(Context::background(), "帮我比较两个方案");
  ASSERT_TRUE(responses.has_value());
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_EQ((*responses)[0].text, "(没有回答：模型回复为空)");
  EXPECT_EQ((*responses)[1].text, "(没有回答：模型回复为空)");
  expect_only_bo_shown(events());
}

// A member's answer with its reasoning written into the text (any of the reasoning tags, in any
// letter case): the group is shown, keeps and passes on the text alone, as the console shows an
// answer, and the report's review reads it so.
TEST_F(GroupDiscussionTest, AMembersReasoningIsSetAsideFromWhatTheGroupSeesAndKeeps) {
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r) || is_plan(r)) return fail("HTTP 401: invalid api key");
    if (is_verdict(r)) return text(R"({"score": 4, "met": true, "reason": ""})");
    // The mention stands after the block and must still be found once the block is removed.
    if (member_of(r) == "Zuvo") return text("<think>weighing both plans</think>\n\nthe first plan, @Ana");
    if (member_of(r) == "Ana") return text("<Reasoning>cost first</Reasoning>the second plan");
    return text("answer of " + member_of(r));
  }));
  auto responses = run(Context::background(), "帮我比较两个方案");
  ASSERT_TRUE(responses.has_value());
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_EQ((*responses)[0].text, "the first plan, @Ana");
  EXPECT_EQ((*responses)[0].mentions, std::vector<std::string>{"Ana"});
  EXPECT_EQ((*responses)[1].text, "the second plan");
  std::vector<std::string> shown;
  for (const Event& e : events()) {
    if (e.type == "group_response") shown.push_back(json_parse(e.content).value().value("text", ""));
  }
  // Read from the frames, not from the returned list, because the group is shown the frames and
  // the two could differ.
  EXPECT_EQ(shown, (std::vector<std::string>{"the first plan, @Ana", "the second plan", "answer of Bo"}));
  bool recorded = false;
  for (const auto& m : memory_->recorded()) {
    if (m.role != "assistant" || m.chat_id != "g-grp-1") continue;
    recorded = true;
    EXPECT_EQ(m.content, "[Zuvo]: the first plan, @Ana\n[Ana]: the second plan\n[Bo]: answer of Bo");
  }
  EXPECT_TRUE(recorded);
  // Goes through the requests of all steps, so the verdict's request is covered along with the
  // members' turns.
  for (const auto& r : provider_->requests()) {
    for (const auto& m : r.messages) {
      EXPECT_EQ(m.content.find("weighing"), std::string::npos) << m.content;
      EXPECT_EQ(m.content.find("cost first"), std::string::npos) << m.content;
    }
    EXPECT_EQ(r.system_prompt.find("weighing"), std::string::npos) << r.system_prompt;
  }
}

// The discussion's own steps read what their answers show: a goal, a research plan and a verdict
// written after a reasoning block (braces and all) are read as written without it.
TEST_F(GroupDiscussionTest, TheStepsReadTheirAnswersWithoutTheReasoning) {
  search_->web = R"([{"title":"Rust JSON speed","url":"https://w/1","snippet":"serde is fast","source":"web"}])";
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    // The braces in the reasoning would mislead a reader that looks for the first brace in the
    // answer.
    if (is_goal(r)) return text("<think>the owner asks {which}</think>\n对比JSON库");
    if (is_plan(r)) {
      // The reasoning holds a plan that is valid but empty. Read by mistake, it would lead to the
      // single search announced as "fallback"; the notice with the real plan's reason, checked
      // below, shows the right one was taken.
      return text("<think>maybe {\"searches\":[]}</think>{\"searches\":[{\"source\":\"web\",\"query\":\"rust json\","
                  "\"reason\":\"数据\"}]}");
    }
    // The reasoning carries a score of 1 and the answer a score of 4, so the status line tells
    // which was read. There is no met field, and the goal counts as reached from the score.
    if (is_verdict(r)) return text("<think>{\"score\": 1}</think>\n```json\n{\"score\": 4, \"reason\": \"给出了名单\"}\n```");
    return text("answer of " + member_of(r));
  }));
  auto responses = run(Context::background(), "rust json 库哪个好？");
  ASSERT_TRUE(responses.has_value());
  bool searched = false;
  for (const Event& e : events()) searched = searched || (e.type == "group_thinking" && e.content == "🌐 搜索: 数据");
  EXPECT_TRUE(searched) << "the plan was read";
  EXPECT_EQ(events().back().content, "✅ 目标达成 (4/5): 给出了名单");
  bool member_seen = false;
  // The goal is checked in the members' prompts, the place where it is used; member_seen makes
  // sure there was at least one to check.
  for (const auto& r : provider_->requests()) {
    if (!is_member_turn(r)) continue;
    member_seen = true;
    EXPECT_NE(r.system_prompt.find("对比JSON库"), std::string::npos) << r.system_prompt;
    EXPECT_EQ(r.system_prompt.find("the owner asks"), std::string::npos) << r.system_prompt;
  }
  EXPECT_TRUE(member_seen);
}

// A member's failure text quotes the service's words: the secrets in it are hidden before it is
// shown, recorded and given to the next member.
TEST_F(GroupDiscussionTest, AMembersFailureTextHidesTheSecretsItQuotes) {
  // Replaces one fixed word, so the tests below can look for the key and for its replacement.
  deps_.hide_secrets = [](std::string_view text) { return replace_all(text, "Grp-s3cret-key", "***REDACTED***"); };
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    // The word "goal" is no plan, so the research falls back to a web search, which finds nothing
    // here.
    if (is_goal(r) || is_plan(r)) return text("goal");
    if (is_verdict(r)) return text(R"({"score": 4, "met": true, "reason": ""})");
    if (member_of(r) == "Ana") return fail("HTTP 400: upstream refused key Grp-s3cret-key");
    return text("answer of " + member_of(r));
  }));
  auto responses = run(Context::background(), "hi");
  ASSERT_TRUE(responses.has_value());
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_TRUE((*responses)[1].text.starts_with("(调用失败: ")) << (*responses)[1].text;
  // The service's other words stay readable around the hidden key, so the owner still learns why
  // the call failed.
  EXPECT_NE((*responses)[1].text.find("upstream refused key ***REDACTED***"), std::string::npos) << (*responses)[1].text;
  for (const auto& r : provider_->requests()) {
    if (is_member_turn(r)) {
      EXPECT_EQ(r.system_prompt.find("Grp-s3cret-key"), std::string::npos) << r.system_prompt;
    }
  }
  for (const Event& e : events()) EXPECT_EQ(e.content.find("Grp-s3cret-key"), std::string::npos) << e.content;
  for (const auto& m : memory_->recorded()) EXPECT_EQ(m.content.find("Grp-s3cret-key"), std::string::npos) << m.content;
}

TEST_F(GroupDiscussionTest, TheDeadlineCutsASlowMemberAndNothingKeepsRunning) {
  // Goal, plan and Zuvo's turn are answered at once, so nearly all of the 800 ms is spent in Ana's
  // turn.
  use(std::make_shared<StepProvider>([](const Context& ctx, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_goal(r)) return text("goal");
    if (is_plan(r)) return text(R"({"searches":[]})");
    // This script does not sort out the verdict, so the kind of the request is checked before its
    // member's name is read.
    if (is_member_turn(r) && member_of(r) == "Ana") {
      (void)ctx.sleep_for(2 * zuvo::testing::kWait);  // held until the discussion's deadline
      // The context has ended when the sleep is cut short, so its error is set and can be passed
      // on.
      return fail(*ctx.err());
    }
    return text("fine");
  }));
  const auto start = std::chrono::steady_clock::now();
  auto responses = run(Context::background().with_timeout(800ms), "slow one");
  const auto took = std::chrono::steady_clock::now() - start;
  // The script would hold for twice this bound, so only a cut by the deadline lets the discussion
  // return in time.
  EXPECT_LT(took, zuvo::testing::kWait) << "the slow member ran on past the deadline";
  ASSERT_TRUE(responses.has_value());
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_EQ((*responses)[0].text, "fine");
  EXPECT_TRUE((*responses)[1].text.starts_with("(调用失败: "));
  EXPECT_TRUE((*responses)[2].text.starts_with("(调用失败: "));  // the context had ended before its turn
  // The discussion waited for the cut call to return and did not leave it behind on another
  // thread.
  EXPECT_EQ(provider_->in_flight.load(), 0);
  // The report is still made; the verdict could not run.
  EXPECT_EQ(events().back().content,
            "⚠️ 目标未完全达成 (2/5): 群聊讨论完成但无法自动评估目标达成度，3位成员参与");
  // Counted, then counted again after a pause: a retry or a step still at work in the background
  // would add a request.
  const std::size_t calls = provider_->requests().size();
  std::this_thread::sleep_for(zuvo::testing::kSettle);
  EXPECT_EQ(provider_->requests().size(), calls);
}

TEST_F(GroupDiscussionTest, WithoutAModelEveryMemberFailsAndWithoutMembersNothingHappens) {
  // use() was not called, so there is no model for any step. The run still succeeds and reports
  // the failure member by member.
  auto none = run(Context::background(), "hi");
  ASSERT_TRUE(none.has_value());
  for (const GroupResponse& r : *none) EXPECT_TRUE(r.text.starts_with("(调用失败: ")) << r.text;
  EXPECT_TRUE(log_.has({"research plan LLM failed, falling back to web search"}));

  members_.clear();
  // Drops the events of the first run, so that the last check speaks of the second run alone.
  events_.clear();
  auto empty = run(Context::background(), "hi");
  // An empty group is an error, unlike a group whose members all fail.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "no members in group");
  EXPECT_TRUE(events().empty());
}

// A skill library of fixed skills.
class ListedSkills final : public SkillLibrary {
 public:
  explicit ListedSkills(std::vector<SkillInfo> skills) : skills_(std::move(skills)) {}
  int64_t count() override { return static_cast<int64_t>(skills_.size()); }
  std::vector<SkillInfo> skills() override { return skills_; }
  std::string summary_brief() override { return ""; }
  // Finds nothing, so a skill that turns up in the research was matched from the full list that
  // skills() gives.
  std::vector<SkillInfo> match_skills(const std::string&, int) override { return {}; }
  std::string skill_full_content(const std::vector<std::string>&) override { return ""; }

 private:
  std::vector<SkillInfo> skills_;
};

TEST_F(GroupDiscussionTest, ResearchStopsAtThreeSectionsFromEachSource) {
  std::vector<SkillInfo> skills;
  // Seven fillers and one real match make eight skills, more than the planner is shown: its prompt
  // names the first five and ends in dots.
  for (int i = 0; i < 7; ++i) {
    skills.push_back({.id = "s" + std::to_string(i), .name = "Skill" + std::to_string(i), .description = "d", .category = "c"});
  }
  // Stands last, outside the five named to the planner, so the search has to go through the whole
  // list to find it.
  skills.push_back({.id = "q", .name = "Quant backtest", .description = "回测", .category = "finance"});
  deps_.skills = std::make_shared<ListedSkills>(skills);
  search_->github = R"([{"title":"quant/lib","url":"https://gh/q","snippet":"[Python] quant backtest","source":"github"}])";
  // An empty address leaves the source line out of the section.
  search_->web = R"([{"title":"Backtest guide","url":"","snippet":"how to backtest","source":"web"}])";
  std::string planner_prompt;
  use(std::make_shared<StepProvider>([&](const Context&, const llm::CompletionRequest& r) -> Result<llm::CompletionResponse> {
    if (is_plan(r)) {
      planner_prompt = r.system_prompt;
      // Six searches are planned. The first matches no skill and the second names a source that is
      // not served, so neither yields a section. The skill, GitHub and web searches after them
      // make three, and the sixth is not run. The query "QUANT" also shows that skills are matched
      // without regard to letter case.
      return text(R"(```json
{"searches":[{"source":"skill","query":"nothing-matches","reason":"r0"},{"source":"rss","query":"x","reason":"r1"},
 {"source":"skill","query":"QUANT","reason":"r2"},{"source":"github","query":"quant backtest","reason":"库"},
 {"source":"web","query":"backtest","reason":"教程"},{"source":"web","query":"never asked","reason":"r5"}]}
```)");
    }
    return text("x");
  }));
  // Called without an event callback, which is allowed: the research then runs without notices.
  const std::string research = group_research(Context::background(), deps_, "quant backtest", nullptr);
  EXPECT_EQ(research,
            "### 🧩 已有Skill\n  - **Quant backtest** [finance]: 回测\n\n"
            "### 🐙 GitHub 开源方案\n  - **quant/lib** ⭐\n    [Python] quant backtest\n    🔗 https://gh/q\n\n"
            "### 🌐 搜索引擎\n  1. **Backtest guide** (web)\n     how to backtest");
  // Neither the skipped sources nor the sixth search reached the router, and the limits differ: 8
  // hits are asked of GitHub and 10 of the web.
  EXPECT_EQ(search_->calls, (std::vector<std::string>{"github:quant backtest:8", "web:backtest:10"}));
  EXPECT_NE(planner_prompt.find("Available search channels: arxiv, github, web\nExisting skills: Skill0: d; Skill1: d; "
                                "Skill2: d; Skill3: d; Skill4: d..."),
            std::string::npos);
  EXPECT_TRUE(log_.has({"group research completed", "sources=3"}));

  // A plan that reads but holds no search falls back to one web search named "fallback".
  search_->calls.clear();
  std::vector<std::string> notices;
  use(std::make_shared<StepProvider>([](const Context&, const llm::CompletionRequest&) -> Result<llm::CompletionResponse> {
    return text(R"({"searches":[]})");
  }));
  (void)group_research(Context::background(), deps_, "weather", [&](const std::string&, const std::string& c) {
    notices.push_back(c);
  });
  // The fallback search has no reason from a plan, so its own name fills that place in the notice.
  EXPECT_EQ(notices, (std::vector<std::string>{"🧠 正在分析需要搜索哪些数据源...", "🌐 搜索: fallback"}));
  // The query of the fallback is the topic itself.
  EXPECT_EQ(search_->calls, std::vector<std::string>{"web:weather:10"});
}

TEST(GroupTextTest, MentionsFrustrationAndKeyPoints) {
  const std::vector<std::string> names = {"Zuvo", "Ana"};
  // The text names Ana first, yet Zuvo comes first in the result: mentions follow the order of the
  // member list.
  EXPECT_EQ(parse_mentions("hi @Ana and @Zuvo", names).names, names);
  // The mark for the whole group is matched as a beginning, without a look at the letters that
  // follow.
  EXPECT_TRUE(parse_mentions("@allright", names).everyone);
  EXPECT_TRUE(parse_mentions("@全体成员", names).everyone);
  // Names are compared with their letter case.
  EXPECT_TRUE(parse_mentions("@ana", names).names.empty());

  // The level rises with repeated exclamation marks as well as with impatient words; a single mark
  // beside one such word stays at 1.
  EXPECT_EQ(detect_frustration("!!!", {}), 2);
  EXPECT_EQ(detect_frustration("赶紧!", {}), 1);
  // The new text is calm, so the level comes from the earlier messages passed along with it.
  EXPECT_EQ(detect_frustration("ok", {{.role = "user", .content = "快点"}, {.role = "assistant", .content = "快点"}}), 1);
  EXPECT_EQ(detect_frustration("垃圾 废话 到底 搞什么", {}), 3);

  EXPECT_EQ(key_point("Two words. More"), "Two words.");
  // Without a sentence end in reach the text is cut at 150 bytes and dots are added.
  EXPECT_EQ(key_point(std::string(200, 'x')), std::string(150, 'x') + "...");
  // The full-width marks end a sentence too, and need no blank after them.
  EXPECT_EQ(key_point("甲！乙。"), "甲！");

  // Words are put in lower case, common ones such as "what" and "the" are dropped, the second
  // "rust" is not repeated, and a single Chinese character counts as a word.
  EXPECT_EQ(extract_keywords("What is the Rust JSON library? rust, 库"), (std::vector<std::string>{"rust", "json", "library", "库"}));
  std::vector<ResearchHit> hits = {{"a", "", "", "web"}, {"b", "", "", "web"}, {"c", "", "", "web"}, {"d", "", "", "web"}};
  // When no hit matches, three of the four are kept, so the research is not left empty by a strict
  // filter.
  EXPECT_EQ(filter_relevant_results(hits, "zzz", "qqq").size(), 3u);
  // Empty, null, an error object and broken JSON all read as no hits, so a failed search does not
  // need handling of its own.
  for (const char* text : {"", "[]", "null", R"({"error": "x"})", "{oops"}) EXPECT_TRUE(parse_search_results(text).empty()) << text;
}

TEST(GroupTextTest, MemberPromptPieces) {
  // Not the default contact and given a description, which appears in the prompt as the member's
  // role.
  core::Contact only = contact("c1", "Ana", "📈");
  only.description = "分析师";
  const std::vector<std::string> names = {"Ana"};
  // The owner calls on the whole group, which has to reach this member as a mention of its own.
  const Mentions owner = parse_mentions("@all hi", names);
  const std::string goal = "g";
  const std::vector<GroupResponse> none;
  const std::string persona = "P";
  // The 2 is the frustration level, high enough for the warning section checked below.
  const std::string p = member_prompt({only, names, owner, goal, 2, none, persona});
  EXPECT_TRUE(p.starts_with("P\n\n## 🆔 身份锚定 (IDENTITY — 不可违反)\n**你是: Ana** (仅此一个身份)\n**角色定位:** 分析师"));
  EXPECT_NE(p.find("## ⚠️ 用户情绪警告"), std::string::npos);
  // The example of a mention uses a real name from the group.
  EXPECT_NE(p.find("(e.g., @Ana)."), std::string::npos);
  EXPECT_NE(p.find("⚡ **你被用户 @提到了！"), std::string::npos);
  // With no answers given yet, the section about the discussion so far is left out, heading
  // included.
  EXPECT_EQ(p.find("本轮已有的讨论内容"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::agent
