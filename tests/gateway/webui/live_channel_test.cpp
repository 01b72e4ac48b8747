// The live channel over real sockets: frames in order, history on connect, stream resume, chat
// frames becoming messages for the agent, greetings, and pages that stop reading.
#include <sys/socket.h>

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tuple>

#include "agent/request_context.h"
#include "agent/stream_events.h"
#include "base/files.h"
#include "base/text.h"
#include "console_fixture.h"
#include "support/thread_count.h"
#include "support/waits.h"

namespace zuvo::gateway::webui::testing {
namespace {

class LiveChannelTest : public ConsoleFixture {};

TEST_F(LiveChannelTest, ChatFrameReachesTheAgentAndItsStreamArrivesInOrder) {
  start();
  auto page = open_settled_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(page) << page.error().text();
  auto other = open_settled_page();
  ASSERT_TRUE(other) << other.error().text();

  ASSERT_TRUE(page->send_text(
      R"({"type":"chat","text":"hello <b>","contact_id":"alice","quote_text":"earlier","quote_role":"assistant","attachments":[1]})"));
  Json ack = next_frame(*page);
  EXPECT_EQ(ack.value("type", ""), "thinking");
  EXPECT_EQ(ack.value("text", ""), "Received, processing...");

  auto msg = inbound_.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->source, "webui");
  EXPECT_EQ(msg->chat_id, "c-alice");
  EXPECT_EQ(msg->contact_id, "alice");
  EXPECT_EQ(msg->text, "hello <b>");
  EXPECT_EQ(msg->user_name, "WebUI User");
  EXPECT_EQ(msg->id.size(), 36u);
  EXPECT_EQ(msg->user_id.size(), 36u);
  EXPECT_EQ(msg->group_id, "");
  EXPECT_EQ(msg->metadata, (std::map<std::string, std::string>{{"quote_text", "earlier"}, {"quote_role", "assistant"}}));

  // The other open page is shown the question as it was sent, under the id it is stored by, before
  // any frame of its answer; the asking page drew it already and gets no copy.
  Json asked = next_frame(*other);
  ASSERT_EQ(asked.value("type", ""), "chat_question");
  EXPECT_EQ(asked.value("text", ""), "hello <b>");
  EXPECT_EQ(asked.value("contact_id", ""), "alice");
  EXPECT_EQ(asked.value("quote_text", ""), "earlier");
  EXPECT_EQ(asked.value("quote_role", ""), "assistant");
  EXPECT_EQ(asked.value("message_id", ""), msg->id);
  EXPECT_EQ(msg->record_id, msg->id);
  EXPECT_FALSE(asked.value("timestamp", "").empty());

  // The agent streams its answer; every page gets every event, in order.
  const std::vector<std::pair<std::string, std::string>> events = {
      {"thinking", "looking"}, {"chat_stream_start", ""}, {"chat_stream", "Hel"},
      {"chat_stream", "lo & bye"}, {"chat_stream_end", ""}};
  for (const auto& [type, content] : events) ASSERT_TRUE(console_->send_stream(Context::background(), "c-alice", type, content));
  ASSERT_TRUE(console_->send(Context::background(), "c-alice", "Hello & bye"));
  for (auto* p : {&*page, &*other}) {
    for (const auto& [type, content] : events) {
      Json f = next_frame(*p);
      EXPECT_EQ(f.value("type", ""), type);
      EXPECT_EQ(f.value("text", ""), content);
      EXPECT_EQ(f.value("contact_id", ""), "alice");
      EXPECT_FALSE(f.value("timestamp", "").empty());
    }
    Json done = next_frame(*p);
    EXPECT_EQ(done.value("type", ""), "chat_response");
    EXPECT_EQ(done.value("text", ""), "Hello & bye");
  }
}

// Answers of one chat that overlap: every frame names the message it answers (the acknowledgement
// included), and a page that connects meanwhile resumes each answer apart, with its own steps.
TEST_F(LiveChannelTest, FramesNameTheirMessageAndOverlappingAnswersResumeApart) {
  start();
  auto page = open_settled_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(page) << page.error().text();
  std::vector<agent::Message> asked;
  for (const char* text : {"alpha", "bravo", "charlie"}) {
    ASSERT_TRUE(page->send_text(fmt::format(R"({{"type":"chat","text":"{}","contact_id":"alice"}})", text)));
    Json ack = next_frame(*page);
    auto msg = inbound_.pop(Context::background().with_timeout(10s));
    ASSERT_TRUE(msg);
    EXPECT_EQ(ack.value("type", ""), "thinking");
    EXPECT_EQ(ack.value("message_id", ""), msg->id);
    EXPECT_EQ(ack.value("contact_id", ""), "alice");
    // Stored under the same id, so that a page finds the question of an answer under way.
    EXPECT_EQ(msg->record_id, msg->id);
    asked.push_back(*msg);
  }

  const auto emit = [&](std::size_t i, const std::string& type, const std::string& content) {
    ASSERT_TRUE(console_->send_stream(agent::with_request_ids(Context::background(), asked[i]), "c-alice", type, content));
  };
  emit(0, "chat_stream_start", "");
  emit(1, "thinking", "🔧 read_file");
  emit(0, "chat_stream", "alpha:0 ");
  emit(2, "chat_stream_start", "");
  emit(2, "chat_stream", "charlie:0 ");
  emit(0, "chat_stream", "alpha:1 ");
  ASSERT_TRUE(console_->send(agent::with_request_ids(Context::background(), asked[1]), "c-alice", "bravo whole"));
  const std::vector<std::pair<std::size_t, std::string>> sent = {{0, "chat_stream_start"}, {1, "thinking"},
                                                                  {0, "chat_stream"},       {2, "chat_stream_start"},
                                                                  {2, "chat_stream"},       {0, "chat_stream"},
                                                                  {1, "chat_response"}};
  for (const auto& [i, type] : sent) {
    Json f = next_frame(*page);
    EXPECT_EQ(f.value("type", ""), type);
    EXPECT_EQ(f.value("message_id", ""), asked[i].id);
  }

  auto late = open_settled_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(late);
  Json resume = next_frame(*late);
  ASSERT_EQ(resume.value("type", ""), "stream_resume");
  const Json& answers = resume["data"]["answers"];
  ASSERT_EQ(answers.size(), 3u);
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string, bool>> want = {
      {asked[0].id, {"Received, processing..."}, "alpha:0 alpha:1 ", true},
      {asked[1].id, {"Received, processing...", "🔧 read_file"}, "bravo whole", false},
      {asked[2].id, {"Received, processing..."}, "charlie:0 ", true},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [id, steps, text, streaming] = want[i];
    EXPECT_EQ(answers[i]["message_id"], id);
    EXPECT_EQ(answers[i]["think_steps"], Json(steps));
    EXPECT_EQ(answers[i]["stream_text"], text);
    EXPECT_EQ(answers[i]["streaming"], streaming);
  }
}

TEST_F(LiveChannelTest, ChatFrameVariantsBecomeTheRightMessages) {
  struct Case {
    const char* name;
    const char* frame;
    std::string chat_id, contact_id, group_id;
    std::map<std::string, std::string> metadata;
  };
  const Case cases[] = {
      {"no contact", R"({"type":"chat","text":"hi"})", "c-zuvo-default", "", "", {}},
      {"group without contact manager", R"({"type":"chat","text":"hi","group_id":"g7","contact_id":"bob"})",
       "c-bob", "bob", "g7", {}},
      {"role without quote", R"({"type":"chat","text":"x","quote_role":"user"})", "c-zuvo-default", "", "", {}},
      {"quote without role", R"({"type":"chat","text":"x","quote_text":"q"})", "c-zuvo-default", "", "",
       {{"quote_text", "q"}, {"quote_role", ""}}},
      {"binary-safe keys in other case", R"({"TYPE":"chat","Text":"x","Contact_ID":"eve"})", "c-eve", "eve", "", {}},
  };
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(page->send_text(c.frame));
    EXPECT_EQ(next_frame(*page).value("type", ""), "thinking");
    auto msg = inbound_.pop(Context::background().with_timeout(10s));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->chat_id, c.chat_id);
    EXPECT_EQ(msg->contact_id, c.contact_id);
    EXPECT_EQ(msg->group_id, c.group_id);
    EXPECT_EQ(msg->metadata, c.metadata);
  }
}

// Each message that finds no room for the whole offer limit is answered busy, naming the message
// it refuses, on the page that asked. A page's later frame is read and acknowledged while an
// earlier one waits.
TEST_F(LiveChannelTest, FullInboundQueueAnswersEachWaitingMessageBusyToTheAskingPageOnly) {
  start();
  while (inbound_.try_push(agent::Message{})) {
  }
  auto asking = open_settled_page();
  ASSERT_TRUE(asking);
  auto other = open_settled_page();
  ASSERT_TRUE(other);
  ASSERT_TRUE(asking->send_text(R"({"type":"chat","text":"anyone?","contact_id":"bob"})"));
  ASSERT_TRUE(asking->send_text(R"({"type":"chat","text":"still there?","contact_id":"bob"})"));
  std::vector<std::string> acknowledged;
  for (int i = 0; i < 2; ++i) {
    Json ack = next_frame(*asking);
    EXPECT_EQ(ack.value("type", ""), "thinking") << ack.dump();
    acknowledged.push_back(ack.value("message_id", ""));
  }
  ASSERT_FALSE(acknowledged[0].empty());
  ASSERT_NE(acknowledged[0], acknowledged[1]);
  // The messages wait in line for room for the offer limit of the console's clock (ten seconds)
  // from their arrival: one wait on the clock for the first in line; the status loop sleeps on
  // the clock as well.
  ASSERT_TRUE(clock_.wait_for_sleepers(2, 10s));
  clock_.advance(10s - 1ms);
  ASSERT_TRUE(clock_.wait_for_settled(2, 10s));
  EXPECT_EQ(logs_.count({"message channel full, dropping message"}), 0) << "given up before the limit";
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return logs_.count({"message channel full, dropping message", "chat_id=c-bob"}) == 1; }))
      << ::testing::PrintToString(logs_.lines());
  for (const auto& id : acknowledged) {
    Json busy = frame_of_type(*asking, "chat_response");
    EXPECT_EQ(busy.value("text", ""), "⚠️ 系统繁忙，请稍后再试。");
    EXPECT_EQ(busy.value("contact_id", ""), "bob");
    EXPECT_EQ(busy.value("message_id", ""), id) << "each refusal names its own message, in order";
  }
  // The other page got nothing of it (status reports aside).
  ASSERT_TRUE(other->send_text(R"({"type":"ping"})"));
  for (Json f = next_frame(*other); f.value("type", "") != "pong"; f = next_frame(*other)) {
    ASSERT_FALSE(f.empty()) << "no pong";
    EXPECT_NE(f.value("type", ""), "chat_response");
  }
  // Acknowledged but never taken: no answer of it is left for a page that connects.
  auto late = open_settled_page("/ws?chat_id=c-bob");
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(frame_of_type(*late, "pong").value("type", ""), "pong");
  EXPECT_EQ(logs_.count({"sent stream resume to reconnected client"}), 0);
}

// Busy is answered only when the queue had no room for all of the offer limit. Frames that find
// room never wait; a crowd waits in line, each taken as room comes, and each frame of it is
// answered busy at its limit when no room came.
TEST_F(LiveChannelTest, ACrowdOfPagesIsBusyOnlyWhenTheQueueHadNoRoomForTheLimit) {
  constexpr int kPages = 80;  // more than the queue (32) and the server's workers (64)
  auto journal = std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                          zuvo::testing::test_env(clock_, logs_.logger()));
  start(journal);
  std::vector<LoopbackWebSocket> pages;
  for (int i = 0; i < kPages; ++i) {
    auto page = open_settled_page();
    ASSERT_TRUE(page) << page.error().text();
    pages.push_back(std::move(*page));
  }
  auto fill_queue = [&] {
    agent::Message filler;
    filler.text = "filler";
    while (journaled_->try_push(filler)) {
    }
  };
  // The first `n` pages send one chat frame each at once; each is acknowledged.
  auto send_all = [&](const std::string& round, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(pages[i].send_text(R"({"type":"chat","text":")" + round + std::to_string(i) + R"("})"));
    }
    for (int i = 0; i < n; ++i) {
      Json f = frame_of_type(pages[i], "thinking");
      ASSERT_EQ(f.value("text", ""), "Received, processing...") << round << i << " " << f.dump();
    }
  };
  // What the agent's run loop took, fillers aside.
  std::mutex taken_mu;
  std::set<std::string> taken;
  Context drain_ctx = Context::background().with_cancel();
  std::jthread drain;
  struct EndDrain {
    Context ctx;
    ~EndDrain() { ctx.cancel(); }  // before `drain` is joined, also when a check stops the test
  } end_drain{drain_ctx};
  auto start_draining = [&] {
    drain = std::jthread([&] {
      while (auto msg = journaled_->pop(drain_ctx)) {
        std::lock_guard lock(taken_mu);
        if (msg->text != "filler") taken.insert(msg->text);
      }
    });
  };
  auto taken_count = [&] {
    std::lock_guard lock(taken_mu);
    return taken.size();
  };

  // A full queue whose room comes within the limit: every frame waits in line and is taken. The
  // waiting holds none of the server's workers: the console's API answers meanwhile.
  fill_queue();
  send_all("a", kPages);
  ASSERT_TRUE(clock_.wait_for_sleepers(2, zuvo::testing::kWait));  // the first in line's limit, the status loop
  auto history = zuvo::testing::http_request(port_, "GET", "/api/chat/history");
  ASSERT_TRUE(history) << history.error().text();
  EXPECT_EQ(history->status, 200);
  clock_.advance(9s);
  ASSERT_TRUE(clock_.wait_for_settled(2, zuvo::testing::kWait));
  start_draining();
  ASSERT_TRUE(eventually([&] { return taken_count() == static_cast<std::size_t>(kPages); }, zuvo::testing::kWait)) << taken_count();

  // A burst that the draining queue takes: nothing waits long, everything is taken.
  send_all("b", kPages);
  ASSERT_TRUE(eventually([&] { return taken_count() == 2u * kPages; }, zuvo::testing::kWait)) << taken_count();
  EXPECT_EQ(logs_.count({"message channel full, dropping message"}), 0);
  for (auto& page : pages) {
    ASSERT_TRUE(page.send_text(R"({"type":"ping"})"));
    for (Json f = next_frame(page); f.value("type", "") != "pong"; f = next_frame(page)) {
      ASSERT_FALSE(f.empty()) << "no pong";
      EXPECT_NE(f.value("type", ""), "chat_response") << f.dump();
    }
  }

  // No room for the whole limit: every frame in line is answered busy then, not before.
  drain_ctx.cancel();
  drain.join();
  fill_queue();
  constexpr int kLate = 20;
  send_all("c", kLate);
  ASSERT_TRUE(clock_.wait_for_sleepers(2, zuvo::testing::kWait));
  clock_.advance(10s - 1ms);
  ASSERT_TRUE(clock_.wait_for_settled(2, zuvo::testing::kWait));
  EXPECT_EQ(logs_.count({"message channel full, dropping message"}), 0) << "given up before the limit";
  clock_.advance(1ms);
  for (int i = 0; i < kLate; ++i) {
    EXPECT_EQ(frame_of_type(pages[i], "chat_response").value("text", ""), "⚠️ 系统繁忙，请稍后再试。") << i;
  }
  EXPECT_EQ(journaled_->size(), journaled_->capacity());
}

// A stop while acknowledged messages wait in line for room loses none of them and tells no page
// "busy": their records stay for the next start, as a crash would leave them.
TEST_F(LiveChannelTest, AStopKeepsTheMessagesWaitingInLineAndAnswersNoneBusy) {
  auto journal = std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                          zuvo::testing::test_env(clock_, logs_.logger()));
  start(journal);
  agent::Message filler;
  filler.text = "filler";
  while (journaled_->try_push(filler)) {
  }
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  constexpr int kWaiting = 3;
  for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"waiting"})"));
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(frame_of_type(*page, "thinking").value("text", ""), "Received, processing...");
  ASSERT_TRUE(clock_.wait_for_sleepers(2, zuvo::testing::kWait));  // the first in line's limit, the status loop
  stop();
  for (Json f = next_frame(*page); !f.empty(); f = next_frame(*page)) EXPECT_NE(f.value("type", ""), "chat_response") << f.dump();
  EXPECT_EQ(logs_.count({"message channel full, dropping message"}), 0);
  EXPECT_EQ(journal->count(), journaled_->capacity() + kWaiting);
  EXPECT_EQ(logs_.count({"inbound message kept for the next start: the run is stopping"}), kWaiting);
}

// A message acknowledged as received is not lost when its page goes while it waits: it is taken
// once room comes, and when none comes its refusal reaches the pages still open, naming it (a
// page that resumed its card closes it).
TEST_F(LiveChannelTest, AWaitingMessageOutlivesItsPage) {
  start();
  while (inbound_.try_push(agent::Message{})) {
  }
  auto watching = open_settled_page();
  ASSERT_TRUE(watching);
  auto send_and_leave = [&](const std::string& text) {
    auto leaving = open_settled_page();
    EXPECT_TRUE(leaving);
    if (!leaving) return std::string();
    EXPECT_TRUE(leaving->send_text(R"({"type":"chat","text":")" + text + R"("})"));
    const std::string id = frame_of_type(*leaving, "thinking").value("message_id", "");
    leaving->conn().close();
    EXPECT_TRUE(wait_clients(1));
    return id;
  };

  send_and_leave("taken later");
  ASSERT_TRUE(clock_.wait_for_sleepers(2, zuvo::testing::kWait));
  ASSERT_TRUE(inbound_.try_pop());
  ASSERT_TRUE(eventually([&] { return inbound_.size() == inbound_.capacity(); }));
  std::vector<std::string> texts;
  while (auto m = inbound_.try_pop()) texts.push_back(m->text);
  EXPECT_EQ(texts.back(), "taken later");

  while (inbound_.try_push(agent::Message{})) {
  }
  const std::string refused = send_and_leave("refused later");
  ASSERT_FALSE(refused.empty());
  ASSERT_TRUE(clock_.wait_for_sleepers(2, zuvo::testing::kWait));
  clock_.advance(10s);
  Json busy = frame_of_type(*watching, "chat_response");
  EXPECT_EQ(busy.value("text", ""), "⚠️ 系统繁忙，请稍后再试。");
  EXPECT_EQ(busy.value("message_id", ""), refused);
}

// The line of waiting messages is bounded: a page that sends faster than the queue drains gets
// the message that would take the line over 64 MB of text refused at once, naming it.
TEST_F(LiveChannelTest, TheLineOfWaitingMessagesIsBounded) {
  start();
  while (inbound_.try_push(agent::Message{})) {
  }
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  constexpr int kFit = 68;  // the first in line waits for room, 67 MB of text fit in 64 MiB behind it
  const std::string frame = R"({"type":"chat","text":")" + std::string(1000000, 'x') + R"("})";
  for (int i = 0; i <= kFit; ++i) ASSERT_TRUE(page->send_text(frame));
  std::vector<std::string> ids;
  for (int i = 0; i <= kFit; ++i) ids.push_back(frame_of_type(*page, "thinking").value("message_id", ""));
  Json busy = frame_of_type(*page, "chat_response");
  EXPECT_EQ(busy.value("text", ""), "⚠️ 系统繁忙，请稍后再试。");
  EXPECT_EQ(busy.value("message_id", ""), ids.back()) << "refused before its limit, the others still wait";
}

// A frame over the channel's limit (1 MB) is refused with a frame that says so and names the
// limit; the connection goes on and nothing of it reaches the agent.
TEST_F(LiveChannelTest, AFrameOverTheLimitIsRefusedAndTheConnectionGoesOn) {
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":")" + std::string(3u << 19, 'x') + R"("})"));
  Json refused = next_frame(*page);
  EXPECT_EQ(refused.value("type", ""), "error") << refused.dump();
  EXPECT_NE(refused.value("text", "").find("1.5 MB"), std::string::npos) << refused.value("text", "");
  EXPECT_NE(refused.value("text", "").find("上限"), std::string::npos) << refused.value("text", "");
  EXPECT_EQ(inbound_.size(), 0u);
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"short"})"));
  EXPECT_EQ(frame_of_type(*page, "thinking").value("text", ""), "Received, processing...");
  auto msg = inbound_.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "short");
}

// A chat frame that shows nothing (empty, only white space, or only zero-width, control or format
// characters; to a contact or a group too) is refused with a plain reason, never acknowledged and
// never handed to the agent.
TEST_F(LiveChannelTest, BlankChatFramesAreRefusedNotAcknowledged) {
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  for (const char* frame : {R"({"type":"chat","text":""})", R"({"type":"chat","text":"   "})",
                            R"({"type":"chat","text":" \n\t\u3000 ","contact_id":"bob"})",
                            R"({"type":"chat","group_id":"g1","text":"  "})", R"({"type":"chat"})",
                            R"({"type":"chat","text":"\u200b\u200c\u200d\u2060\ufeff"})",
                            R"({"type":"chat","text":"\u0000\u0000\u0000"})",
                            R"({"type":"chat","text":"\u202e\u00ad\u0007\u3164","contact_id":"bob"})",
                            R"({"type":"chat","group_id":"g1","text":"\u200b"})"}) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(page->send_text(frame));
    Json refused = next_frame(*page);
    EXPECT_EQ(refused.value("type", ""), "error") << refused.dump();
    EXPECT_EQ(refused.value("text", ""), "⚠️ 消息是空的，没有被接收。请输入内容后再发送。");
  }
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":" real question "})"));
  EXPECT_EQ(next_frame(*page).value("text", ""), "Received, processing...");
  auto msg = inbound_.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, " real question ");
  EXPECT_EQ(inbound_.size(), 0u);
}

// A frame the console cannot read is refused with a reply the page shows, never dropped in
// silence: a lone surrogate (half of an emoji cut by the page; JSON allows the escape, UTF-8 has
// no such character), to the owner's chat or a contact's, anywhere in the text, or text that is
// no JSON at all. Nothing reaches the agent and the connection goes on.
TEST_F(LiveChannelTest, ChatFramesThatCannotBeReadAreRefusedWithAReply) {
  constexpr std::string_view kUnreadable = "⚠️ 消息含有无法识别的字符或格式，没有被接收。请删除异常字符后重发。";
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  for (const char* frame : {R"({"type":"chat","text":"\ud800"})", R"({"type":"chat","text":"\udc00"})",
                            R"({"type":"chat","text":"half an emoji: \ud83d and the rest","contact_id":"bob"})",
                            R"({"type":"chat","text":"\ud83d\ud83d"})", R"({"type":"chat","text":"unclosed)",
                            "not json"}) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(page->send_text(frame));
    Json refused = next_frame(*page);
    EXPECT_EQ(refused.value("type", ""), "error") << refused.dump();
    EXPECT_EQ(refused.value("text", ""), kUnreadable);
    EXPECT_FALSE(refused.value("timestamp", "").empty());
  }
  EXPECT_EQ(inbound_.size(), 0u);
  EXPECT_EQ(logs_.count({"invalid ws message"}), 1) << "the warning is held back after the first";
  // A surrogate pair is a character like any other: the same connection is answered again.
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"a whole emoji \ud83d\ude00"})"));
  EXPECT_EQ(next_frame(*page).value("text", ""), "Received, processing...");
  auto msg = inbound_.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "a whole emoji \xF0\x9F\x98\x80");
}

// "Received" is said only of a message kept on disk. With the waiting folder unwritable (a full disk
// takes the same path) the page hears plainly that its message was not taken, and nothing reaches
// the agent; once the folder can be written again, messages are kept and acknowledged.
TEST_F(LiveChannelTest, AMessageThatCannotBeKeptOnDiskIsNotAcknowledged) {
  const auto waiting = dir_.path() / "pending";
  ASSERT_TRUE(write_file(waiting, "a file where the folder should be"));
  auto journal = std::make_shared<agent::PendingMessages>(waiting, zuvo::testing::test_env(clock_, logs_.logger()));
  start(journal);
  auto page = open_settled_page();
  ASSERT_TRUE(page);

  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"lost?","contact_id":"bob"})"));
  Json reply = next_frame(*page);
  EXPECT_EQ(reply.value("type", ""), "chat_response") << reply.dump();
  EXPECT_EQ(reply.value("text", ""), "⚠️ 消息未能保存到磁盘，没有被接收，请稍后重发。");
  EXPECT_EQ(reply.value("contact_id", ""), "bob");
  EXPECT_EQ(journaled_->size(), 0u);
  EXPECT_TRUE(logs_.has({"level=ERROR", "inbound message not kept on disk", "source=webui"}));

  ASSERT_TRUE(std::filesystem::remove(waiting));
  ASSERT_TRUE(page->send_text(R"({"type":"chat","text":"kept","contact_id":"bob"})"));
  EXPECT_EQ(next_frame(*page).value("text", ""), "Received, processing...");
  auto msg = journaled_->pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "kept");
  EXPECT_EQ(journal->count(), 1u);
}

TEST_F(LiveChannelTest, PingUnknownAndBrokenFramesKeepTheConnection) {
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send_text("not json"));
  ASSERT_TRUE(page->send_text("[1, 2]"));  // the same warning again is held back
  ASSERT_TRUE(page->send_text(R"({"type":"mystery","extra":{"a":1}})"));
  ASSERT_TRUE(page->send_frame(2, R"({"type":"ping"})"));  // binary frames are read too
  for (int broken = 0; broken < 2; ++broken) EXPECT_EQ(next_frame(*page).value("type", ""), "error");
  Json pong = next_frame(*page);
  EXPECT_EQ(pong.value("type", ""), "pong");
  EXPECT_FALSE(pong.value("timestamp", "").empty());
  EXPECT_EQ(logs_.count({"invalid ws message"}), 1);
  EXPECT_EQ(inbound_.size(), 0u);
}

TEST_F(LiveChannelTest, HistoryOnConnectOldestFirstAndFromTheEndpoint) {
  const Time t0 = clock_.now();
  memory_->add("c-zuvo-default", "m1", "user", "first", t0);
  memory_->add("c-zuvo-default", "m2", "assistant", "second <ok>", t0 + 1s);
  memory_->add("c-bob", "m3", "user", "bob's", t0 + 2s);
  // A scheduled run's prompt and answer: the prompt is told as the run's.
  memory_->add("c-bob", "m4", "user", "write the digest", t0 + 3s, "scheduled");
  memory_->add("c-bob", "m5", "assistant", "the digest", t0 + 4s, "scheduled");
  start();

  auto page = open_page();
  ASSERT_TRUE(page);
  Json connected = next_frame(*page);
  EXPECT_EQ(connected.value("type", ""), "connected");
  EXPECT_EQ(connected.value("text", "").size(), 36u);
  Json history = next_frame(*page);
  ASSERT_EQ(history.value("type", ""), "chat_history");
  ASSERT_EQ(history["data"].size(), 2u);
  EXPECT_EQ(history["data"][0]["id"], "m1");
  EXPECT_EQ(history["data"][1]["content"], "second <ok>");
  EXPECT_EQ(history["data"][1]["role"], "assistant");
  EXPECT_EQ(history["data"][0]["timestamp"], format_rfc3339(t0));
  EXPECT_FALSE(history.contains("partial"));
  EXPECT_EQ(memory_->last_limit(), 100);

  auto http = zuvo::testing::http_request(port_, "GET", "/api/chat/history?chat_id=c-bob");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->status, 200);
  EXPECT_EQ(http->headers.value("Content-Type"), "application/json; charset=utf-8");
  auto list = json_parse(http->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["content"], "bob's");
  EXPECT_FALSE((*list)[0].contains("source"));
  EXPECT_EQ((*list)[1]["source"], "scheduled");
  EXPECT_FALSE((*list)[2].contains("source"));
  auto empty = zuvo::testing::http_request(port_, "GET", "/api/chat/history?chat_id=c-nobody");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "[]\n");

  // An unreadable store: no history frame over the channel, 500 from the endpoint.
  memory_->set_failing(true);
  auto failed = zuvo::testing::http_request(port_, "GET", "/api/chat/history");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "load history: database is locked\n");
  auto second = open_page();
  ASSERT_TRUE(second);
  EXPECT_EQ(next_frame(*second).value("type", ""), "connected");
  ASSERT_TRUE(second->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_frame(*second).value("type", ""), "pong");  // no history came before it
  EXPECT_TRUE(logs_.has("failed to load chat history for client"));
}

// A stored question holds what was read of its files, under the names they were sent by: its
// history entry names each file as the page sent it (the quote's first, as the question is stored),
// so that the page draws them as it drew them live. Other messages name none.
TEST_F(LiveChannelTest, AStoredQuestionComesWithTheFilesItWasSentWith) {
  start();
  auto page = open_settled_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send_text(
      R"({"type":"chat","text":"see\n[file:/api/uploads/2.txt|notes.txt]\n[image:/api/uploads/3.png]","contact_id":"alice",)"
      R"("quote_text":"[file:/api/uploads/1.pdf|old.pdf]","quote_role":"user"})"));
  auto msg = inbound_.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(msg);
  const Time t0 = clock_.now();
  memory_->add("c-alice", msg->record_id, "user", "see\n\n\n--- 📄 附件内容: notes.txt ---\nthe notes\n--- 附件结束 ---", t0);
  memory_->add("c-alice", "a-1", "assistant", "read them", t0 + 1s);

  auto http = zuvo::testing::http_request(port_, "GET", "/api/chat/history?chat_id=c-alice");
  ASSERT_TRUE(http);
  auto list = json_parse(http->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["files"], *json_parse(R"([{"url":"/api/uploads/1.pdf","name":"old.pdf"},)"
                                             R"({"url":"/api/uploads/2.txt","name":"notes.txt"}])"));
  EXPECT_FALSE((*list)[1].contains("files"));
  auto again = open_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(again);
  next_frame(*again);  // connected
  Json pushed = next_frame(*again);
  ASSERT_EQ(pushed.value("type", ""), "chat_history");
  EXPECT_EQ(pushed["data"][0]["files"], (*list)[0]["files"]);
}

TEST_F(LiveChannelTest, TheHistoryPushedOnConnectIsBoundedAndTheEndpointHasAllOfIt) {
  // Twenty messages of 50 KB each: a megabyte of history.
  const Time t0 = clock_.now();
  for (int i = 0; i < 20; ++i) {
    memory_->add("c-zuvo-default", "m" + std::to_string(i), "user", std::string(50'000, static_cast<char>('a' + i)),
                 t0 + std::chrono::seconds(i));
  }
  start();
  auto page = open_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(next_frame(*page).value("type", ""), "connected");
  Json history = next_frame(*page);
  ASSERT_EQ(history.value("type", ""), "chat_history");
  // The newest messages that fit in 256 KiB, oldest of them first.
  ASSERT_EQ(history["data"].size(), 5u);
  EXPECT_EQ(history["data"][0]["id"], "m15");
  EXPECT_EQ(history["data"][4]["id"], "m19");
  // Marked as cut, so that the page reads the whole history from the endpoint.
  EXPECT_EQ(history.value("partial", false), true);
  EXPECT_TRUE(logs_.has({"pushed chat history to client", "messages=5"}));

  auto http = zuvo::testing::http_request(port_, "GET", "/api/chat/history");
  ASSERT_TRUE(http);
  auto all = json_parse(http->body);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 20u);
}

TEST_F(LiveChannelTest, PageThatReconnectsMidStreamResumesIt) {
  start();
  auto bg = Context::background();
  console_->send_stream(bg, "c-alice", "thinking", "step one");
  console_->send_stream(bg, "c-alice", "chat_stream_start", "");
  console_->send_stream(bg, "c-alice", "chat_stream", "partial ");
  console_->send_stream(bg, "c-nobody", "chat_stream", "recorded nowhere");

  auto page = open_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(page);
  EXPECT_EQ(next_frame(*page).value("type", ""), "connected");
  EXPECT_EQ(next_frame(*page).value("type", ""), "chat_history");
  Json resume = next_frame(*page);
  ASSERT_EQ(resume.value("type", ""), "stream_resume");
  EXPECT_EQ(resume["data"]["think_steps"], Json::array({"step one"}));
  EXPECT_EQ(resume["data"]["stream_text"], "partial ");
  EXPECT_EQ(resume["data"]["streaming"], true);
  console_->send_stream(bg, "c-alice", "chat_stream", "more");
  Json next = next_frame(*page);
  EXPECT_EQ(next.value("type", ""), "chat_stream");
  EXPECT_EQ(next.value("text", ""), "more");

  // A chat without a record gets no resume; "chat_stream" alone made none.
  auto quiet = open_settled_page("/ws?chat_id=c-nobody");
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(quiet->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_frame(*quiet).value("type", ""), "pong");

  // After the end the final text is kept for 30 s, then dropped.
  console_->send_stream(bg, "c-alice", "chat_response", "final answer");
  auto after = open_settled_page("/ws?chat_id=c-alice");
  ASSERT_TRUE(after);
  Json late = next_frame(*after);
  ASSERT_EQ(late.value("type", ""), "stream_resume");
  EXPECT_EQ(late["data"]["stream_text"], "final answer");
  EXPECT_EQ(late["data"]["streaming"], false);

  ASSERT_TRUE(clock_.wait_for_sleepers(2, 10s));  // the status loop and the clean-up
  clock_.advance(31s);
  ASSERT_TRUE(clock_.wait_for_settled(1, 10s));  // the status report went out before new pages open
  auto gone = [&] {
    auto p = open_settled_page("/ws?chat_id=c-alice");
    if (!p || !p->send_text(R"({"type":"ping"})")) return false;
    Json f = next_frame(*p);
    return f.value("type", "") == "pong";
  };
  EXPECT_TRUE(eventually(gone));
}

// A page that opens another chat asks with "resume" and gets that chat's answers under way, to
// itself only; a chat without any gets nothing.
TEST_F(LiveChannelTest, APageThatOpensAnotherChatResumesItsAnswers) {
  start();
  auto bg = Context::background();
  console_->send_stream(bg, "c-alice", "thinking", "step one");
  console_->send_stream(bg, "c-alice", "chat_stream_start", "");
  console_->send_stream(bg, "c-alice", "chat_stream", "the first half ");

  auto page = open_settled_page("/ws");
  auto other = open_settled_page("/ws");
  ASSERT_TRUE(page && other);
  ASSERT_TRUE(page->send_text(R"({"type":"resume","contact_id":"alice"})"));
  Json resume = next_frame(*page);
  ASSERT_EQ(resume.value("type", ""), "stream_resume");
  EXPECT_EQ(resume["data"]["think_steps"], Json::array({"step one"}));
  EXPECT_EQ(resume["data"]["stream_text"], "the first half ");
  EXPECT_EQ(resume["data"]["streaming"], true);
  console_->send_stream(bg, "c-alice", "chat_stream", "goes on");
  EXPECT_EQ(next_frame(*page).value("text", ""), "goes on");
  EXPECT_EQ(next_frame(*other).value("text", ""), "goes on") << "the other page got no resume before it";

  for (const char* frame : {R"({"type":"resume","contact_id":"nobody"})", R"({"type":"resume","group_id":"g1"})",
                            R"({"type":"resume"})"}) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(page->send_text(frame));
    ASSERT_TRUE(page->send_text(R"({"type":"ping"})"));
    EXPECT_EQ(next_frame(*page).value("type", ""), "pong");
  }
}

// A resume carries the steps of the turn it resumes, never those of a turn that ended before it.
TEST_F(LiveChannelTest, AResumeCarriesOnlyTheStepsOfItsOwnTurn) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Events events;
    std::vector<std::string> steps;
    std::string text;
    bool streaming;
  };
  const std::vector<Case> cases = {
      {"steps before the answer stay with it",
       {{"thinking", "a"}, {"thinking", "b"}, {"chat_stream_start", ""}, {"chat_stream", "x"}},
       {"a", "b"}, "x", true},
      {"a finished answer keeps its steps",
       {{"thinking", "a"}, {"chat_stream_start", ""}, {"chat_stream", "done"}, {"chat_stream_end", ""}},
       {"a"}, "done", false},
      {"the next answer starts without the last one's steps",
       {{"thinking", "old step"}, {"chat_stream_start", ""}, {"chat_stream", "old"}, {"chat_stream_end", ""},
        {"thinking", "new step"}, {"chat_stream_start", ""}, {"chat_stream", "new"}},
       {"new step"}, "new", true},
      {"an answer sent whole ends its turn too",
       {{"thinking", "old step"}, {"chat_response", "old"}, {"chat_stream_start", ""}, {"chat_stream", "new"}},
       {}, "new", true},
      {"tool steps after a first part of the answer",
       {{"chat_stream_start", ""}, {"chat_stream", "Let me look."}, {"chat_stream_end", ""},
        {"thinking", "Executing 1 tool(s) in parallel"}},
       {"Executing 1 tool(s) in parallel"}, "", false},
  };
  start();
  auto bg = Context::background();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string chat = "c-turn" + std::to_string(i);
    for (const auto& [type, content] : c.events) ASSERT_TRUE(console_->send_stream(bg, chat, type, content));
    auto page = open_settled_page("/ws?chat_id=" + chat);
    ASSERT_TRUE(page);
    Json resume = next_frame(*page);
    ASSERT_EQ(resume.value("type", ""), "stream_resume");
    EXPECT_EQ(resume["data"]["think_steps"], Json(c.steps));
    EXPECT_EQ(resume["data"]["stream_text"], c.text);
    EXPECT_EQ(resume["data"]["streaming"], c.streaming);
  }
}

// Every finished answer is kept for a while, but no thread waits out that while: 300 answers in 300
// chats leave the thread count where it was, and their records still go when the time has passed.
TEST_F(LiveChannelTest, FinishedAnswersLeaveNoThreadBehind) {
  start();
  auto bg = Context::background();
  console_->send_stream(bg, "c-warm-up", "chat_stream_start", "");
  console_->send_stream(bg, "c-warm-up", "chat_response", "warm-up");
  const int before = zuvo::testing::process_thread_count();
  for (int i = 0; i < 300; ++i) {
    const std::string chat = "c-" + std::to_string(i);
    console_->send_stream(bg, chat, "chat_stream_start", "");
    console_->send_stream(bg, chat, "chat_stream", "answer");
    console_->send_stream(bg, chat, "chat_response", "answer");
  }
  EXPECT_LE(zuvo::testing::process_thread_count(), before + 2);
  ASSERT_TRUE(clock_.wait_for_sleepers(2, 10s));  // the status loop and the one clean-up timer
  clock_.advance(31s);
  ASSERT_TRUE(clock_.wait_for_settled(1, 10s));
  auto gone = [&] {
    auto p = open_settled_page("/ws?chat_id=c-299");
    if (!p || !p->send_text(R"({"type":"ping"})")) return false;
    return next_frame(*p).value("type", "") == "pong";
  };
  EXPECT_TRUE(eventually(gone));
}

// The end of a live answer names the id its text is stored under (not as text); a page that
// connects later resumes the finished answer with that id, until the message is deleted.
TEST_F(LiveChannelTest, TheEndOfALiveAnswerNamesItsStoredId) {
  start();
  auto page = open_settled_page("/ws?chat_id=c-a");
  ASSERT_TRUE(page);
  auto bg = Context::background();
  console_->send_stream(bg, "c-a", "chat_stream_start", "");
  console_->send_stream(bg, "c-a", "chat_stream", "the answer");
  console_->send_stream(bg, "c-a", "chat_stream_end", "rec-1");
  for (const char* type : {"chat_stream_start", "chat_stream"}) EXPECT_EQ(next_frame(*page).value("type", ""), type);
  Json end = next_frame(*page);
  EXPECT_EQ(end.value("type", ""), "chat_stream_end");
  EXPECT_EQ(end.value("record_id", ""), "rec-1");
  EXPECT_FALSE(end.contains("text"));

  auto late = open_settled_page("/ws?chat_id=c-a");
  ASSERT_TRUE(late);
  Json resume = next_frame(*late);
  ASSERT_EQ(resume.value("type", ""), "stream_resume");
  EXPECT_EQ(resume["data"]["answers"][0].value("record_id", ""), "rec-1");
  console_->forget_answers({.ids = {"rec-1"}, .chat_id = ""});
  auto after = open_settled_page("/ws?chat_id=c-a");
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_frame(*after).value("type", ""), "pong");  // nothing left to resume
}

// The start of an answer names the tool calls made before it as a number (not as text), whatever
// few progress lines came; a page that connects while it streams resumes it with that number.
TEST_F(LiveChannelTest, TheStartOfAnAnswerNamesTheToolCallsBeforeIt) {
  start();
  auto page = open_settled_page("/ws?chat_id=c-a");
  ASSERT_TRUE(page);
  auto bg = Context::background();
  for (const auto& [type, content] : std::vector<std::pair<std::string, std::string>>{
           {"thinking", "🔧 read_file"}, {"chat_stream_start", "50"}, {"chat_stream", "done"}}) {
    ASSERT_TRUE(console_->send_stream(bg, "c-a", type, content));
  }
  EXPECT_EQ(next_frame(*page).value("type", ""), "thinking");
  Json opened = next_frame(*page);
  EXPECT_EQ(opened.value("type", ""), "chat_stream_start");
  EXPECT_EQ(opened.value("steps", 0), 50);
  EXPECT_FALSE(opened.contains("text"));

  auto late = open_settled_page("/ws?chat_id=c-a");
  ASSERT_TRUE(late);
  Json resume = next_frame(*late);
  ASSERT_EQ(resume.value("type", ""), "stream_resume");
  EXPECT_EQ(resume["data"]["answers"][0].value("steps", 0), 50);

  // An answer after no tool call names none.
  console_->send_stream(bg, "c-b", "chat_stream_start", "");
  auto other = open_settled_page("/ws?chat_id=c-b");
  ASSERT_TRUE(other);
  Json quiet = next_frame(*other);
  ASSERT_EQ(quiet.value("type", ""), "stream_resume");
  EXPECT_FALSE(quiet["data"]["answers"][0].contains("steps"));
  EXPECT_EQ(next_frame(*page).value("type", ""), "chat_stream");
}

// A notice of the agent's sent whole to every page names the id it is stored under, so that a page
// drops it when it, or the question it quotes, is deleted; one not stored names none.
TEST_F(LiveChannelTest, AWholeTextNamesItsStoredIdWhenItHasOne) {
  start();
  auto page = open_settled_page();
  ASSERT_TRUE(page);
  const Context bg = Context::background();
  ASSERT_TRUE(console_->send_stream(agent::with_answer_record_id(bg, "notice-1"), "*", "chat_response", "stored notice"));
  ASSERT_TRUE(console_->send_stream(bg, "*", "chat_response", "unstored notice"));
  // Only a whole text names one: the context's id is no stream event's.
  ASSERT_TRUE(console_->send_stream(agent::with_answer_record_id(bg, "notice-2"), "*", "thinking", "a step"));
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"chat_response", "stored notice", "notice-1"}, {"chat_response", "unstored notice", ""}, {"thinking", "a step", ""}};
  for (const auto& [type, text, record_id] : want) {
    Json f = next_frame(*page);
    EXPECT_EQ(f.value("type", ""), type);
    EXPECT_EQ(f.value("text", ""), text);
    EXPECT_EQ(f.value("record_id", ""), record_id);
    EXPECT_EQ(f.contains("record_id"), !record_id.empty());
  }
}

TEST_F(LiveChannelTest, NewerStreamSurvivesTheCleanUpOfTheOlderOne) {
  start();
  auto bg = Context::background();
  console_->send_stream(bg, "c-a", "chat_stream_start", "");
  console_->send_stream(bg, "c-a", "chat_stream_end", "");
  ASSERT_TRUE(clock_.wait_for_sleepers(2, 10s));
  console_->send_stream(bg, "c-a", "chat_stream_start", "");
  console_->send_stream(bg, "c-a", "chat_stream", "second");
  clock_.advance(31s);
  ASSERT_TRUE(clock_.wait_for_settled(1, 10s));
  auto page = open_settled_page("/ws?chat_id=c-a");
  ASSERT_TRUE(page);
  Json resume = next_frame(*page);
  ASSERT_EQ(resume.value("type", ""), "stream_resume");
  EXPECT_EQ(resume["data"]["streaming"], true);
  EXPECT_EQ(resume["data"]["stream_text"], "second");
}

TEST_F(LiveChannelTest, FirstRunGreetingOnlyWithoutAModel) {
  for (bool has_model : {false, true}) {
    SCOPED_TRACE(has_model ? "with a model" : "without a model");
    agent_->has_model_ = has_model;
    if (!console_) start();
    auto page = open_settled_page();
    ASSERT_TRUE(page);
    if (!has_model) {
      // The status loop and the greeting wait on the clock.
      ASSERT_TRUE(clock_.wait_for_sleepers(2, 10s));
      clock_.advance(800ms);
      Json hello = next_frame(*page);
      ASSERT_EQ(hello.value("type", ""), "chat_response");
      EXPECT_NE(hello.value("text", "").find("LLM"), std::string::npos);
      EXPECT_FALSE(hello.contains("contact_id"));
      // Marked, for the page to take it away once a model is set up.
      EXPECT_EQ(hello.value("notice", ""), "no_model");
    }
    ASSERT_TRUE(page->send_text(R"({"type":"ping"})"));
    EXPECT_EQ(next_frame(*page).value("type", ""), "pong");
  }
}

TEST_F(LiveChannelTest, OneWelcomeBackGreetingAfterAnHourAway) {
  agent_->set_idle(std::chrono::minutes(75));
  start();
  auto first = open_settled_page();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return agent_->greetings().size() == 1; }));
  auto second = open_settled_page();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send_text(R"({"type":"ping"})"));
  ASSERT_EQ(next_frame(*second).value("type", ""), "pong");
  EXPECT_EQ(agent_->greetings(), (std::vector<int64_t>{75}));
}

TEST_F(LiveChannelTest, PageThatNeverReadsDoesNotSlowTheOthers) {
  options_.max_queued_bytes_per_page = 1u << 20;
  start();
  auto stalled = open_page();
  ASSERT_TRUE(stalled);
  int size = 4096;
  (void)::setsockopt(stalled->conn().fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  auto reader = open_settled_page();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_clients(2));

  const std::string big(64u << 10, 'z');
  const int kFrames = 400;  // far more than the stalled page's socket buffers and queue hold
  std::atomic<int> consumed{0};
  std::thread consume([&] {
    for (int i = 0; i < kFrames; ++i) {
      Json f = next_frame(*reader);
      if (f.value("type", "") != "chat_stream") {
        ADD_FAILURE() << "frame " << i << " missing";
        return;
      }
      ++consumed;
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(console_->send_stream(Context::background(), "c-x", "chat_stream", big));
    // The reading page keeps up: never more than a few frames ahead of it.
    ASSERT_TRUE(eventually([&] { return consumed.load() >= i - 4; }));
  }
  consume.join();
  EXPECT_EQ(consumed.load(), kFrames);
  EXPECT_TRUE(wait_clients(1)) << "the stalled page was not dropped";
  ASSERT_TRUE(reader->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_frame(*reader).value("type", ""), "pong");
}

// At a stop the console keeps its pages open until the agent says its answers have ended, so that
// the notice of each question the stop cut reaches them; then their connections close. Without
// that word it closes them anyway once the time the agent gave for it has passed: a stop never
// hangs on it.
TEST_F(LiveChannelTest, AtAStopPagesHearTheNoticesOfCutAnswersBeforeTheirConnectionsClose) {
  constexpr std::string_view kNotice = "⏹ 程序正在停止：这条消息已保留，下次启动后会继续回答。";
  for (const bool answers_end : {true, false}) {
    SCOPED_TRACE(answers_end ? "the agent says its answers ended" : "the agent only says by when");
    ctx_ = Context::background().with_cancel();
    auto journal = std::make_shared<agent::PendingMessages>(dir_.path() / "pending",
                                                            zuvo::testing::test_env(clock_, logs_.logger()));
    start(journal);
    journaled_->track_answers();
    auto page = open_settled_page();
    ASSERT_TRUE(page) << page.error().text();
    ctx_.cancel();  // the stop begins; the console waits for the answers
    agent::Message cut;
    cut.id = "m-1";
    cut.chat_id = std::string(kDefaultChatId);
    ASSERT_TRUE(console_->send(agent::with_stop_notice(agent::with_request_ids(Context::background(), cut)), cut.chat_id,
                               std::string(kNotice)));
    const Json told = frame_of_type(*page, "chat_response");
    EXPECT_EQ(told.value("text", ""), kNotice);
    // Marked as no answer: the page does not badge the question replied.
    EXPECT_EQ(told.value("notice", ""), "stopped");
    // A cut scheduled run's word goes as an event of its own, for no question of the page's: marked too.
    ASSERT_TRUE(console_->send_stream(agent::with_stop_notice(Context::background()), cut.chat_id,
                                      std::string(agent::kEventChatResponse), "⏹ a scheduled run was cut"));
    EXPECT_EQ(frame_of_type(*page, "chat_response").value("notice", ""), "stopped");
    if (answers_end) {
      journaled_->answers_ended();
    } else {
      journaled_->answers_end_by(std::chrono::steady_clock::now() + zuvo::testing::kSettle);
    }
    for (auto frame = page->read_text(); frame; frame = page->read_text()) {
    }
    stop();
    EXPECT_TRUE(start_result_);
    EXPECT_EQ(logs_.has("webui closing before every answer ended"), !answers_end);
  }
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
