/*
 * Runs the Feishu gateway against a local fake of the platform: one server answers the token,
 * endpoint, send and chat list calls and also hosts the WebSocket. A test pushes binary frames
 * down the socket and takes the resulting messages from RunningGateway::next(); what the gateway
 * sends back is read from the two records the fakes keep, socket frames for acknowledgements and
 * HTTP requests for answers and notices. A test waits for the connection before it pushes a frame.
 * To show that something was dropped, several tests push a good event after it and wait for that
 * one, since frames are read in order.
 */
#include "gateway/feishu/feishu_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "gateway/common/gateway_support.h"
#include "gateway/feishu/feishu_wire.h"
#include "support/fake_clock.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kSettle;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

// Holds the fake platform and builds gateways that point at it. The members outlive the gateway,
// which is a local of each test body, and api_ is declared before ws_ because the endpoint is
// constructed on that server.
class FeishuGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.on_json("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                 R"({"code":0,"msg":"ok","tenant_access_token":"t-token","expire":7200})");
    // The address is worked out when the gateway asks for it, not during SetUp, so the virtual
    // ws_url() decides for each connection attempt.
    api_.on("POST", "/callback/ws/endpoint", [this](net::Request&) {
      return net::Response::json_text(json_dump(Json{
          {"code", 0}, {"msg", "ok"}, {"data", {{"URL", ws_url()}, {"ClientConfig", {{"PingInterval", 120}}}}}}));
    });
    api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":0,"msg":"success","data":{}})");
    api_.on_json("GET", "/open-apis/im/v1/chats", R"({"code":0,"msg":"success","data":{"items":[]}})");
  }
  // The service id has to stay 7: the gateway's first ping is compared byte for byte with
  // kGoldenPing, whose service number is 7.
  virtual std::string ws_url() { return ws_.url() + "?device_id=d&service_id=7"; }

  // The default allow list names one user and one group, since a group chat is let in by its own
  // id. The first reconnect delay is cut to 20 ms so that a dropped session comes back well within
  // the waits.
  std::shared_ptr<FeishuGateway> make(std::vector<std::string> allow = {"ou_owner", "oc_group"}) {
    FeishuOptions o;
    o.app_id = "cli_app";
    // Tests search logs and request bodies for this exact text, so a change here has to be made
    // there too, or those searches pass without checking anything.
    o.app_secret = "feishu-app-secret";
    o.allow_from = std::move(allow);
    o.domain = api_.base_url();
    o.reconnect_first = std::chrono::milliseconds(20);
    auto gw = FeishuGateway::create(o, log_.logger(), clock_);
    EXPECT_TRUE(gw);
    return std::shared_ptr<FeishuGateway>(std::move(*gw));
  }

  // Frames the gateway sent, decoded.
  std::vector<WireFrame> client_frames() const {
    // Decodes the whole record again on each call, in the order received. An unreadable frame
    // fails the test but is left out of the result, so positions count readable frames.
    std::vector<WireFrame> out;
    for (const auto& m : ws_.messages()) {
      auto f = wire_read(m);
      EXPECT_TRUE(f) << "the gateway sent a frame the platform cannot read";
      if (f) out.push_back(*f);
    }
    return out;
  }
  // An acknowledgement echoes the data frame and keeps its method, 1; pings carry another method
  // and drop out here.
  std::vector<WireFrame> acks() const {
    std::vector<WireFrame> out;
    for (auto& f : client_frames()) {
      if (f.method == 1) out.push_back(f);
    }
    return out;
  }
  // Covers what a test sends through send() as well as the notices the gateway sends on its own,
  // so the counts include both.
  std::vector<testing::RecordedRequest> sends() const {
    return api_.requests_to("/open-apis/im/v1/messages");
  }

  FakeServer api_;
  FakeWebSocketEndpoint ws_{api_, "/ws"};
  FakeClock clock_;
  LogCapture log_;
};

TEST_F(FeishuGatewayTest, TextEventInAcknowledgedAnswerOut) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.wait_for_message(1));  // the first ping
  EXPECT_EQ(ws_.messages().at(0), kGoldenPing);

  ASSERT_TRUE(ws_.send_binary(kGoldenEvent));
  auto golden = run.next();
  ASSERT_TRUE(golden);
  EXPECT_EQ(golden->text, "golden");
  ASSERT_TRUE(ws_.wait_for_message(2));
  // The acknowledgement echoes the frame: same numbers and headers, payload {"code":200}, biz_rt added.
  const auto golden_ack = acks().at(0);
  EXPECT_EQ(golden_ack.seq_id, 1u);
  EXPECT_EQ(golden_ack.log_id, 2u);
  EXPECT_EQ(golden_ack.service, 7);
  EXPECT_EQ(golden_ack.payload, R"({"code":200})");
  EXPECT_EQ(golden_ack.header("trace_id"), "t");
  EXPECT_TRUE(golden_ack.header("biz_rt"));

  // Blanks around the text are trimmed before the message is handed over. The frame carries the
  // same message_id header as the golden one, msg-1, and still counts as a new message: that
  // header alone does not make it a repeat.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "  hi there  ")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "feishu");
  EXPECT_EQ(m->id, "om_1");
  EXPECT_EQ(m->chat_id, "oc_1");
  EXPECT_EQ(m->user_id, "ou_owner");
  EXPECT_EQ(m->user_name, "ou_owner");
  EXPECT_EQ(m->text, "hi there");
  EXPECT_EQ(m->metadata, (std::map<std::string, std::string>{{"chat_type", "p2p"}}));
  // Three frames by now: the ping and two acknowledgements.
  ASSERT_TRUE(ws_.wait_for_message(3));
  const auto ack = acks().at(1);
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.header("message_id"), "msg-1");
  EXPECT_TRUE(ack.header("biz_rt"));

  // Long text goes out whole: 40,000 characters make one request, not several pieces.
  const std::string long_text(40000, 'l');
  ASSERT_TRUE(gw->send(Context::background(), "oc_1", long_text));
  auto sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query_value("receive_id_type"), "chat_id");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer t-token");
  auto body = json_parse(sent[0].body);
  EXPECT_EQ((*body)["receive_id"], "oc_1");
  EXPECT_EQ((*body)["msg_type"], "text");
  // The content field is itself JSON held in a string, so it is parsed a second time.
  EXPECT_EQ((*json_parse((*body)["content"].get<std::string>()))["text"], long_text);
  EXPECT_TRUE(gw->health_check(Context::background()));
}

TEST_F(FeishuGatewayTest, APayloadInThreePartsIsPutTogether) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::string payload = event_payload("ou_owner", "assembled from parts");
  const std::size_t third = payload.size() / 3;
  // The last part runs to the end and takes the remainder of the division: 100 bytes would split
  // into 33, 33 and 34.
  const std::vector<std::string> parts = {payload.substr(0, third), payload.substr(third, third), payload.substr(2 * third)};
  // The arguments after the id are the number of parts and this part's index. Sending index 2
  // before 0 and 1 shows that the parts are joined by index, not by arrival.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(parts[2], "multi", 3, 2))));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(parts[0], "multi", 3, 0))));
  // A whole event read after the two parts: they were read, and are not answered while the
  // message they carry is not on disk.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "single"), "single"))));
  auto single = run.next();
  ASSERT_TRUE(single);
  EXPECT_EQ(single->text, "single");
  ASSERT_TRUE(testing::eventually([&] { return acks().size() == 1; }));
  EXPECT_EQ(acks().at(0).header("message_id"), "single");
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(parts[1], "multi", 3, 1))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "assembled from parts");
  ASSERT_TRUE(testing::eventually([&] { return acks().size() == 4; }));
  std::vector<std::string> answered;
  for (const auto& ack : acks()) answered.push_back(*ack.header("message_id") + "/" + *ack.header("seq"));
  // Once the payload is complete its frames are answered in the order they arrived, 2, 0, 1, and
  // not by index.
  EXPECT_EQ(answered, (std::vector<std::string>{"single/0", "multi/2", "multi/0", "multi/1"}));
}

// The platform delivers again only what it was not answered, so a message's frames are answered
// once the message is on disk: with a journal that cannot write, the event goes unanswered and
// nothing reaches the agent (an event read after it still is answered); delivered again once the
// journal writes, it is on disk when its answer arrives and is handed over once, however often it
// comes.
TEST_F(FeishuGatewayTest, AMessageIsAcknowledgedOnlyOnceItIsOnDisk) {
  testing::FaultyJournal disk(clock_, log_.logger());
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> acked;  // each answer's message id, with the records on disk then
  // Counts the records at the moment an answer arrives, which is what proves the order of writing
  // and answering; a count taken later could not. The handler and the test body share the list,
  // hence the lock.
  ws_.on_message([&](const net::WebSocketPtr&, const std::string& m) {
    auto f = wire_read(m);
    if (!f || f->method != 1) return;  // pings
    std::lock_guard lock(mu);
    acked.emplace_back(f->header("message_id").value_or(""), disk.journal->count());
  });
  auto gw = make();
  RunningGateway run(gw, disk.journal);
  ASSERT_TRUE(ws_.wait_for_connections(1));

  disk.fs.fail_write = true;
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "keep me"), "msg-1"))));
  // This frame holds no message to store, so the failing journal does not hold up its answer. It
  // is read after msg-1, so once its answer is seen, the lack of one for msg-1 means something.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame("not an event", "msg-2"))));
  ASSERT_TRUE(testing::eventually([&] { return !acks().empty(); }));
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks().at(0).header("message_id"), "msg-2");
  EXPECT_TRUE(log_.has("feishu event not acknowledged"));
  EXPECT_FALSE(run.next(std::chrono::milliseconds(0)));

  disk.fs.fail_write = false;
  for (int delivery = 0; delivery < 2; ++delivery) {
    ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "keep me"), "msg-1"))));
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return acked.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    // The first answer finds no record, the next finds one, and the repeated delivery is answered
    // with still one: it added no second record.
    const std::vector<std::pair<std::string, std::size_t>> want = {{"msg-2", 0}, {"msg-1", 1}, {"msg-1", 1}};
    EXPECT_EQ(acked, want);
  }
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "keep me");
  EXPECT_FALSE(run.next(kSettle)) << "handed over twice";
}

TEST_F(FeishuGatewayTest, OtherMessagesMalformedFramesAndUnknownSendersReachNothing) {
  auto gw = make({"ou_owner", "oc_group"});
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  // Five frames that must not reach the agent: two that hold no event, two from a stranger in the
  // same chat, and one from the listed owner in a group that is not listed. Being a listed user
  // does not open a group.
  const std::vector<std::string> frames = {
      wire_build(data_frame("not json")),
      std::string("\xff\xff\xff", 3),
      wire_build(data_frame(event_payload("ou_stranger", "let me in", "oc_9"))),
      wire_build(data_frame(event_payload("ou_stranger", "again", "oc_9"))),
      wire_build(data_frame(event_payload("ou_owner", "unlisted group", "oc_other", "group"))),
  };
  for (const auto& f : frames) ASSERT_TRUE(ws_.send_binary(f));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "in the group", "oc_group", "group")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "in the group");
  EXPECT_EQ(m->metadata.at("chat_type"), "group");
  EXPECT_FALSE(run.next(kSettle));
  auto sent = sends();
  // Two notices for three refused messages: the stranger's second message in the same chat gets
  // none, and the unlisted group gets its own.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("ou_stranger"), std::string::npos);
  EXPECT_NE(sent[0].body.find("gateway.feishu.allow_from"), std::string::npos);
  EXPECT_NE(sent[1].body.find("oc_other"), std::string::npos);
}

// A picture (or a text of blanks) from a listed sender: nothing reaches the agent, the sender hears
// that only text is read; a stranger's picture gets the allow list's notice alone.
TEST_F(FeishuGatewayTest, AMessageWithoutTextIsAnsweredThatOnlyTextIsRead) {
  auto gw = make({"ou_owner"});
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  for (const std::string& payload : {event_payload("ou_owner", "", "oc_1", "p2p", "image"),
                                     event_payload("ou_owner", "", "oc_1", "p2p", "sticker"),
                                     event_payload("ou_owner", "   "),
                                     event_payload("ou_stranger", "", "oc_9", "p2p", "image")}) {
    ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(payload))));
  }
  // Waits for at least four, then lets things settle before asking for exactly four, so that a
  // surplus answer would show.
  ASSERT_TRUE(testing::eventually([&] { return sends().size() >= 4; }));
  EXPECT_FALSE(run.next(kSettle));
  auto sent = sends();
  ASSERT_EQ(sent.size(), 4u);
  // The reply is given for each such message, even three in a row from one sender, unlike the
  // allow list's notice.
  for (int i : {0, 1, 2}) {
    auto body = json_parse(sent[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["receive_id"], "oc_1");
    EXPECT_EQ((*json_parse((*body)["content"].get<std::string>()))["text"], kTextOnlyReply) << i;
  }
  EXPECT_NE(sent[3].body.find("gateway.feishu.allow_from"), std::string::npos) << sent[3].body;
  EXPECT_TRUE(log_.has({"feishu message without text answered", "message_type=image"}));
}

// The tenant token (7,200 s in the platform's answer) is kept by the injected clock until three
// minutes before it ends; unfinished multi-part payloads are dropped after 30 s of that clock.
TEST_F(FeishuGatewayTest, TokenAndUnfinishedPayloadsFollowTheInjectedClock) {
  auto token_requests = [this] {
    return api_.requests_to("/open-apis/auth/v3/tenant_access_token/internal").size();
  };
  auto gw = make();
  ASSERT_TRUE(gw->send(Context::background(), "oc_1", "one"));
  // 7200 - 180 - 1 = 7019 s, the last second in which the first token is still used.
  clock_.advance(std::chrono::seconds(7200 - 180 - 1));
  ASSERT_TRUE(gw->send(Context::background(), "oc_1", "two"));
  EXPECT_EQ(token_requests(), 1u);
  // At 7020 s exactly the token already counts as ended, so the third send asks for a new one.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(gw->send(Context::background(), "oc_1", "three"));
  EXPECT_EQ(token_requests(), 2u);

  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::string payload = event_payload("ou_owner", "late parts");
  const std::size_t half = payload.size() / 2;
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(payload.substr(0, half), "late", 2, 0))));
  // An event read after the first part: that part was read before the clock moves.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "marker"), "marker"))));
  auto marker = run.next();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->text, "marker");
  clock_.advance(std::chrono::seconds(31));
  // The first half was dropped at 31 s, so this half completes nothing; it starts a new unfinished
  // payload under the same id.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(payload.substr(half), "late", 2, 1))));
  EXPECT_FALSE(run.next(kSettle));
  // The clock has not moved since the second half came, so that half is still held and the first
  // half sent again completes the text.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(payload.substr(0, half), "late", 2, 0))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "late parts");
}

// A token request answered with a 307 to another place (here another port) is followed without
// its body: the app secret it carries goes to the platform's own address only.
TEST_F(FeishuGatewayTest, ATokenRequestRedirectedElsewhereLeavesTheAppSecretBehind) {
  FakeServer elsewhere;
  elsewhere.on_json("POST", "/token", R"({"code":0,"msg":"ok","tenant_access_token":"t-other","expire":7200})");
  api_.on("POST", "/open-apis/auth/v3/tenant_access_token/internal", [&](net::Request&) {
    net::Response r = net::Response::text(307, "moved");
    r.headers.set("Location", elsewhere.url("/token"));
    return r;
  });
  auto gw = make();
  (void)gw->send(Context::background(), "oc_1", "one");
  const auto seen = elsewhere.requests_to("/token");
  // Without this count the checks below would also pass if the redirect were never followed.
  ASSERT_EQ(seen.size(), 1u) << "the redirect is followed";
  EXPECT_EQ(seen[0].body.find("feishu-app-secret"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[0].body, "");
  // The counterpart: the first request did carry the secret, so its absence above is not due to a
  // body that never held it.
  ASSERT_FALSE(api_.requests_to("/open-apis/auth/v3/tenant_access_token/internal").empty());
  EXPECT_NE(api_.requests_to("/open-apis/auth/v3/tenant_access_token/internal")[0].body.find("feishu-app-secret"),
            std::string::npos);
}

TEST_F(FeishuGatewayTest, ComesBackAfterADropAndReportsRefusals) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ws_.drop();
  ASSERT_TRUE(ws_.wait_for_connections(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "back")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "back");

  // The platform's refusal is told by the code in the body, not by an HTTP error status, so the
  // gateway has to read the answer to notice it.
  api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":230002,"msg":"bot not in chat"})");
  EXPECT_EQ(gw->send(Context::background(), "oc_1", "x").error().text(), "feishu send failed: code=230002 msg=bot not in chat");
  EXPECT_TRUE(gw->send(Context::background(), "oc_1", "x").error().is(Errc::kRefused)) << "refused for good";
  // A different code in the same shape of answer: the kind of error depends on the number, and a
  // rate limit must not be marked as final.
  api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":230020,"msg":"rate limited"})");
  EXPECT_FALSE(gw->send(Context::background(), "oc_1", "x").error().is(Errc::kRefused)) << "may pass later";
  api_.on_json("GET", "/open-apis/im/v1/chats", R"({"code":99991672,"msg":"no permission"})");
  EXPECT_EQ(gw->health_check(Context::background()).error().text(), "feishu health check: code=99991672 msg=no permission");
  EXPECT_EQ(FeishuGateway::create({}, log_.logger(), clock_).error().text(), "feishu app_id and app_secret required");
  // Checked last so that the lines logged by the drop, the failed sends and the failed create are
  // covered as well.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("feishu-app-secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace zuvo::gateway
