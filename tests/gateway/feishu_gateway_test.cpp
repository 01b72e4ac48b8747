#include "gateway/feishu/feishu_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kSettle;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

TEST(FeishuFrameTest, RoundTripsAndRefusesMalformedBytes) {
  FeishuFrame f;
  f.seq_id = 300;
  f.log_id = 1ull << 40;
  f.service = 7;
  f.method = kFeishuMethodData;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}};
  f.payload = std::string("{\"a\":1}\0bin", 11);
  f.log_id_new = "log-new";
  const std::string bytes = encode_feishu_frame(f);
  auto back = decode_feishu_frame(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(back->header("message_id"), "m1");
  EXPECT_EQ(back->header("missing"), std::nullopt);

  // An unknown field of each wire type is skipped.
  std::string extended = bytes + std::string("\x50\x01", 2) + std::string("\x59", 1) + std::string(8, 'x') +
                         std::string("\x62\x02zz", 4) + std::string("\x6d", 1) + std::string(4, 'y');
  auto skipped = decode_feishu_frame(extended);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(*skipped, f);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"cut in the middle", bytes.substr(0, bytes.size() - 3)},
      {"length beyond the frame", std::string("\x42\x7f", 2) + "short"},
      {"endless varint", std::string(11, '\xff')},
      {"wire type 3", std::string("\x0b", 1)},
      {"field zero", std::string("\x00\x01", 2)},
      {"broken header", std::string("\x2a\x03\x0a\x05x", 5)},
  };
  for (const auto& [name, input] : bad) {
    auto r = decode_feishu_frame(input);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), Errc::kCorrupt) << name;
  }
}

std::string event_payload(std::string_view open_id, std::string_view text, std::string_view chat = "oc_1",
                          std::string_view chat_type = "p2p", std::string_view message_type = "text") {
  Json e = {{"schema", "2.0"},
            {"header", {{"event_id", "e1"}, {"event_type", "im.message.receive_v1"}}},
            {"event",
             {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", "user"}}},
              {"message",
               {{"message_id", "om_1"},
                {"chat_id", chat},
                {"chat_type", chat_type},
                {"message_type", message_type},
                {"content", json_dump(Json{{"text", text}})}}}}}};
  return json_dump(e);
}

FeishuFrame data_frame(std::string payload, std::string_view message_id = "msg-1", int sum = 1, int seq = 0) {
  FeishuFrame f;
  f.seq_id = 1;
  f.service = 7;
  f.method = kFeishuMethodData;
  f.headers = {{"type", "event"}, {"message_id", std::string(message_id)}, {"sum", std::to_string(sum)},
               {"seq", std::to_string(seq)}, {"trace_id", "t"}};
  f.payload = std::move(payload);
  return f;
}

class FeishuGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.on_json("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                 R"({"code":0,"msg":"ok","tenant_access_token":"t-token","expire":7200})");
    api_.on("POST", "/callback/ws/endpoint", [this](net::Request&) {
      return net::Response::json_text(json_dump(Json{
          {"code", 0}, {"msg", "ok"}, {"data", {{"URL", ws_url()}, {"ClientConfig", {{"PingInterval", 120}}}}}}));
    });
    api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":0,"msg":"success","data":{}})");
    api_.on_json("GET", "/open-apis/im/v1/chats", R"({"code":0,"msg":"success","data":{"items":[]}})");
  }
  virtual std::string ws_url() { return ws_.url() + "?device_id=d&service_id=7"; }

  std::shared_ptr<FeishuGateway> make(std::vector<std::string> allow = {"ou_owner", "oc_group"}) {
    FeishuOptions o;
    o.app_id = "cli_app";
    o.app_secret = "feishu-app-secret";
    o.allow_from = std::move(allow);
    o.domain = api_.base_url();
    o.reconnect_first = std::chrono::milliseconds(20);
    o.ca_file = ca_file_;
    auto gw = FeishuGateway::create(o, log_.logger());
    EXPECT_TRUE(gw);
    return std::shared_ptr<FeishuGateway>(std::move(*gw));
  }

  // Frames the gateway sent, decoded.
  std::vector<FeishuFrame> client_frames() const {
    std::vector<FeishuFrame> out;
    for (const auto& m : ws_.messages()) {
      if (auto f = decode_feishu_frame(m)) out.push_back(*f);
    }
    return out;
  }
  std::vector<FeishuFrame> acks() const {
    std::vector<FeishuFrame> out;
    for (auto& f : client_frames()) {
      if (f.method == kFeishuMethodData) out.push_back(f);
    }
    return out;
  }
  std::vector<testing::RecordedRequest> sends() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : api_.requests()) {
      if (r.path == "/open-apis/im/v1/messages") out.push_back(r);
    }
    return out;
  }

  FakeServer api_;
  FakeWebSocketEndpoint ws_{api_, "/ws"};
  std::string ca_file_;
  LogCapture log_;
};

TEST_F(FeishuGatewayTest, TextEventInAcknowledgedAnswerOut) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.wait_for_message(1));  // the first ping
  const auto ping = client_frames().at(0);
  EXPECT_EQ(ping.method, kFeishuMethodControl);
  EXPECT_EQ(ping.service, 7);
  EXPECT_EQ(ping.header("type"), "ping");

  ASSERT_TRUE(ws_.send_binary(encode_feishu_frame(data_frame(event_payload("ou_owner", "  hi there  ")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "feishu");
  EXPECT_EQ(m->id, "om_1");
  EXPECT_EQ(m->chat_id, "oc_1");
  EXPECT_EQ(m->user_id, "ou_owner");
  EXPECT_EQ(m->user_name, "ou_owner");
  EXPECT_EQ(m->text, "hi there");
  EXPECT_EQ(m->metadata, (std::map<std::string, std::string>{{"chat_type", "p2p"}}));
  ASSERT_TRUE(ws_.wait_for_message(2));
  const auto ack = acks().at(0);
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.header("message_id"), "msg-1");
  EXPECT_TRUE(ack.header("biz_rt"));

  const std::string long_text(40000, 'l');
  ASSERT_TRUE(gw->send(Context::background(), "oc_1", long_text));
  auto sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query_value("receive_id_type"), "chat_id");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer t-token");
  auto body = json_parse(sent[0].body);
  EXPECT_EQ((*body)["receive_id"], "oc_1");
  EXPECT_EQ((*body)["msg_type"], "text");
  EXPECT_EQ((*json_parse((*body)["content"].get<std::string>()))["text"], long_text);
  EXPECT_TRUE(gw->health_check(Context::background()));
}

TEST_F(FeishuGatewayTest, APayloadInThreePartsIsPutTogether) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::string payload = event_payload("ou_owner", "assembled from parts");
  const std::size_t third = payload.size() / 3;
  const std::vector<std::string> parts = {payload.substr(0, third), payload.substr(third, third), payload.substr(2 * third)};
  ASSERT_TRUE(ws_.send_binary(encode_feishu_frame(data_frame(parts[2], "multi", 3, 2))));
  ASSERT_TRUE(ws_.send_binary(encode_feishu_frame(data_frame(parts[0], "multi", 3, 0))));
  EXPECT_FALSE(run.next(std::chrono::milliseconds(100)));
  ASSERT_TRUE(ws_.send_binary(encode_feishu_frame(data_frame(parts[1], "multi", 3, 1))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "assembled from parts");
  for (auto until = std::chrono::steady_clock::now() + kWait; acks().size() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(acks().size(), 3u);
}

TEST_F(FeishuGatewayTest, OtherMessagesMalformedFramesAndUnknownSendersReachNothing) {
  auto gw = make({"ou_owner", "oc_group"});
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::vector<std::string> frames = {
      encode_feishu_frame(data_frame(event_payload("ou_owner", "   "))),
      encode_feishu_frame(data_frame(event_payload("ou_owner", "a picture", "oc_1", "p2p", "image"))),
      encode_feishu_frame(data_frame("not json")),
      std::string("\xff\xff\xff", 3),
      encode_feishu_frame(data_frame(event_payload("ou_stranger", "let me in", "oc_9"))),
      encode_feishu_frame(data_frame(event_payload("ou_stranger", "again", "oc_9"))),
      encode_feishu_frame(data_frame(event_payload("ou_owner", "unlisted group", "oc_other", "group"))),
  };
  for (const auto& f : frames) ASSERT_TRUE(ws_.send_binary(f));
  ASSERT_TRUE(ws_.send_binary(encode_feishu_frame(data_frame(event_payload("ou_owner", "in the group", "oc_group", "group")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "in the group");
  EXPECT_EQ(m->metadata.at("chat_type"), "group");
  EXPECT_FALSE(run.next(kSettle));
  auto sent = sends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("ou_stranger"), std::string::npos);
  EXPECT_NE(sent[0].body.find("gateway.feishu.allow_from"), std::string::npos);
  EXPECT_NE(sent[1].body.find("oc_other"), std::string::npos);
}

TEST_F(FeishuGatewayTest, ComesBackAfterADropAndReportsRefusals) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ws_.drop();
  ASSERT_TRUE(ws_.wait_for_connections(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ws_.send_binary(encode_feishu_frame(data_frame(event_payload("ou_owner", "back")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "back");

  api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":230002,"msg":"bot not in chat"})");
  EXPECT_EQ(gw->send(Context::background(), "oc_1", "x").error().text(), "feishu send failed: code=230002 msg=bot not in chat");
  api_.on_json("GET", "/open-apis/im/v1/chats", R"({"code":99991672,"msg":"no permission"})");
  EXPECT_EQ(gw->health_check(Context::background()).error().text(), "feishu health check: code=99991672 msg=no permission");
  EXPECT_EQ(FeishuGateway::create({}, log_.logger()).error().text(), "feishu app_id and app_secret required");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("feishu-app-secret"), std::string::npos) << line;
}

class FeishuTlsTest : public FeishuGatewayTest {
 protected:
  std::string ws_url() override { return fmt::format("wss://127.0.0.1:{}/ws?service_id=7", wrong_.port()); }
  testing::TempDir dir_;
  testing::TestCertificateAuthority ca_{dir_.path()};
  testing::TlsProxy wrong_{ca_.issue("wrong", "DNS:wrong.example"), api_.port()};
};

TEST_F(FeishuTlsTest, ALongConnectionWithTheWrongCertificateIsRefused) {
  ca_file_ = ca_.ca_file();
  auto gw = make();
  agent::InboundQueue q(4);
  auto st = gw->start(Context::background().with_timeout(kWait), q);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("feishu ws client: dial wss://")) << st.error().text();
  EXPECT_EQ(ws_.connection_count(), 0u);
}

}  // namespace
}  // namespace zuvo::gateway
