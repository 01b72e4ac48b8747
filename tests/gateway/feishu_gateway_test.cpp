/*
 * Checks the Feishu gateway at two levels: its frame codec on bytes alone, and the whole gateway
 * against a fake platform on local sockets. The bytes are checked through hand-written frames and
 * a second, independent codec, so that a mistake shared by the gateway's encoder and decoder still
 * shows. In the gateway tests the fake HTTP server hands out a token and a WebSocket address, the
 * test pushes binary frames down that socket, and the results are read as inbound messages,
 * acknowledgement frames and recorded HTTP requests. Delivery is asynchronous, so tests wait for
 * connection and message counts before they look at what arrived.
 */
#include "gateway/feishu/feishu_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // 300 needs a two-byte varint and the log_id below needs more than 32 bits, so a codec that
  // narrows either number fails the comparison.
  f.seq_id = 300;
  f.log_id = 1ull << 40;
  f.service = 7;
  f.method = kFeishuMethodData;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}};
  // The explicit length 11 keeps the NUL and the "bin" after it; built from the literal alone, the
  // string would end at the NUL.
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
  // The added tags are fields 10 to 13 with wire types 0, 1, 2 and 5: 0x59 is 11 << 3 | 1 and is
  // followed by eight bytes, 0x6d is 13 << 3 | 5 and is followed by four. Skipping one by the
  // wrong size would misread the next tag.
  auto skipped = decode_feishu_frame(extended);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(*skipped, f);

  // Each input breaks one rule. 0x42 0x7f announces 127 payload bytes where five follow, a 64-bit
  // varint has at most ten bytes so eleven 0xff never end one, and the last header's key claims
  // five bytes with one left.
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

// Reads the inside of one field 5 entry for wire_read. Order is free, a repeated key or value
// overwrites the earlier one, and an absent one stays empty instead of failing.
std::optional<std::pair<std::string, std::string>> wire_read_header(std::string_view in) {
  // Header: key = 1, value = 2, each a short string (one length byte here).
  std::pair<std::string, std::string> h;
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (pos + 2 > in.size()) return std::nullopt;
    const auto tag = static_cast<unsigned char>(in[pos]);
    const auto n = static_cast<unsigned char>(in[pos + 1]);
    // A set high bit would mean a length of several bytes, which this reader refuses, so a key or
    // value may be at most 127 bytes long.
    if ((n & 0x80) != 0 || pos + 2 + n > in.size()) return std::nullopt;
    const std::string value(in.substr(pos + 2, n));
    if (tag == 0x0a) h.first = value;
    else if (tag == 0x12) h.second = value;
    else return std::nullopt;
    pos += 2 + n;
  }
  return h;
}

// The long connection's frame as the platform defines it (pbbp2.proto, proto2):
//   message Header { required string key = 1; required string value = 2; }
//   message Frame { required uint64 SeqID = 1; required uint64 LogID = 2; required int32 service = 3;
//                   required int32 method = 4; repeated Header headers = 5; optional string payload_encoding = 6;
//                   optional string payload_type = 7; optional bytes payload = 8; optional string LogIDNew = 9; }
// The fake platform builds and reads frames with this small codec of its own, never with the gateway's.
struct WireFrame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  // A vector and not a map: order and duplicates survive, which the byte-for-byte comparisons with
  // the golden frames depend on.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  // Returns the first match; nullopt tells a missing header from one that is present with an empty
  // value.
  std::optional<std::string> header(std::string_view key) const {
    for (const auto& [k, v] : headers)
      if (k == key) return v;
    return std::nullopt;
  }
};

// Appends seven bits at a time, lowest first, with the high bit set on all but the last byte. 259
// gives 0x83 (its low bits 3, plus 0x80) and then 259 >> 7 = 2, so 0x83 0x02. Zero still takes one
// byte.
void wire_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void wire_bytes(std::string& out, int field, std::string_view bytes) {
  // Wire type 2 marks a length-prefixed field: field 5 gives 5 << 3 | 2 = 0x2a, the byte that
  // opens each header in the golden frames.
  wire_varint(out, static_cast<uint64_t>(field) << 3 | 2);
  wire_varint(out, bytes.size());
  out.append(bytes);
}

// The four required numbers are always written, as a proto2 encoder does.
std::string wire_build(const WireFrame& f) {
  std::string out;
  // A negative int32 is widened with its sign and takes ten varint bytes, as protobuf encodes it;
  // wire_read narrows it back. The order here must follow field numbers 1 to 4, since the loop
  // indexes by field - 1.
  const uint64_t numbers[] = {f.seq_id, f.log_id, static_cast<uint64_t>(static_cast<int64_t>(f.service)),
                              static_cast<uint64_t>(static_cast<int64_t>(f.method))};
  for (int field = 1; field <= 4; ++field) {
    wire_varint(out, static_cast<uint64_t>(field) << 3);
    wire_varint(out, numbers[field - 1]);
  }
  for (const auto& [k, v] : f.headers) {
    // A header is built on its own first because its total length has to be written ahead of its
    // content.
    std::string h;
    wire_bytes(h, 1, k);
    wire_bytes(h, 2, v);
    wire_bytes(out, 5, h);
  }
  // An empty payload leaves no field 8 at all, which is why a ping built here can equal
  // kGoldenPing.
  if (!f.payload.empty()) wire_bytes(out, 8, f.payload);
  return out;
}

// Reads a frame; nullopt when it is malformed or lacks a required number.
std::optional<WireFrame> wire_read(std::string_view in) {
  // Shared by both lambdas, which advance it past what they consume; it never exceeds in.size().
  std::size_t pos = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    // Stops after ten bytes (shifts 0 to 63), so false means either that the input ran out or that
    // the varint never ended.
    for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(in[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  auto bytes = [&](std::string_view& out) {
    uint64_t n = 0;
    // Compared with the bytes left rather than as pos + n, which a huge n could wrap around.
    if (!varint(n) || n > in.size() - pos) return false;
    out = in.substr(pos, n);
    pos += n;
    return true;
  };
  WireFrame f;
  int required = 0;
  while (pos < in.size()) {
    uint64_t tag = 0;
    if (!varint(tag)) return std::nullopt;
    const uint64_t field = tag >> 3;
    if ((tag & 7) == 0) {
      uint64_t v = 0;
      if (!varint(v)) return std::nullopt;
      if (field == 1) f.seq_id = v;
      if (field == 2) f.log_id = v;
      if (field == 3) f.service = static_cast<int32_t>(v);
      if (field == 4) f.method = static_cast<int32_t>(v);
      // Sets one bit per required number, so fields 1 to 4 together give 0b11110. Presence is what
      // counts: a number sent as 0 sets its bit, and a repeated one can't stand in for another.
      if (field >= 1 && field <= 4) required |= 1 << field;
    } else if ((tag & 7) == 2) {
      std::string_view b;
      if (!bytes(b)) return std::nullopt;
      // Other length-prefixed fields, such as 6, 7 and 9, are stepped over and dropped.
      if (field == 5) {
        auto h = wire_read_header(b);
        if (!h) return std::nullopt;
        f.headers.push_back(*h);
      }
      if (field == 8) f.payload = std::string(b);
    } else {
      // Fixed-width wire types are refused here, although the gateway's own decoder has to skip
      // them; the frame definition uses none.
      return std::nullopt;
    }
  }
  if (required != 0b11110) return std::nullopt;
  return f;
}

// The text is wrapped in its own JSON document and stored as a string in "content", so a reader
// has to parse twice. event_id and message_id are the same in every payload, and tests expect
// several such events to be delivered.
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

// Headers stand in the same order as in kGoldenEvent, so the two can be compared as bytes. sum is
// the number of parts and seq the part's index from 0; log_id stays 0 unless the caller sets it.
WireFrame data_frame(std::string payload, std::string_view message_id = "msg-1", int sum = 1, int seq = 0) {
  WireFrame f;
  f.seq_id = 1;
  f.service = 7;
  f.method = 1;  // data
  f.headers = {{"type", "event"}, {"message_id", std::string(message_id)}, {"sum", std::to_string(sum)},
               {"seq", std::to_string(seq)}, {"trace_id", "t"}};
  f.payload = std::move(payload);
  return f;
}

// Known answers, written byte by byte from the frame definition above.
// The client's ping for service 7: SeqID 0, LogID 0, service 7, method 0 (control), one header type=ping.
const std::string kGoldenPing("\x08\x00\x10\x00\x18\x07\x20\x00"
                              "\x2a\x0c\x0a\x04type\x12\x04ping",
                              22);
// An event as the platform sends it: SeqID 1, LogID 2, service 7, method 1 (data), the five data
// headers, and a 259-byte payload (its length a two-byte varint: 0x83 0x02).
const std::string kGoldenEventPayload =
    R"({"schema":"2.0","header":{"event_id":"e1","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_owner"}},"message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":"{\"text\":\"golden\"}"}}})";
// The literals are split before "event", "1" and "0" because a hex escape would otherwise swallow
// those characters as further digits. Each header's length byte covers its content: 0x0d is 13,
// from 2 + 4 for the key and 2 + 5 for the value. Needs kGoldenEventPayload initialised first, so
// it must stay below it.
const std::string kGoldenEvent = std::string("\x08\x01\x10\x02\x18\x07\x20\x01", 8) +
                                 std::string("\x2a\x0d\x0a\x04type\x12\x05" "event", 15) +
                                 std::string("\x2a\x13\x0a\x0amessage_id\x12\x05msg-1", 21) +
                                 std::string("\x2a\x08\x0a\x03sum\x12\x01" "1", 10) +
                                 std::string("\x2a\x08\x0a\x03seq\x12\x01" "0", 10) +
                                 std::string("\x2a\x0d\x0a\x08trace_id\x12\x01t", 15) +
                                 std::string("\x42\x83\x02", 3) + kGoldenEventPayload;

TEST(FeishuFrameTest, KnownAnswerFramesFromTheDefinition) {
  // The length is written by hand in kGoldenEvent, so changing the payload text means changing
  // those two bytes as well.
  ASSERT_EQ(kGoldenEventPayload.size(), 259u);
  // The fake's own codec agrees with the hand-written bytes.
  WireFrame ping;
  ping.service = 7;
  ping.headers = {{"type", "ping"}};
  EXPECT_EQ(wire_build(ping), kGoldenPing);
  WireFrame event = data_frame(kGoldenEventPayload);
  // data_frame leaves LogID at 0, while the golden event carries 2.
  event.log_id = 2;
  EXPECT_EQ(wire_build(event), kGoldenEvent);

  // The gateway's codec reads and writes the same bytes.
  auto decoded = decode_feishu_frame(kGoldenEvent);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->seq_id, 1u);
  EXPECT_EQ(decoded->log_id, 2u);
  EXPECT_EQ(decoded->service, 7);
  EXPECT_EQ(decoded->method, kFeishuMethodData);
  EXPECT_EQ(decoded->headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"type", "event"}, {"message_id", "msg-1"}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "t"}}));
  EXPECT_EQ(decoded->payload, kGoldenEventPayload);
  // Encoding the decoded frame again must give the same bytes, which pins field order and header
  // order as well as values.
  EXPECT_EQ(encode_feishu_frame(*decoded), kGoldenEvent);
  FeishuFrame own_ping;
  own_ping.service = 7;
  own_ping.method = kFeishuMethodControl;
  own_ping.set_header("type", "ping");
  EXPECT_EQ(encode_feishu_frame(own_ping), kGoldenPing);
}

// Runs a gateway against api_, which answers the HTTP calls and also hosts the WebSocket endpoint.
// SetUp registers successful answers, and a test may register another answer for a path later to
// provoke an error. make() builds the gateway, and the helpers below it return copies of what has
// arrived so far.
class FeishuGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.on_json("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                 R"({"code":0,"msg":"ok","tenant_access_token":"t-token","expire":7200})");
    // A handler and not a fixed answer, so ws_url() is asked at request time and a derived fixture
    // can send the gateway elsewhere.
    api_.on("POST", "/callback/ws/endpoint", [this](net::Request&) {
      return net::Response::json_text(json_dump(Json{
          {"code", 0}, {"msg", "ok"}, {"data", {{"URL", ws_url()}, {"ClientConfig", {{"PingInterval", 120}}}}}}));
    });
    api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":0,"msg":"success","data":{}})");
    api_.on_json("GET", "/open-apis/im/v1/chats", R"({"code":0,"msg":"success","data":{"items":[]}})");
  }
  // service_id here agrees with the service number 7 in kGoldenPing, which the first ping is
  // compared with.
  virtual std::string ws_url() { return ws_.url() + "?device_id=d&service_id=7"; }

  std::shared_ptr<FeishuGateway> make(std::vector<std::string> allow = {"ou_owner", "oc_group"}) {
    FeishuOptions o;
    o.app_id = "cli_app";
    // The last check of the reconnect test searches the log for this very text, so the two must
    // change together.
    o.app_secret = "feishu-app-secret";
    o.allow_from = std::move(allow);
    o.domain = api_.base_url();
    // Keeps the wait after a dropped connection short.
    o.reconnect_first = std::chrono::milliseconds(20);
    // Read at this moment, so a test that needs its own CA file must set ca_file_ before it calls
    // make().
    o.ca_file = ca_file_;
    auto gw = FeishuGateway::create(o, log_.logger());
    EXPECT_TRUE(gw);
    return std::shared_ptr<FeishuGateway>(std::move(*gw));
  }

  // Frames the gateway sent, decoded.
  std::vector<WireFrame> client_frames() const {
    // Decodes with the test's codec, so bytes only the gateway itself understands fail the test.
    // Such a frame is reported and left out.
    std::vector<WireFrame> out;
    for (const auto& m : ws_.messages()) {
      auto f = wire_read(m);
      EXPECT_TRUE(f) << "the gateway sent a frame the platform cannot read";
      if (f) out.push_back(*f);
    }
    return out;
  }
  std::vector<WireFrame> acks() const {
    std::vector<WireFrame> out;
    for (auto& f : client_frames()) {
      // Method 1 keeps the answers to data frames and leaves out pings, which have method 0.
      if (f.method == 1) out.push_back(f);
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
  // Built on api_, so it must be declared after it; the path matches the /ws in the TLS fixture's
  // address.
  FakeWebSocketEndpoint ws_{api_, "/ws"};
  std::string ca_file_;
  LogCapture log_;
};

TEST_F(FeishuGatewayTest, TextEventInAcknowledgedAnswerOut) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  // The counts for wait_for_message include this ping, so they run one ahead of acks(): message 2
  // is acks().at(0), message 3 is acks().at(1).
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
  // Only presence is checked, because this header is the gateway's own addition and was not in the
  // event.
  EXPECT_TRUE(golden_ack.header("biz_rt"));

  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "  hi there  ")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "feishu");
  EXPECT_EQ(m->id, "om_1");
  EXPECT_EQ(m->chat_id, "oc_1");
  EXPECT_EQ(m->user_id, "ou_owner");
  // The event carries no display name, so the open_id is expected in its place.
  EXPECT_EQ(m->user_name, "ou_owner");
  EXPECT_EQ(m->text, "hi there");
  EXPECT_EQ(m->metadata, (std::map<std::string, std::string>{{"chat_type", "p2p"}}));
  ASSERT_TRUE(ws_.wait_for_message(3));
  const auto ack = acks().at(1);
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.header("message_id"), "msg-1");
  EXPECT_TRUE(ack.header("biz_rt"));

  // 40000 characters must go out as a single request, not split into several messages.
  const std::string long_text(40000, 'l');
  ASSERT_TRUE(gw->send(Context::background(), "oc_1", long_text));
  auto sent = sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query_value("receive_id_type"), "chat_id");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer t-token");
  auto body = json_parse(sent[0].body);
  EXPECT_EQ((*body)["receive_id"], "oc_1");
  EXPECT_EQ((*body)["msg_type"], "text");
  // The content is JSON inside a JSON string, as in event_payload, hence the second parse.
  EXPECT_EQ((*json_parse((*body)["content"].get<std::string>()))["text"], long_text);
  EXPECT_TRUE(gw->health_check(Context::background()));
}

TEST_F(FeishuGatewayTest, APayloadInThreePartsIsPutTogether) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  const std::string payload = event_payload("ou_owner", "assembled from parts");
  // Integer division, so the last part takes the remainder: 200 bytes would split into 66, 66 and
  // 68.
  const std::size_t third = payload.size() / 3;
  const std::vector<std::string> parts = {payload.substr(0, third), payload.substr(third, third), payload.substr(2 * third)};
  // Sent in the order 2, 0, 1, so joining by arrival would give broken JSON; the parts belong
  // together by message_id "multi" and are placed by seq.
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(parts[2], "multi", 3, 2))));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(parts[0], "multi", 3, 0))));
  // With part 1 still missing, nothing may be delivered.
  EXPECT_FALSE(run.next(std::chrono::milliseconds(100)));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(parts[1], "multi", 3, 1))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "assembled from parts");
  // The message can arrive before the last acknowledgement does, so this polls up to kWait; each
  // of the three parts is acknowledged separately.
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
      wire_build(data_frame(event_payload("ou_owner", "   "))),
      wire_build(data_frame(event_payload("ou_owner", "a picture", "oc_1", "p2p", "image"))),
      wire_build(data_frame("not json")),
      std::string("\xff\xff\xff", 3),
      wire_build(data_frame(event_payload("ou_stranger", "let me in", "oc_9"))),
      wire_build(data_frame(event_payload("ou_stranger", "again", "oc_9"))),
      wire_build(data_frame(event_payload("ou_owner", "unlisted group", "oc_other", "group"))),
  };
  // All go out ahead of the one good message, so when that is the first to come out of run.next(),
  // none of these was delivered and the connection outlived the unreadable bytes.
  for (const auto& f : frames) ASSERT_TRUE(ws_.send_binary(f));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "in the group", "oc_group", "group")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "in the group");
  EXPECT_EQ(m->metadata.at("chat_type"), "group");
  EXPECT_FALSE(run.next(kSettle));
  auto sent = sends();
  // Three messages are turned away by the allow list but only two replies go out: the stranger's
  // second message in the same chat gets none. The blank, image and malformed ones are not
  // answered either.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("ou_stranger"), std::string::npos);
  EXPECT_NE(sent[0].body.find("gateway.feishu.allow_from"), std::string::npos);
  // The sender is on the list but the group is not, so a listed user does not open an unlisted
  // group.
  EXPECT_NE(sent[1].body.find("oc_other"), std::string::npos);
}

TEST_F(FeishuGatewayTest, ComesBackAfterADropAndReportsRefusals) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ws_.drop();
  // The count is cumulative, so 2 means a fresh connection after the dropped one.
  ASSERT_TRUE(ws_.wait_for_connections(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ws_.send_binary(wire_build(data_frame(event_payload("ou_owner", "back")))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "back");

  // Replaces the answer from SetUp. The refusal is in the body's code field, and both code and msg
  // must reach the error text.
  api_.on_json("POST", "/open-apis/im/v1/messages", R"({"code":230002,"msg":"bot not in chat"})");
  EXPECT_EQ(gw->send(Context::background(), "oc_1", "x").error().text(), "feishu send failed: code=230002 msg=bot not in chat");
  api_.on_json("GET", "/open-apis/im/v1/chats", R"({"code":99991672,"msg":"no permission"})");
  EXPECT_EQ(gw->health_check(Context::background()).error().text(), "feishu health check: code=99991672 msg=no permission");
  EXPECT_EQ(FeishuGateway::create({}, log_.logger()).error().text(), "feishu app_id and app_secret required");
  // Runs last, so it covers the log of the reconnect and of the failed calls too.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("feishu-app-secret"), std::string::npos) << line;
}

// Sends only the long connection through a TLS proxy in front of api_, whose certificate names
// wrong.example while the gateway dials 127.0.0.1. Token and endpoint requests still go straight
// to api_.
class FeishuTlsTest : public FeishuGatewayTest {
 protected:
  std::string ws_url() override { return fmt::format("wss://127.0.0.1:{}/ws?service_id=7", wrong_.port()); }
  testing::TempDir dir_;
  // Members depend on those above them: the CA works in dir_, and the proxy below needs a
  // certificate from the CA.
  testing::TestCertificateAuthority ca_{dir_.path()};
  testing::TlsProxy wrong_{ca_.issue("wrong", "DNS:wrong.example"), api_.port()};
};

TEST_F(FeishuTlsTest, ALongConnectionWithTheWrongCertificateIsRefused) {
  // With the issuing CA given to the gateway, what remains wrong is the name in the certificate,
  // so the refusal tests the host check and not an unknown issuer.
  ca_file_ = ca_.ca_file();
  auto gw = make();
  agent::InboundQueue q(4, log_.logger());
  // start() is called directly because its error is what the test examines; the timeout keeps a
  // hanging dial from blocking the run.
  auto st = gw->start(Context::background().with_timeout(kWait), q);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("feishu ws client: dial wss://")) << st.error().text();
  // The handshake has to fail before any WebSocket request passes the proxy, so the endpoint
  // behind it sees no connection.
  EXPECT_EQ(ws_.connection_count(), 0u);
}

}  // namespace
}  // namespace zuvo::gateway
