#include "gateway/onebot/onebot_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "agent/answered_notices.h"
#include "agent/pending_messages.h"
#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "gateway/common/gateway_support.h"
#include "support/fake_peers.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kSettle;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

std::string group_event(int64_t group, int64_t user, std::string_view raw, int64_t id = 7) {
  Json e = {{"post_type", "message"}, {"message_type", "group"}, {"message_id", id},      {"user_id", user},
            {"group_id", group},       {"raw_message", raw},    {"sender", {{"nickname", "nick"}, {"card", "Card"}}}};
  return json_dump(e);
}

std::string private_event(int64_t user, std::string_view text, int64_t id = 8) {
  Json e = {{"post_type", "message"}, {"message_type", "private"}, {"message_id", id},
            {"user_id", user},        {"message", text},           {"sender", {{"nickname", "nick"}}}};
  return json_dump(e);
}

// What a OneBot v11 implementation sends besides message events, as its documentation gives them:
// the lifecycle meta event on connecting, heartbeat meta events, and a reply to every action that
// carries the action's echo back.
std::string lifecycle_event() {
  return R"({"time":1700000000,"self_id":10000,"post_type":"meta_event","meta_event_type":"lifecycle","sub_type":"connect"})";
}

std::string heartbeat_event() {
  return R"({"time":1700000005,"self_id":10000,"post_type":"meta_event","meta_event_type":"heartbeat",)"
         R"("status":{"online":true,"good":true},"interval":5000})";
}

std::string action_reply(const Json& action) {
  Json reply = {{"status", "ok"}, {"retcode", 0}, {"data", nullptr}};
  if (action.value("action", "") == "send_msg") reply["data"] = {{"message_id", 1234567}};
  if (action.value("action", "") == "get_status") reply["data"] = {{"online", true}, {"good", true}};
  if (action.contains("echo")) reply["echo"] = action["echo"];
  return json_dump(reply);
}

class OneBotGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.on_open([](const net::WebSocketPtr& c) {
      (void)c->send(lifecycle_event());
      (void)c->send(heartbeat_event());
    });
    ws_.on_message([this](const net::WebSocketPtr& c, const std::string& m) {
      auto action = json_parse(m);
      if (!action || !action->is_object()) return;
      if (silent_) return;  // a server that took the frame and stopped answering
      if (reply_failed_) {
        (void)c->send(json_dump(Json{{"status", "failed"}, {"retcode", 100}, {"data", nullptr}, {"echo", (*action)["echo"]}}));
        return;
      }
      (void)c->send(action_reply(*action));
    });
  }

  std::shared_ptr<QQOneBotGateway> make(std::vector<std::string> allow = {"111", "222", "900"},
                                        std::chrono::milliseconds reply_timeout = std::chrono::seconds(30)) {
    OneBotOptions o;
    o.reply_timeout = reply_timeout;
    o.endpoint = ws_.url();
    o.token = "qq-secret-token";
    o.allow_from = std::move(allow);
    o.reconnect_step = std::chrono::milliseconds(20);
    auto gw = QQOneBotGateway::create(o, log_.logger());
    EXPECT_TRUE(gw);
    return std::shared_ptr<QQOneBotGateway>(std::move(*gw));
  }

  FakeServer server_;
  FakeWebSocketEndpoint ws_{server_, "/onebot"};
  std::atomic<bool> reply_failed_{false};
  std::atomic<bool> silent_{false};
  LogCapture log_;
};

TEST_F(OneBotGatewayTest, MetaEventsAndActionRepliesAreNeverMessages) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  // A message through first: the gateway has taken the connection (and read the meta events).
  ASSERT_TRUE(ws_.send(private_event(111, "first")));
  auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "first");
  ASSERT_TRUE(gw->send(Context::background(), "p-111", "one"));
  ASSERT_TRUE(gw->health_check(Context::background()));
  reply_failed_ = true;
  auto refused = gw->send(Context::background(), "g-900", "refused by the server");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("qq onebot send: the server refused it: status \"failed\", retcode 100"))
      << refused.error().text();
  EXPECT_TRUE(refused.error().is(Errc::kRefused)) << "the server's refusal is its last word: not tried again";
  ASSERT_TRUE(ws_.send(heartbeat_event()));
  ASSERT_TRUE(ws_.wait_for_message(3));
  ASSERT_TRUE(ws_.send(private_event(111, "after the replies")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after the replies");
  EXPECT_FALSE(run.next(kSettle));
  EXPECT_FALSE(log_.has("qq onebot parse error"));
  EXPECT_FALSE(log_.has("qq unauthorized message"));
}

TEST_F(OneBotGatewayTest, MessageInAnswerOutWithBearerAndEscapingOn) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  EXPECT_EQ(ws_.handshake_headers(1).value("Authorization"), "Bearer qq-secret-token");

  ASSERT_TRUE(ws_.send(group_event(900, 111, "[CQ:at,qq=123] hello there")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "qq");
  EXPECT_EQ(m->chat_id, "g-900");
  EXPECT_EQ(m->group_id, "900");
  EXPECT_EQ(m->user_id, "111");
  EXPECT_EQ(m->user_name, "Card");
  EXPECT_EQ(m->text, "hello there");
  EXPECT_EQ(m->metadata, (std::map<std::string, std::string>{{"message_type", "group"}}));

  ASSERT_TRUE(ws_.send(private_event(222, "hi")));
  auto p = run.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->chat_id, "p-222");
  EXPECT_EQ(p->group_id, "");

  ASSERT_TRUE(gw->send(Context::background(), "g-900", "[CQ:face,id=1] answer"));
  ASSERT_TRUE(gw->send(Context::background(), "p-222", "two"));
  ASSERT_TRUE(gw->send(Context::background(), "333", "bare"));
  ASSERT_TRUE(gw->health_check(Context::background()));
  auto first = ws_.wait_for_message(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"action":"send_msg","params":{"group_id":"900","message":"[CQ:face,id=1] answer","auto_escape":true},"echo":"zuvo-1"})");
  auto second = json_parse(*ws_.wait_for_message(2));
  EXPECT_EQ((*second)["params"]["user_id"], "222");
  auto third = json_parse(*ws_.wait_for_message(3));
  EXPECT_EQ((*third)["params"]["user_id"], "333");
  EXPECT_EQ(*ws_.wait_for_message(4), R"({"action":"get_status","echo":"health-4"})");

  // Long answers go out whole, in one frame.
  const std::string long_text(100000, 'a');
  ASSERT_TRUE(gw->send(Context::background(), "p-222", long_text));
  auto long_frame = ws_.wait_for_message(5);
  ASSERT_TRUE(long_frame);
  EXPECT_EQ((*json_parse(*long_frame))["params"]["message"], long_text);

  EXPECT_TRUE(log_.has({"qq message received", "text_len=11"}));
  EXPECT_FALSE(log_.has("hello there"));
  EXPECT_FALSE(log_.has("qq-secret-token"));
  EXPECT_TRUE(run.stop());
  EXPECT_TRUE(log_.has("qq onebot gateway stopped"));
}

// At a stop the connection stays open until the agent says its answers have ended (or the time it
// gave for that has passed): the notices of the questions the stop cut, sent after the run's
// context ended, reach their chats; only then does the gateway close and its start return.
TEST_F(OneBotGatewayTest, AtAStopTheNoticesOfCutAnswersGoOutBeforeTheConnectionCloses) {
  for (const bool said : {true, false}) {
    SCOPED_TRACE(said ? "the agent says its answers ended" : "the agent only says by when");
    auto gw = make();
    RunningGateway run(gw, agent::kInboundQueueCapacity, RunningGateway::Answers::kTracked);
    ASSERT_TRUE(ws_.wait_for_connections(said ? 1 : 2));
    ASSERT_TRUE(ws_.send(private_event(111, "cut by the stop")));
    ASSERT_TRUE(run.next());
    const std::size_t before = ws_.messages().size();
    run.begin_stop();
    EXPECT_FALSE(testing::eventually([&] { return run.ended(); }, kSettle)) << "closed before the answers ended";
    for (const std::string chat : {"p-111", "g-900"}) {
      ASSERT_TRUE(gw->send(Context::background(), chat, "⏹ cut in " + chat));
      EXPECT_TRUE(ws_.wait_for_message_with("⏹ cut in " + chat, before + 1)) << chat;
    }
    if (said) {
      run.inbound().answers_ended();
    } else {
      run.inbound().answers_end_by(std::chrono::steady_clock::now() + kSettle);
    }
    EXPECT_TRUE(run.stop());
    EXPECT_FALSE(gw->send(Context::background(), "p-111", "after the close"));
  }
}

// A send counts only once the server replied that it took it: one whose server stops answering
// ends with the caller's context or the reply's time limit, one whose connection drops ends then,
// and a reply that comes late is taken by nobody.
TEST_F(OneBotGatewayTest, ASendEndsOnlyWithTheServersReply) {
  auto gw = make({"111"}, std::chrono::milliseconds(300));
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  // A message through first: the gateway has taken the connection.
  ASSERT_TRUE(ws_.send(private_event(111, "first")));
  ASSERT_TRUE(run.next());
  ASSERT_TRUE(gw->send(Context::background(), "p-111", "taken"));
  silent_ = true;
  auto no_reply = gw->send(Context::background(), "p-111", "never answered");
  ASSERT_FALSE(no_reply);
  EXPECT_TRUE(no_reply.error().is(Errc::kTimeout)) << no_reply.error().text();
  EXPECT_NE(no_reply.error().text().find("no reply from the server"), std::string::npos) << no_reply.error().text();

  const Context cut = Context::background().with_cancel();
  auto gw2 = make({"111"});
  RunningGateway run2(gw2);
  ASSERT_TRUE(ws_.wait_for_connections(2));
  ASSERT_TRUE(ws_.send(private_event(111, "second")));  // to the newest connection: gw2's
  ASSERT_TRUE(run2.next());
  auto waiting = std::async(std::launch::async, [&] { return gw2->send(cut, "p-111", "held by the stop"); });
  ASSERT_TRUE(ws_.wait_for_message_with("held by the stop"));
  cut.cancel();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(Errc::kCanceled)) << stopped.error().text();

  auto dropped = std::async(std::launch::async, [&] { return gw2->send(Context::background(), "p-111", "cut by the drop"); });
  ASSERT_TRUE(ws_.wait_for_message_with("cut by the drop"));
  ws_.drop();
  auto lost = dropped.get();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(Errc::kClosed)) << lost.error().text();
  EXPECT_NE(lost.error().text().find("before the server replied"), std::string::npos) << lost.error().text();
}

TEST_F(OneBotGatewayTest, UnknownSendersGetOneNoticePerChatAndNothingReachesTheAgent) {
  auto gw = make({"111", "900"});
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.send(private_event(555, "let me in")));
  ASSERT_TRUE(ws_.send(private_event(555, "again")));
  ASSERT_TRUE(ws_.send(group_event(900, 556, "a stranger in a listed group")));
  ASSERT_TRUE(ws_.send(group_event(901, 111, "a listed member in an unlisted group")));
  auto to_user = ws_.wait_for_message_with(R"("user_id":"555")");
  ASSERT_TRUE(to_user);
  EXPECT_NE(to_user->find("555"), std::string::npos);
  EXPECT_NE(to_user->find("gateway.qq.allow_from"), std::string::npos);
  auto to_group = ws_.wait_for_message_with(R"("group_id":"900")");
  ASSERT_TRUE(to_group);
  EXPECT_NE(to_group->find("556"), std::string::npos);
  auto unlisted_group = ws_.wait_for_message_with(R"("group_id":"901")");
  ASSERT_TRUE(unlisted_group);
  EXPECT_NE(unlisted_group->find("901"), std::string::npos);
  EXPECT_FALSE(run.next(kSettle));
  EXPECT_EQ(ws_.messages().size(), 3u);  // one notice per chat, not per message
  EXPECT_TRUE(log_.has({"qq unauthorized message", "user_id=555"}));
}

// The replies to the sends come on the connection the messages come on: a full queue holds the
// messages (in order, none lost) but not the reader, so a send meanwhile ends with its reply.
TEST_F(OneBotGatewayTest, AFullQueueLosesNothingAndASendMeanwhileEndsWithItsReply) {
  auto gw = make({"111"}, std::chrono::seconds(10));
  RunningGateway run(gw, 1);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(ws_.send(private_event(111, fmt::format("m{}", i), i)));
  ASSERT_TRUE(testing::eventually([&] { return run.inbound().size() == 1; }));
  const auto sent = gw->send(Context::background(), "p-111", "while the queue is full");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(run.inbound().size(), 1u);
  for (int i = 1; i <= 6; ++i) {
    auto m = run.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, fmt::format("m{}", i));
  }
}

// Messages still waiting for room when the gateway stops are kept for the next start.
TEST_F(OneBotGatewayTest, MessagesWaitingForRoomAtAStopAreKeptForTheNextStart) {
  testing::TempDir dir;
  FakeClock clock;
  const auto env = zuvo::testing::test_env(clock, log_.logger());
  {
    auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
    agent::InboundQueue inbound(1, log_.logger(), journal);
    auto gw = make({"111"});
    const Context ctx = Context::background().with_cancel();
    std::thread running([&] { (void)gw->start(ctx, inbound); });
    ASSERT_TRUE(ws_.wait_for_connections(1));
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ws_.send(private_event(111, fmt::format("m{}", i), i)));
    ASSERT_TRUE(testing::eventually([&] { return inbound.size() == 1; }));
    // Every message read is on disk before the next frame is read: the stop comes once all four are.
    ASSERT_TRUE(testing::eventually([&] { return journal->count() == 4; }));
    ctx.cancel();
    running.join();
  }
  agent::PendingMessages again(dir.path() / "pending", env);
  std::vector<std::string> kept;
  for (const auto& entry : again.take_over()) kept.push_back(entry.message.text);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

// A burst far larger than the agent's queue: each message is on disk before the next frame is
// read, so the reader goes on (a send meanwhile ends with its reply), and a stop keeps every one not
// handed over yet; a message that comes while the stop waits for the cut answers is kept as well.
// The next start finds them all, in the order they came.
TEST_F(OneBotGatewayTest, ABurstOfAnySizeIsOnDiskInOrderAndAMessageDuringTheStopIsKept) {
  constexpr int kBurst = 2000;
  testing::TempDir dir;
  FakeClock clock;
  const auto env = zuvo::testing::test_env(clock, log_.logger());
  {
    auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
    agent::InboundQueue inbound(1, log_.logger(), journal);
    inbound.track_answers();
    auto gw = make({"111"}, std::chrono::seconds(10));
    const Context ctx = Context::background().with_cancel();
    std::thread running([&] { (void)gw->start(ctx, inbound); });
    ASSERT_TRUE(ws_.wait_for_connections(1));
    for (int i = 1; i <= kBurst; ++i) ASSERT_TRUE(ws_.send(private_event(111, fmt::format("m{}", i), i)));
    const auto sent = gw->send(Context::background(), "p-111", "while the burst waits");
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(testing::eventually([&] { return journal->count() == kBurst; }));
    EXPECT_EQ(inbound.size(), 1u);
    ctx.cancel();  // the stop: the answers it cut have not ended yet
    ASSERT_TRUE(ws_.send(private_event(111, "during the stop", kBurst + 1)));
    ASSERT_TRUE(testing::eventually([&] { return journal->count() == kBurst + 1; }));
    inbound.answers_ended();
    running.join();
  }
  agent::PendingMessages again(dir.path() / "pending", env);
  std::vector<std::string> kept;
  for (const auto& entry : again.take_over()) kept.push_back(entry.message.text);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kBurst + 1));
  for (int i = 1; i <= kBurst; ++i) ASSERT_EQ(kept[i - 1], fmt::format("m{}", i));
  EXPECT_EQ(kept.back(), "during the stop");
}

// A burst while the disk holds every record. The reader reads ahead of the disk up to the line's
// bound: a send behind a burst within it ends with its reply. Behind a longer burst the reader
// waits for the disk (what it read but did not write is never more than a stop writes), and the
// send's reply comes once the disk goes on. Every message is kept, in order.
TEST_F(OneBotGatewayTest, ABurstWhoseRecordsWaitForTheDiskIsReadAheadOnlyUpToTheLinesBound) {
  constexpr int kWithin = static_cast<int>(HandoverLine::kMostUnkept) / 2;
  constexpr int kBurst = 2000;
  FakeClock clock;
  testing::FaultyJournal disk(clock, log_.logger());
  {
    RunningGateway run(make({"111"}, kWait), disk.journal);
    ASSERT_TRUE(ws_.wait_for_connections(1));
    disk.fs.stall_writes(true);
    for (int i = 1; i <= kWithin; ++i) ASSERT_TRUE(ws_.send(private_event(111, fmt::format("m{}", i), i)));
    ASSERT_TRUE(disk.fs.wait_for_stalled_write(kWait));
    const auto sent = run.gateway().send(Context::background(), "p-111", "behind the burst");
    EXPECT_TRUE(sent) << sent.error().text();

    for (int i = kWithin + 1; i <= kBurst; ++i) ASSERT_TRUE(ws_.send(private_event(111, fmt::format("m{}", i), i)));
    auto behind = std::async(std::launch::async, [&] { return run.gateway().send(Context::background(), "p-111", "behind the bound"); });
    EXPECT_EQ(behind.wait_for(kSettle), std::future_status::timeout) << "the reader waits for the disk";
    disk.fs.stall_writes(false);
    const auto after = behind.get();
    EXPECT_TRUE(after) << after.error().text();
    ASSERT_TRUE(testing::eventually([&] { return disk.journal->count() == kBurst; }, testing::kProgramWait));
    EXPECT_TRUE(run.stop());
  }
  agent::PendingMessages again(disk.dir.path() / "pending", zuvo::testing::test_env(clock, log_.logger()));
  const auto kept = again.take_over();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kBurst));
  for (int i = 1; i <= kBurst; ++i) ASSERT_EQ(kept[i - 1].message.text, fmt::format("m{}", i));
}

// What the server wrote into the connection just before a stop whose answers have all ended is
// read before the close and kept for the next start.
TEST_F(OneBotGatewayTest, WhatTheServerWroteBeforeTheStopIsKept) {
  constexpr int kBurst = 2000;
  testing::TempDir dir;
  FakeClock clock;
  const auto env = zuvo::testing::test_env(clock, log_.logger());
  std::mutex conn_mu;
  net::WebSocketPtr server_side;
  ws_.on_open([&](const net::WebSocketPtr& c) {
    std::lock_guard lock(conn_mu);
    server_side = c;
  });
  const auto written = [&] {
    std::lock_guard lock(conn_mu);
    return server_side && server_side->queued_bytes() == 0;
  };
  {
    auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
    RunningGateway run(make({"111"}), journal, RunningGateway::Answers::kTracked);
    run.inbound().answers_ended();
    ASSERT_TRUE(ws_.wait_for_connections(1));
    for (int i = 1; i <= kBurst; ++i) ASSERT_TRUE(ws_.send(private_event(111, fmt::format("m{}", i), i)));
    ASSERT_TRUE(testing::eventually(written));
    EXPECT_TRUE(run.stop());
  }
  agent::PendingMessages again(dir.path() / "pending", env);
  EXPECT_EQ(again.take_over().size(), static_cast<std::size_t>(kBurst));
}

TEST_F(OneBotGatewayTest, AnEmptyAllowListAdmitsNobody) {
  auto gw = make({});
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.send(private_event(111, "hello")));
  EXPECT_TRUE(ws_.wait_for_message_with("gateway.qq.allow_from"));
  EXPECT_FALSE(run.next(kSettle));
}

TEST_F(OneBotGatewayTest, MalformedFramesAreSkippedAndTheGatewayGoesOn) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::vector<std::string> skipped = {
      "not json",
      R"({"post_type":"message","message_type":"private","user_id":222,"message":[{"type":"text"}]})",
      R"({"post_type":"message","message_type":"private","user_id":"222","message":"typed wrong"})",
      R"({"post_type":"message","message_type":"private","user_id":222,"message":"reply","echo":"zuvo-1"})",
      R"({"post_type":"notice","user_id":222,"message":"a notice"})",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const auto& frame : skipped) ASSERT_TRUE(ws_.send(frame));
  ASSERT_TRUE(ws_.send(private_event(222, "still here [CQ:unclosed")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "still here [CQ:unclosed");
  EXPECT_TRUE(log_.has({"qq onebot parse error", "message"}));
  EXPECT_FALSE(run.next(kSettle));
}

// A picture or a face alone (only CQ codes) from a listed sender: nothing reaches the agent, the
// chat hears that only text is read.
TEST_F(OneBotGatewayTest, AMessageWithoutTextIsAnsweredThatOnlyTextIsRead) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.send(private_event(222, "[CQ:image,file=a.png]")));
  auto privately = ws_.wait_for_message(1);
  ASSERT_TRUE(privately);
  auto p = json_parse(*privately);
  EXPECT_EQ((*p)["params"]["user_id"], "222");
  EXPECT_EQ((*p)["params"]["message"], kTextOnlyReply);
  ASSERT_TRUE(ws_.send(group_event(900, 111, "[CQ:face,id=14]")));
  auto in_group = ws_.wait_for_message(2);
  ASSERT_TRUE(in_group);
  auto g = json_parse(*in_group);
  EXPECT_EQ((*g)["params"]["group_id"], "900");
  EXPECT_EQ((*g)["params"]["message"], kTextOnlyReply);
  EXPECT_FALSE(run.next(kSettle));
  EXPECT_TRUE(log_.has({"qq message without text answered", "chat_id=p-222"}));
}

// The implementation posts a picture again (its own retry, a reconnect, a restart of the program):
// the chat hears once that only text is read, in this run and after the next start.
TEST_F(OneBotGatewayTest, APictureDeliveredAgainIsAnsweredOnceAcrossStarts) {
  zuvo::testing::TempDir data;
  FakeClock clock;
  const auto notices = [&] {
    return agent::open_answered_notices(data.path() / "answered", zuvo::testing::test_env(clock, log_.logger()));
  };
  const auto notices_sent = [&] {
    return std::ranges::count_if(ws_.messages(), [](const std::string& m) { return m.find(kTextOnlyReply) != std::string::npos; });
  };
  // The events, then a text: once that is queued, the events before it were handled; a message
  // sent after that arrives after every notice they caused.
  const auto deliver = [&](RunningGateway& run, const std::vector<std::string>& events) {
    for (const std::string& e : events) ASSERT_TRUE(ws_.send(e));
    ASSERT_TRUE(ws_.send(private_event(222, "marker", 99)));
    ASSERT_TRUE(run.next());
    const std::string after = fmt::format("after {} events", ws_.messages().size());
    ASSERT_TRUE(run.gateway().send(Context::background(), "p-222", after));
    ASSERT_TRUE(ws_.wait_for_message_with(after));
  };
  {
    RunningGateway run(make(), agent::kInboundQueueCapacity, notices());
    ASSERT_TRUE(ws_.wait_for_connections(1));
    ASSERT_NO_FATAL_FAILURE(deliver(run, {private_event(222, "[CQ:image,file=a.png]", 31),
                                          private_event(222, "[CQ:image,file=a.png]", 31)}));
    EXPECT_EQ(notices_sent(), 1);
  }
  RunningGateway next(make(), agent::kInboundQueueCapacity, notices());
  ASSERT_TRUE(ws_.wait_for_connections(2));
  ASSERT_NO_FATAL_FAILURE(deliver(next, {private_event(222, "[CQ:image,file=a.png]", 31),
                                         group_event(900, 111, "[CQ:face,id=14]", 33),
                                         group_event(900, 111, "[CQ:face,id=14]", 33)}));
  EXPECT_EQ(notices_sent(), 2) << "only the new face is answered";
}

TEST_F(OneBotGatewayTest, ComesBackAfterTheServerDropsTheConnection) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ws_.refuse(503);
  ws_.drop();
  // Refused redials while the server is away, then a new connection once it is back.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ws_.refuse(std::nullopt);
  ASSERT_TRUE(ws_.wait_for_connections(2, kWait));
  EXPECT_EQ(ws_.handshake_headers(2).value("Authorization"), "Bearer qq-secret-token");
  ASSERT_TRUE(ws_.send(private_event(111, "back again")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "back again");
  ASSERT_TRUE(gw->send(Context::background(), "p-111", "answer after reconnect"));
  EXPECT_TRUE(ws_.wait_for_message_with("answer after reconnect"));
  EXPECT_TRUE(log_.has("qq onebot reconnected"));
  EXPECT_TRUE(log_.has("qq onebot reconnect failed"));
}

TEST_F(OneBotGatewayTest, ABrokenFrameFromASilentServerEndsTheConnectionAndItIsRedialled) {
  // A server written by hand: after the upgrade it sends one frame with a reserved bit set (or a
  // length of 2^62) and then says nothing on an open socket.
  const std::pair<std::string, std::string> cases[] = {
      {"reserved bit", testing::websocket_frame(0xC1, "hi")},
      {"length 2^62", std::string("\x82\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10)},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    testing::FakeLineServer peer;
    LogCapture log;
    OneBotOptions o;
    o.endpoint = fmt::format("ws://{}/onebot", peer.address());
    o.allow_from = {"222"};
    o.reconnect_step = std::chrono::milliseconds(20);
    o.idle_timeout = std::chrono::milliseconds(300);
    auto made = QQOneBotGateway::create(o, log.logger());
    ASSERT_TRUE(made);
    std::shared_ptr<QQOneBotGateway> gw(std::move(*made));
    RunningGateway run(gw);
    ASSERT_TRUE(testing::answer_websocket_upgrade(peer, 1));
    ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(gw->health_check(Context::background())); }));
    ASSERT_TRUE(peer.send_raw(bad));

    // The connection ends; health says so until the redial is answered.
    ASSERT_TRUE(testing::eventually([&] { return log.has("qq onebot read error"); }));
    auto health = gw->health_check(Context::background());
    ASSERT_FALSE(health);
    EXPECT_TRUE(health.error().text().starts_with("qq onebot health: ")) << health.error().text();

    ASSERT_TRUE(peer.wait_for_connections(2));
    ASSERT_TRUE(testing::answer_websocket_upgrade(peer, 2));
    ASSERT_TRUE(testing::eventually([&] { return log.has("qq onebot reconnected"); }));
    ASSERT_TRUE(peer.send_raw(testing::websocket_frame(0x81, private_event(222, "back again"))));
    auto m = run.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "back again");
    EXPECT_TRUE(gw->health_check(Context::background()));
    EXPECT_TRUE(run.stop());
  }
}

TEST_F(OneBotGatewayTest, ConstructionAndConnectionErrors) {
  LogCapture log;
  EXPECT_EQ(QQOneBotGateway::create({}, log.logger()).error().text(),
            "qq onebot endpoint required (e.g. ws://127.0.0.1:8080)");
  OneBotOptions o;
  o.endpoint = "ws://127.0.0.1:1/";
  auto gw = QQOneBotGateway::create(o, log.logger());
  ASSERT_TRUE(gw);
  agent::InboundQueue q(4, log.logger());
  auto st = (*gw)->start(Context::background().with_timeout(kWait), q);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("qq onebot connect: ")) << st.error().text();
  EXPECT_EQ((*gw)->send(Context::background(), "p-1", "x").error().text(), "qq onebot not connected");
  EXPECT_EQ((*gw)->health_check(Context::background()).error().text(), "qq onebot not connected");
}

TEST(StripCqCodesTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[CQ:at,qq=1] hi", "hi"},
      {"a[CQ:face,id=1]b", "ab"},
      {"[CQ:image,file=x]", ""},
      {"open [CQ:at", "open [CQ:at"},
      {"end [CQ:", "end [CQ:"},
      {"  spaced  ", "spaced"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_cq_codes(in), want) << in;
}

}  // namespace
}  // namespace zuvo::gateway
