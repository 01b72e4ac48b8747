#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "console_fixture.h"
#include "core/contacts/contact_manager.h"
#include "gateway/webui/group_chat.h"
#include "support/test_env.h"

namespace zuvo::gateway::webui {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleFixture;
using testing::eventually;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJson = {{"Content-Type", "application/json"}};

// A model that answers one fixed reply (or fails).
class OneReplyModel final : public llm::Provider {
 public:
  Result<llm::CompletionResponse> complete(const Context&, const llm::CompletionRequest& req) override {
    std::lock_guard lock(mu_);
    last = req;
    if (!error.empty()) return fail(error);
    return llm::CompletionResponse{.content = reply};
  }
  Status health_check(const Context&) override { return ok(); }
  std::vector<std::string> models() override { return {}; }
  std::string name() override { return "one"; }
  std::string reply;
  std::string error;
  llm::CompletionRequest last;
  std::mutex mu_;
};

class ContactRoutesTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    contacts_ = std::make_shared<core::ContactManager>(dir_.path() / "data",
                                                       zuvo::testing::test_env(clock_, logs_.logger()));
    services_.contacts = contacts_;
    services_.model = [this]() -> std::shared_ptr<llm::Provider> { return with_model_ ? model_ : nullptr; };
    auto discuss = [this](const Context&, const agent::Message& m, const std::vector<core::Contact>& members,
                               const agent::StreamCallback& on_event) -> Result<std::vector<agent::GroupResponse>> {
      {
        std::unique_lock lock(mu_);
        asked_.push_back(m);
        ++held_;
        released_.wait(lock, [this] { return !hold_; });
        --held_;
      }
      std::vector<agent::GroupResponse> out;
      on_event("group_thinking", "🧠 planning");
      if (!failure_.empty()) return fail(failure_);
      for (const core::Contact& c : members) {
        on_event("group_thinking", c.name);
        if (&c != &members.front()) {
          std::unique_lock lock(mu_);
          released_.wait(lock, [this] { return !hold_later_members_; });
        }
        on_event("group_response", R"({"contact_id":")" + c.id + R"(","text":"hi"})");
        out.push_back({.contact_id = c.id, .contact_name = c.name, .avatar = c.avatar, .text = "hi from " + c.name});
      }
      on_event("group_report", R"({"topic":"t"})");
      on_event("group_status", "✅ 目标达成 (3/5): ok");
      return out;
    };
    services_.group_discussion = make_group_chat_runner(
        {.contacts = contacts_, .memory = memory_, .discuss = std::move(discuss), .clock = clock_, .log = logs_.logger()});
    start();
  }
  Json call(std::string_view method, std::string_view target, std::string_view body, int want_status) {
    auto r = zuvo::testing::http_request(port_, method, target, body, kJson);
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_EQ(r->status, want_status) << method << " " << target << ": " << r->body;
    auto j = json_parse(r->body);
    return j ? *j : Json(r->body);
  }
  // The page's frames up to "group_discussion_end" (or up to 20, or as many as came within the
  // wait), each as `describe` gives it.
  static std::vector<std::string> frames_until_end(zuvo::testing::LoopbackWebSocket& page, Json& last,
                                                   const std::function<std::string(const Json&)>& describe) {
    std::vector<std::string> seen;
    last = Json::object();
    page.conn().set_deadline(std::chrono::steady_clock::now() + zuvo::testing::kWait);
    for (int i = 0; i < 20 && last.value("type", "") != "group_discussion_end"; ++i) {
      last = ConsoleFixture::next_frame(page);
      if (last.empty()) break;
      seen.push_back(describe(last));
    }
    page.conn().set_deadline(std::nullopt);
    return seen;
  }
  // A page that opens the group's chat, and one that turns to it, while a discussion (asked from a
  // page, or started over HTTP when `triggered`) waits on its second member.
  void expect_resumed_mid_discussion(bool triggered);
  // Two new contacts in a new group "G"; returns the group's id.
  std::string make_group_of_two() {
    const std::string a = make_contact("A");
    const std::string b = make_contact("B");
    return call("POST", "/api/groups", R"({"name":"G","member_ids":[")" + a + R"(",")" + b + R"("]})", 200)["id"];
  }
  std::string make_contact(const std::string& name) {
    clock_.advance(1s);
    return call("POST", "/api/contacts", R"({"name":")" + name + R"(","avatar":"🙂","description":"d"})", 200)["id"];
  }

  std::shared_ptr<core::ContactManager> contacts_;
  std::shared_ptr<OneReplyModel> model_ = std::make_shared<OneReplyModel>();
  // Lets every discussion go on; while hold_ is set they wait in the agent.
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      hold_later_members_ = false;
    }
    released_.notify_all();
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }

  bool with_model_ = true;
  std::string failure_;  // set: the discussion fails with it after its first step
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;  // guarded by mu_
  // While set, members after the first wait in their turn, after their step. Guarded by mu_.
  bool hold_later_members_ = false;
  int held_ = 0;       // guarded by mu_
  std::vector<agent::Message> asked_;
};

// Every open page hears of a change of the contacts or groups that took, so that it reads its
// lists again; a refused change tells none.
TEST_F(ContactRoutesTest, EveryOpenPageHearsOfAContactOrGroupChange) {
  auto page = open_settled_page();
  ASSERT_TRUE(page) << page.error().text();
  const auto told = [&] {
    // A ping answered next: nothing else came before it.
    EXPECT_TRUE(page->send_text(R"({"type":"ping"})"));
    std::vector<std::string> types;
    for (std::string type; type != "pong";) {
      type = next_frame(*page).value("type", "");
      types.push_back(type);
    }
    return types;
  };
  call("POST", "/api/contacts", R"({"name":""})", 400);
  EXPECT_EQ(told(), std::vector<std::string>{"pong"});
  const std::string id = make_contact("Lily");
  call("PUT", "/api/contacts", R"({"id":")" + id + R"(","name":"Lilian"})", 200);
  call("POST", "/api/groups", R"({"name":"Team","member_ids":[")" + id + R"(","zuvo-default"]})", 200);
  call("DELETE", "/api/contacts?id=" + id, "", 200);
  EXPECT_EQ(told(), (std::vector<std::string>{"contacts_changed", "contacts_changed", "contacts_changed", "contacts_changed", "pong"}));
}

TEST_F(ContactRoutesTest, ContactsAreListedByActivityAndEdited) {
  const std::string old_quiet = make_contact("Quiet");
  const std::string new_quiet = make_contact("Newer");
  const std::string hour_ago = make_contact("Hour");
  const std::string minute_ago = make_contact("Minute");
  memory_->add("c-" + hour_ago, "m1", "user", "x", clock_.now() - 1h);
  memory_->add("c-" + minute_ago, "m2", "user", "x", clock_.now() - 1min);

  Json list = call("GET", "/api/contacts", "", 200)["contacts"];
  std::vector<std::string> order;
  for (const Json& c : list) order.push_back(c["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"zuvo-default", minute_ago, hour_ago, new_quiet, old_quiet}));
  EXPECT_TRUE(list[1].contains("last_message_time"));
  EXPECT_FALSE(list[3].contains("last_message_time"));

  // PUT with an empty name keeps it; an absent description empties it.
  Json updated = call("PUT", "/api/contacts", R"({"id":")" + old_quiet + R"(","name":"","system_prompt":"p"})", 200);
  EXPECT_EQ(updated["name"], "Quiet");
  EXPECT_EQ(updated["description"], "");
  EXPECT_EQ(updated["system_prompt"], "p");

  EXPECT_EQ(call("POST", "/api/contacts", "{oops", 400), "invalid JSON\n");
  EXPECT_EQ(call("POST", "/api/contacts", R"({"name":""})", 400), "contact name is required\n");
  EXPECT_EQ(call("PUT", "/api/contacts", R"({"id":"nope","name":"x"})", 400), "contact not found: nope\n");
  EXPECT_EQ(call("DELETE", "/api/contacts", "", 400), "id required\n");
  call("DELETE", "/api/contacts?id=zuvo-default", "", 400);
  EXPECT_EQ(call("DELETE", "/api/contacts?id=" + old_quiet, "", 200), Json({{"status", "deleted"}}));
  EXPECT_EQ(call("PATCH", "/api/contacts", "{}", 405), "method not allowed\n");
}

TEST_F(ContactRoutesTest, GroupsAreCreatedEditedAndDeleted) {
  const std::string a = make_contact("A");
  const std::string b = make_contact("B");
  Json group = call("POST", "/api/groups", R"({"name":"G","avatar":"👥","member_ids":[")" + a + R"(",")" + b + R"("]})", 200);
  const std::string id = group["id"];
  EXPECT_TRUE(id.starts_with("grp-"));
  call("POST", "/api/groups", R"({"name":"G","member_ids":[")" + a + R"("]})", 400);
  call("POST", "/api/groups", R"({"name":"G","member_ids":"x"})", 400);
  Json renamed = call("PUT", "/api/groups", R"({"id":")" + id + R"(","name":"H"})", 200);
  EXPECT_EQ(renamed["name"], "H");
  EXPECT_EQ(renamed["member_ids"].size(), 2u);  // a missing list keeps the members
  EXPECT_EQ(call("GET", "/api/groups", "", 200)["groups"].size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/groups?id=" + id, "", 200), Json({{"status", "deleted"}}));
}

TEST_F(ContactRoutesTest, GeneratesAContactWithTheModel) {
  model_->reply = "```json\n{\"name\":\"Py\",\"avatar\":\"🐍\",\"description\":\"d\",\"system_prompt\":\"s\"}\n```";
  EXPECT_EQ(call("POST", "/api/contacts/generate", R"({"description":"Python专家"})", 200),
            Json({{"name", "Py"}, {"avatar", "🐍"}, {"description", "d"}, {"system_prompt", "s"}}));
  EXPECT_EQ(model_->last.max_tokens, 800);
  EXPECT_TRUE(model_->last.messages[0].content.ends_with("用户描述: Python专家\n\n请返回JSON："));

  // A reasoning model's thinking (braces and all) is set aside.
  model_->reply = "<think>a {\"name\":\"guess\"}?</think>\n```json\n{\"name\":\"Py2\",\"avatar\":\"🐍\"}\n```";
  EXPECT_EQ(call("POST", "/api/contacts/generate", R"({"description":"Python专家"})", 200)["name"], "Py2");

  model_->reply = "not json";
  Json fallback = call("POST", "/api/contacts/generate", R"({"description":"x"})", 200);
  EXPECT_EQ(fallback["error"], "Failed to parse AI response");
  EXPECT_EQ(fallback["avatar"], "🤖");
  EXPECT_EQ(fallback["system_prompt"], "not json");

  model_->error = "HTTP 500: boom";
  EXPECT_EQ(call("POST", "/api/contacts/generate", R"({"description":"x"})", 500), "LLM error: HTTP 500: boom\n");
  EXPECT_EQ(call("POST", "/api/contacts/generate", R"({"description":""})", 400), "description required\n");
  with_model_ = false;
  call("POST", "/api/contacts/generate", R"({"description":"x"})", 503);
}

// A discussion started over HTTP is told to every open page as one asked from a page is: its
// question first, under the id it is stored by, then its steps, answers, report and end, each
// naming the question; one that fails under way ends on every page with its error.
TEST_F(ContactRoutesTest, TriggeredDiscussionsReachEveryPageAsAskedOnes) {
  const std::string id = make_group_of_two();
  auto page = open_settled_page();
  ASSERT_TRUE(page.has_value());
  auto other = open_settled_page();
  ASSERT_TRUE(other.has_value());

  EXPECT_EQ(call("POST", "/api/group/trigger", R"({"group_id":")" + id + R"(","message":"go"})", 200),
            Json({{"status", "triggered"}, {"group", "G"}, {"members", "2"}}));
  const std::vector<std::string> discussion{"chat_question|go",
                                            "thinking|🔍 定时讨论启动，2位成员即将参与讨论...",
                                            "thinking|🧠 planning 正在思考...",
                                            "thinking|A 正在思考...",
                                            "group_response|",
                                            "thinking|B 正在思考...",
                                            "group_response|",
                                            "group_report|",
                                            "group_discussion_end|"};
  std::vector<Json> ends;
  std::set<std::string> named;  // the question ids the frames name
  for (auto* p : {&*page, &*other}) {
    Json last;
    const std::vector<std::string> seen = frames_until_end(*p, last, [&](const Json& f) {
      EXPECT_EQ(f.value("group_id", ""), id) << f.dump();
      named.insert(f.value("message_id", ""));
      if (f.value("type", "") == "chat_question") {
        EXPECT_EQ(f.value("source", ""), "scheduled");
      }
      EXPECT_FALSE(f.contains("record_id")) << f.dump();
      const std::string type = f.value("type", "");
      return type + "|" + (type == "thinking" || type == "chat_question" ? f.value("text", "") : "");
    });
    EXPECT_EQ(seen, discussion);
    ends.push_back(last);
  }
  ASSERT_TRUE(ends[0].contains("data")) << ends[0].dump();
  EXPECT_EQ(ends[0]["data"][1]["text"], "hi from B");
  EXPECT_FALSE(ends[0]["data"][1].contains("mentions"));
  EXPECT_EQ(ends[1]["data"], ends[0]["data"]);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].source, "scheduled");
  EXPECT_EQ(asked_[0].user_name, "定时任务");
  EXPECT_EQ(asked_[0].chat_id, "g-" + id);
  EXPECT_EQ(asked_[0].record_id, asked_[0].id);
  EXPECT_EQ(named, std::set<std::string>{asked_[0].id});

  failure_ = "model down";
  call("POST", "/api/group/trigger", R"({"group_id":")" + id + R"(","message":"again"})", 200);
  for (auto* p : {&*page, &*other}) {
    EXPECT_EQ(ConsoleFixture::frame_of_type(*p, "chat_question").value("text", ""), "again");
    EXPECT_EQ(ConsoleFixture::frame_of_type(*p, "chat_response").value("text", ""), "群聊讨论出错: model down");
  }

  EXPECT_EQ(call("POST", "/api/group/trigger", R"({"group_id":"","message":"go"})", 400),
            "group_id and message are required\n");
  EXPECT_EQ(call("POST", "/api/group/trigger", R"({"group_id":"grp-x","message":"go"})", 404), "group not found\n");
}

// A discussion asked from a page: the asking page hears all of it; once it goes ahead the other
// open pages are shown the question and hear the same discussion after it (a refusal stays with
// the asking page).
TEST_F(ContactRoutesTest, ADiscussionAskedFromAPageReachesEveryOpenPage) {
  const std::string id = make_group_of_two();
  auto page = open_settled_page();
  ASSERT_TRUE(page.has_value());
  auto other = open_settled_page();
  ASSERT_TRUE(other.has_value());
  const auto describe = [&id](const Json& f) {
    EXPECT_EQ(f.value("group_id", ""), id) << f.dump();
    const std::string type = f.value("type", "");
    return type + "|" + (type == "thinking" ? f.value("text", "") : "");
  };
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"讨论一下","group_id":")" + id + R"("})"));
  Json first = next_frame(*page);
  Json last;
  std::vector<std::string> seen = frames_until_end(*page, last, describe);
  const std::vector<std::string> discussion{"thinking|🧠 planning 正在思考...", "thinking|A 正在思考...",
                                            "group_response|",  "thinking|B 正在思考...",
                                            "group_response|",  "group_report|",
                                            "group_discussion_end|"};
  EXPECT_EQ(seen, discussion);
  ASSERT_TRUE(last.contains("data"));
  EXPECT_EQ(last["data"][0]["contact_name"], "A");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].source, "webui");
  EXPECT_EQ(asked_[0].user_name, "WebUI User");
  // The first step names the id the question is stored under, to the page that asked it.
  EXPECT_EQ(describe(first), "thinking|🔍 正在搜索相关数据，2位成员即将参与讨论...");
  EXPECT_EQ(first.value("record_id", ""), asked_[0].id);

  // The other open page is shown the question, for the group and under the id it is stored by
  // (the asking page, which drew it already, got no copy: its frames are all above), then the
  // same discussion; its first step binds none of that page's own questions.
  other->conn().set_deadline(std::chrono::steady_clock::now() + zuvo::testing::kWait);
  Json question = next_frame(*other);
  EXPECT_EQ(question.value("type", ""), "chat_question");
  EXPECT_EQ(question.value("text", ""), "讨论一下");
  EXPECT_EQ(question.value("group_id", ""), id);
  EXPECT_EQ(question.value("contact_id", ""), "");
  EXPECT_EQ(question.value("message_id", ""), asked_[0].id);
  EXPECT_FALSE(question.value("timestamp", "").empty());
  Json other_first = next_frame(*other);
  EXPECT_EQ(describe(other_first), describe(first));
  EXPECT_FALSE(other_first.contains("record_id"));
  Json other_last;
  EXPECT_EQ(frames_until_end(*other, other_last, describe), discussion);
  EXPECT_EQ(other_last["data"], last["data"]);

  // A discussion that fails once under way ends on every page, with the same word.
  failure_ = "model down";
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"再讨论","group_id":")" + id + R"("})"));
  const Json failed = ConsoleFixture::frame_of_type(*page, "chat_response");
  EXPECT_EQ(failed.value("text", ""), "群聊讨论出错: model down");
  EXPECT_EQ(ConsoleFixture::frame_of_type(*other, "chat_question").value("text", ""), "再讨论");
  EXPECT_EQ(ConsoleFixture::frame_of_type(*other, "chat_response").value("text", ""), failed.value("text", ""));

  // A question to a group that is not there is refused to the asking page, and shown to no other.
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"x","group_id":"grp-none"})"));
  Json refused = ConsoleFixture::frame_of_type(*page, "chat_response");
  EXPECT_EQ(refused.value("text", ""), "群组不存在");
  // Named for the group, so that the page that asked shows it and closes the question.
  EXPECT_EQ(refused.value("group_id", ""), "grp-none");
  EXPECT_FALSE(refused.contains("timestamp"));
  ASSERT_TRUE(other->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_frame(*other).value("type", ""), "pong");
}

// A page that opens the group's chat while a discussion runs, or turns to it, is sent what came of
// it so far once, after the history (the question, the members' answers, the open card's steps),
// then the rest live; nothing of it is left to resume once it ended.
void ContactRoutesTest::expect_resumed_mid_discussion(bool triggered) {
  const std::string id = make_group_of_two();
  {
    std::lock_guard lock(mu_);
    hold_later_members_ = true;
  }
  // A failed check does not leave the discussion waiting.
  struct Released {
    std::function<void()> release;
    ~Released() { release(); }
  } released{[this] { release(); }};
  auto page = open_settled_page();
  ASSERT_TRUE(page.has_value());
  auto turning = open_settled_page();  // shows another chat until it turns to the group
  ASSERT_TRUE(turning.has_value());
  if (triggered) {
    call("POST", "/api/group/trigger", R"({"group_id":")" + id + R"(","message":"讨论一下"})", 200);
  } else {
    ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"讨论一下","group_id":")" + id + R"("})"));
  }
  page->conn().set_deadline(std::chrono::steady_clock::now() + zuvo::testing::kWait);
  for (int i = 0; i < 10 && next_frame(*page).value("text", "") != "B 正在思考..."; ++i) {
  }
  page->conn().set_deadline(std::nullopt);
  ASSERT_EQ(asked_.size(), 1u);
  const std::string question_id = asked_[0].id;

  auto opened = open_page("/ws?chat_id=g-" + id);
  ASSERT_TRUE(opened.has_value());
  opened->conn().set_deadline(std::chrono::steady_clock::now() + zuvo::testing::kWait);
  EXPECT_EQ(next_frame(*opened).value("type", ""), "connected");
  EXPECT_EQ(next_frame(*opened).value("type", ""), "chat_history");
  ASSERT_TRUE(turning->send_text(R"({"type":"resume","group_id":")" + id + R"("})"));
  for (auto* p : {&*opened, &*turning}) {
    const Json resume = ConsoleFixture::frame_of_type(*p, "stream_resume");
    ASSERT_TRUE(resume.contains("data")) << resume.dump();
    ASSERT_EQ(resume["data"]["answers"].size(), 1u) << resume.dump();
    const Json& discussion = resume["data"]["answers"][0];
    EXPECT_EQ(discussion["message_id"], question_id);
    EXPECT_EQ(discussion["question"], "讨论一下");
    // A scheduler's question is drawn as a scheduled run's prompt, as the history draws it.
    EXPECT_EQ(discussion.value("question_source", ""), triggered ? "scheduled" : "");
    EXPECT_FALSE(discussion.value("question_time", "").empty());
    ASSERT_EQ(discussion["group_responses"].size(), 1u);
    EXPECT_EQ(json_parse(discussion["group_responses"][0].get<std::string>())->value("contact_id", ""),
              contacts_->get_group_members(id)->front().id);
    // The open card: the steps since the first member answered.
    EXPECT_EQ(discussion["think_steps"], Json::array({"B 正在思考..."}));
    EXPECT_EQ(discussion["streaming"], false);
    EXPECT_EQ(discussion["ended"], false);
    EXPECT_FALSE(discussion.contains("group_report"));
  }

  // The rest comes live, naming the question; the first member's answer does not come again.
  release();
  const auto describe = [&](const Json& f) {
    EXPECT_EQ(f.value("message_id", ""), question_id) << f.dump();
    EXPECT_FALSE(f.contains("record_id"));
    return f.value("type", "");
  };
  const std::vector<std::string> rest{"group_response", "group_report", "group_discussion_end"};
  for (auto* p : {&*opened, &*turning}) {
    Json last;
    EXPECT_EQ(frames_until_end(*p, last, describe), rest);
  }
  // Ended: a page that opens the chat now draws the history alone.
  auto late = open_settled_page("/ws?chat_id=g-" + id);
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_frame(*late).value("type", ""), "pong");
}

TEST_F(ContactRoutesTest, APageOpenedMidDiscussionResumesWhatCameOnceThenHearsTheRest) {
  expect_resumed_mid_discussion(false);
}

TEST_F(ContactRoutesTest, APageOpenedMidTriggeredDiscussionResumesWhatCameOnceThenHearsTheRest) {
  expect_resumed_mid_discussion(true);
}

TEST_F(ContactRoutesTest, TriggersShareTheDiscussionCapAndStopWithTheConsole) {
  const std::string id = make_group_of_two();
  const std::string body = R"({"group_id":")" + id + R"(","message":"go"})";
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("POST", "/api/group/trigger", body, 200)["status"], "triggered") << i;
  EXPECT_EQ(call("POST", "/api/group/trigger", body, 503), "⚠️ 系统繁忙，请稍后再试。\n");
  EXPECT_TRUE(logs_.has("group discussions at their limit, trigger refused"));
  // A page asking for one more hears the same.
  auto page = open_settled_page();
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"x","group_id":")" + id + R"("})"));
  EXPECT_EQ(ConsoleFixture::frame_of_type(*page, "chat_response").value("text", ""), "⚠️ 系统繁忙，请稍后再试。");
  EXPECT_TRUE(eventually([&] { return held() == 4; }));
  release();
  EXPECT_TRUE(eventually([&] {
    auto r = zuvo::testing::http_request(port_, "POST", "/api/group/trigger", body, kJson);
    return r && r->status == 200;
  }));
  stop();
  EXPECT_EQ(console_->start_discussion("late", [](const Context&) {}), WebUIGateway::DiscussionStart::kStopping);
}

TEST_F(ContactRoutesTest, FailedWritesOfADiscussionAreLoggedByKind) {
  const std::string id = make_group_of_two();
  int writes = 0;
  services_.group_discussion(Context::background(),
                             GroupQuestion{.message_id = "question-1", .group_id = id, .text = "x", .client_id = "client-1"},
                             DiscussionPages{.asker = [&writes](const std::string&) -> Status {
                               ++writes;
                               return fail("connection closed", Errc::kClosed);
                             },
                                             .asked = {},
                                             .told = {}});
  EXPECT_GT(writes, 5);
  for (std::string_view kind : {"thinking", "response", "report"}) {
    EXPECT_TRUE(logs_.has({"group stream write failed (" + std::string(kind) + ")", "connection closed"})) << kind;
  }
  EXPECT_EQ(logs_.count("group stream write failed (thinking)"), 3);  // the plan and the two members
}

TEST(GroupTimeLimitTest, SixtySecondsAMemberPlusFortyFiveAtMostFiveMinutes) {
  EXPECT_EQ(group_time_limit(2), 165s);
  EXPECT_EQ(group_time_limit(4), 285s);
  EXPECT_EQ(group_time_limit(5), 300s);
  EXPECT_EQ(group_time_limit(50), 300s);
}

}  // namespace
}  // namespace zuvo::gateway::webui
