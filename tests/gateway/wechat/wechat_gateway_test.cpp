#include "gateway/wechat/wechat_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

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

using testing::FakeLineServer;
using testing::kSettle;
using testing::LogCapture;
using testing::RunningGateway;

std::string wcf_line(std::string_view sender, std::string_view content, std::string_view room = "", int type = 1,
                     bool is_self = false) {
  Json m = {{"type", type},        {"id", "m1"},         {"sender", sender},         {"roomid", room},
            {"content", content},  {"is_group", !room.empty()}, {"is_self", is_self}, {"extra", ""}, {"ts", 1}};
  return json_dump(m);
}

class WeChatGatewayTest : public ::testing::Test {
 protected:
  std::shared_ptr<WeChatGateway> make(std::vector<std::string> allow = {"wxid_owner", "room@chatroom"}) {
    WeChatOptions o;
    o.endpoint = "tcp://" + bridge_.address();
    o.allow_from = std::move(allow);
    o.reconnect_first = std::chrono::milliseconds(20);
    o.reconnect_max = std::chrono::milliseconds(100);
    auto gw = WeChatGateway::create(o, log_.logger());
    EXPECT_TRUE(gw);
    return std::shared_ptr<WeChatGateway>(std::move(*gw));
  }

  FakeLineServer bridge_;
  LogCapture log_;
};

TEST_F(WeChatGatewayTest, MessageInAnswerOutAsCommandLines) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
  EXPECT_EQ(bridge_.lines().at(0), R"({"func":"get_self_wxid"})");
  EXPECT_TRUE(gw->health_check(Context::background()));

  ASSERT_TRUE(bridge_.send_raw(wcf_line("wxid_owner", " hello ") + "\r\n"));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "wechat");
  EXPECT_EQ(m->chat_id, "wxid_owner");
  EXPECT_EQ(m->user_name, "wxid_owner");
  EXPECT_EQ(m->text, " hello ");
  EXPECT_EQ(m->group_id, "");
  EXPECT_TRUE(m->metadata.empty());

  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "in the room", "room@chatroom")));
  auto g = run.next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->chat_id, "room@chatroom");
  EXPECT_EQ(g->group_id, "room@chatroom");

  const std::string long_text(300000, 'z');
  ASSERT_TRUE(gw->send(Context::background(), "room@chatroom", long_text));
  auto sent = bridge_.wait_for_line_with("send_txt");
  ASSERT_TRUE(sent);
  auto parsed = json_parse(*sent);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["params"]["msg"], long_text);
  EXPECT_EQ((*parsed)["params"]["receiver"], "room@chatroom");

  EXPECT_TRUE(run.stop());
  EXPECT_TRUE(bridge_.wait_for_line_with("disable_recv_msg"));
  EXPECT_TRUE(log_.has({"wechat message received", "text_len=7"}));
}

// At a stop the bridge connection stays open until the agent says its answers have ended (or the
// time it gave for that has passed): the notices of the questions the stop cut, sent after the
// run's context ended, reach their chats before the gateway stops receiving and closes.
TEST_F(WeChatGatewayTest, AtAStopTheNoticesOfCutAnswersGoOutBeforeTheConnectionCloses) {
  for (const bool said : {true, false}) {
    SCOPED_TRACE(said ? "the agent says its answers ended" : "the agent only says by when");
    const std::size_t from = bridge_.lines().size() + 1;
    auto gw = make();
    RunningGateway run(gw, agent::kInboundQueueCapacity, RunningGateway::Answers::kTracked);
    ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg", from));
    ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "cut by the stop")));
    ASSERT_TRUE(run.next());
    run.begin_stop();
    EXPECT_FALSE(testing::eventually([&] { return run.ended(); }, kSettle)) << "closed before the answers ended";
    for (const std::string chat : {"wxid_owner", "room@chatroom"}) {
      ASSERT_TRUE(gw->send(Context::background(), chat, "⏹ cut in " + chat));
      EXPECT_TRUE(bridge_.wait_for_line_with("⏹ cut in " + chat, from)) << chat;
    }
    if (said) {
      run.inbound().answers_ended();
    } else {
      run.inbound().answers_end_by(std::chrono::steady_clock::now() + kSettle);
    }
    EXPECT_TRUE(run.stop());
    EXPECT_TRUE(bridge_.wait_for_line_with("disable_recv_msg", from));
    const Status closed = gw->send(Context::background(), "wxid_owner", "after the close");
    ASSERT_FALSE(closed);
    EXPECT_FALSE(closed.error().is(Errc::kRefused)) << "the next start's connection may take it";
  }
}

// A message the bridge sends while a stop waits for the cut answers is kept on disk for the next
// start, which hands it over once: a copy the bridge delivers again then is not taken a second time.
TEST_F(WeChatGatewayTest, AMessageDuringTheStopIsKeptAndHandedOverOnceAfterTheRestart) {
  zuvo::testing::TempDir dir;
  FakeClock clock;
  const auto env = zuvo::testing::test_env(clock, log_.logger());
  const auto line_with_id = [](std::string_view content, std::string id) {
    Json m = json_parse(wcf_line("wxid_owner", content)).value();
    m["id"] = std::move(id);
    return json_dump(m);
  };
  {
    auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
    RunningGateway run(make(), journal, RunningGateway::Answers::kTracked);
    ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
    ASSERT_TRUE(bridge_.send_line(line_with_id("cut by the stop", "m1")));
    auto cut = run.next();
    ASSERT_TRUE(cut);
    journal->settle(cut->pending_key);  // answered (with the stop's notice)
    run.begin_stop();  // the answers the stop cut have not ended yet
    ASSERT_TRUE(bridge_.send_line(line_with_id("during the stop", "m2")));
    EXPECT_TRUE(testing::eventually([&] { return journal->count() == 1; })) << "not on disk";
    EXPECT_FALSE(run.ended());
    run.inbound().answers_ended();
    EXPECT_TRUE(run.stop());
    EXPECT_EQ(run.inbound().size(), 0u) << "handed over after the stop";
  }
  auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
  const auto kept = journal->take_over();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message.text, "during the stop");
  const std::size_t from = bridge_.lines().size() + 1;
  RunningGateway run(make(), journal);
  ASSERT_TRUE(bridge_.wait_for_connections(2));
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg", from));
  ASSERT_TRUE(bridge_.send_line(line_with_id("during the stop", "m2")));
  ASSERT_TRUE(bridge_.send_line(line_with_id("after the restart", "m3")));
  auto next = run.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "after the restart") << "the kept message was handed over a second time";
  EXPECT_FALSE(run.next(kSettle));
}

// Lines the bridge wrote into the connection just before a stop whose answers have all
// ended: each is read before the close and kept for the next start (the bridge never sends one
// again).
TEST_F(WeChatGatewayTest, WhatTheBridgeWroteBeforeTheStopIsKept) {
  constexpr int kBurst = 2000;
  zuvo::testing::TempDir dir;
  FakeClock clock;
  const auto env = zuvo::testing::test_env(clock, log_.logger());
  {
    auto journal = std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
    RunningGateway run(make(), journal, RunningGateway::Answers::kTracked);
    run.inbound().answers_ended();
    ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
    std::string burst;
    for (int i = 1; i <= kBurst; ++i) {
      Json m = json_parse(wcf_line("wxid_owner", fmt::format("m{}", i))).value();
      m["id"] = fmt::format("id-{}", i);
      burst += json_dump(m) + "\n";
    }
    ASSERT_TRUE(bridge_.send_raw(burst));
    EXPECT_TRUE(run.stop());
  }
  agent::PendingMessages again(dir.path() / "pending", env);
  const auto kept = again.take_over();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kBurst));
  for (int i = 1; i <= kBurst; ++i) ASSERT_EQ(kept[i - 1].message.text, fmt::format("m{}", i));
}

TEST_F(WeChatGatewayTest, UnknownSendersAndUnlistedRoomsGetOneNoticeAndReachNothing) {
  auto gw = make({"wxid_owner", "room@chatroom"});
  RunningGateway run(gw);
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_stranger", "hi")));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_stranger", "hi again")));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_member", "hi", "room@chatroom")));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "hi", "other@chatroom")));
  auto notice = bridge_.wait_for_line_with("wxid_stranger");
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("gateway.wechat.allow_from"), std::string::npos);
  EXPECT_TRUE(bridge_.wait_for_line_with("wxid_member"));
  EXPECT_TRUE(bridge_.wait_for_line_with(R"("receiver":"other@chatroom")"));
  EXPECT_FALSE(run.next(kSettle));
  std::size_t notices = 0;
  for (const auto& line : bridge_.lines()) notices += line.find("send_txt") != std::string::npos;
  EXPECT_EQ(notices, 3u);
}

// What a person sends without text (a picture, a sticker, a voice message) gets the answer that
// only text is read, from listed senders; other kinds (system notices, recalls) get nothing.
TEST_F(WeChatGatewayTest, AMessageWithoutTextIsAnsweredThatOnlyTextIsRead) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
  struct Case {
    const char* what;
    std::string line;
    bool answered;
  };
  const Case cases[] = {
      {"picture", wcf_line("wxid_owner", "<img/>", "", 3), true},
      {"sticker in the room", wcf_line("wxid_owner", "<emoji/>", "room@chatroom", 47), true},
      {"voice", wcf_line("wxid_owner", "<voice/>", "", 34), true},
      {"system notice", wcf_line("wxid_owner", "joined", "room@chatroom", 10000), false},
      {"recall", wcf_line("wxid_owner", "<revoke/>", "", 10002), false},
      {"own picture", wcf_line("wxid_owner", "<img/>", "", 3, true), false},
  };
  const auto answers = [&] {
    std::vector<std::string> sent;
    for (const auto& line : bridge_.lines()) {
      if (line.find("send_txt") != std::string::npos) sent.push_back(line);
    }
    return sent;
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(bridge_.send_line(c.line)) << c.what;
    // A text after it: once that is queued, the case's line has been handled.
    ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "marker")));
    ASSERT_TRUE(run.next()) << c.what;
    expected += c.answered ? 1 : 0;
    ASSERT_TRUE(zuvo::testing::eventually([&] { return answers().size() >= expected; })) << c.what;
    ASSERT_EQ(answers().size(), expected) << c.what;
    if (c.answered) {
      EXPECT_EQ((*json_parse(answers().back()))["params"]["msg"], kTextOnlyReply) << c.what;
    }
  }
  EXPECT_FALSE(run.next(kSettle));
  EXPECT_EQ(answers().size(), expected);
}

// The bridge delivers a picture again (a reconnect, a restart of either side): its sender hears
// once that only text is read, in this run and after the program starts again.
TEST_F(WeChatGatewayTest, APictureDeliveredAgainIsAnsweredOnceAcrossStarts) {
  zuvo::testing::TempDir data;
  FakeClock clock;
  const auto notices = [&] {
    return agent::open_answered_notices(data.path() / "answered", zuvo::testing::test_env(clock, log_.logger()));
  };
  const auto picture = [](std::string id) {
    Json m = json_parse(wcf_line("wxid_owner", "<img/>", "", 3)).value();
    m["id"] = std::move(id);
    return json_dump(m);
  };
  const auto answers = [&] {
    std::size_t n = 0;
    for (const auto& line : bridge_.lines()) n += line.find(kTextOnlyReply) != std::string::npos;
    return n;
  };
  // Each run: the lines, then a text; once the text is queued, the lines before it were handled,
  // and a message sent after that reaches the bridge after every notice they caused.
  const auto deliver = [&](RunningGateway& run, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) ASSERT_TRUE(bridge_.send_line(line));
    ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "marker")));
    ASSERT_TRUE(run.next());
    const std::string after = "after " + std::to_string(bridge_.lines().size()) + " lines";
    ASSERT_TRUE(run.gateway().send(Context::background(), "wxid_owner", after));
    ASSERT_TRUE(bridge_.wait_for_line_with(after));
  };
  {
    RunningGateway run(make(), agent::kInboundQueueCapacity, notices());
    ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
    ASSERT_NO_FATAL_FAILURE(deliver(run, {picture("p1"), picture("p1")}));
    EXPECT_EQ(answers(), 1u);
  }
  RunningGateway next(make(), agent::kInboundQueueCapacity, notices());
  ASSERT_TRUE(bridge_.wait_for_connections(2));
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg", 2));
  ASSERT_NO_FATAL_FAILURE(deliver(next, {picture("p1"), picture("p2"), picture("p2")}));
  EXPECT_EQ(answers(), 2u) << "only the new picture is answered";
}

TEST_F(WeChatGatewayTest, SkipsBadAndOverlongLinesAndComesBackAfterADrop) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
  ASSERT_TRUE(bridge_.send_line("not json"));
  ASSERT_TRUE(bridge_.send_line(R"({"type":"1","sender":"wxid_owner","content":"typed wrong"})"));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "my own", "", 1, true)));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", std::string(kWeChatMaxLine + 10, 'x'))));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "after the long one")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after the long one");
  EXPECT_TRUE(log_.has("wechat line skipped"));
  EXPECT_TRUE(log_.has({"wechat parse message failed", "line_len="}));

  bridge_.drop();
  ASSERT_TRUE(bridge_.wait_for_connections(2));
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg", 4));
  ASSERT_TRUE(bridge_.send_line(wcf_line("wxid_owner", "back")));
  auto back = run.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "back");
  EXPECT_TRUE(log_.has("wechat reconnected"));
}

// The bridge closes the connection and refuses new ones. Once the reader saw the end, a send is
// refused at once, as one that never reached the bridge (its answer is kept and sent again once the
// bridge is back), instead of being handed to the kernel, which would take it into the dead
// connection and lose it.
TEST_F(WeChatGatewayTest, ASendAfterTheBridgeClosedIsRefusedAtOnceAsNeverTaken) {
  WeChatOptions o;
  o.endpoint = "tcp://" + bridge_.address();
  o.allow_from = {"wxid_owner"};
  o.reconnect_first = std::chrono::minutes(10);  // no dial again within the test
  auto gw = WeChatGateway::create(o, log_.logger());
  ASSERT_TRUE(gw);
  std::shared_ptr<WeChatGateway> wechat(std::move(*gw));
  RunningGateway run(wechat);
  ASSERT_TRUE(bridge_.wait_for_line_with("enable_recv_msg"));
  ASSERT_TRUE(wechat->send(Context::background(), "wxid_owner", "while connected"));
  ASSERT_TRUE(bridge_.wait_for_line_with("while connected"));

  bridge_.refuse(true);
  bridge_.drop();
  ASSERT_TRUE(testing::eventually([&] { return !wechat->health_check(Context::background()); }));
  for (int i = 0; i < 2; ++i) {
    const Status sent = wechat->send(Context::background(), "wxid_owner", "into the closed connection");
    ASSERT_FALSE(sent) << "try " << i;
    EXPECT_TRUE(sent.error().is(Errc::kUnavailable)) << sent.error().text();
    EXPECT_TRUE(sent.error().text().starts_with("wechat bridge connection lost")) << sent.error().text();
  }
  EXPECT_TRUE(run.stop());
}

TEST_F(WeChatGatewayTest, ConstructionAndConnectionErrors) {
  EXPECT_EQ(WeChatGateway::create({}, log_.logger()).error().text(),
            "wechat endpoint required (e.g. tcp://127.0.0.1:10086)");
  WeChatOptions o;
  o.endpoint = "tcp://127.0.0.1:1";
  auto gw = WeChatGateway::create(o, log_.logger());
  ASSERT_TRUE(gw);
  agent::InboundQueue q(4, log_.logger());
  auto st = (*gw)->start(Context::background(), q);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("wechat connect to wcf: dial tcp 127.0.0.1:1: ")) << st.error().text();
  // The bridge's wire has no reply to a send, so nothing refuses one for good: a send fails only
  // while the bridge is not connected, which passes once it is (its answer is kept and tried again).
  const Status not_connected = (*gw)->send(Context::background(), "x", "y");
  EXPECT_EQ(not_connected.error().text(), "wechat not connected");
  EXPECT_FALSE(not_connected.error().is(Errc::kRefused));
  EXPECT_EQ((*gw)->health_check(Context::background()).error().text(), "wechat not connected");

  // A password written into the address never shows in the error the terminal prints.
  o.endpoint = "tcp://wx:bridgepw77@127.0.0.1:1";
  auto with_password = WeChatGateway::create(o, log_.logger());
  ASSERT_TRUE(with_password);
  auto refused = (*with_password)->start(Context::background(), q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find("bridgepw77"), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("wx:****@127.0.0.1:1"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace zuvo::gateway
