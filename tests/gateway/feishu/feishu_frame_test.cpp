/*
 * Checks the Feishu frame codec in two ways. The round trip shows that encoding and decoding agree
 * with each other; the known-answer frames show that they agree with hand-written bytes as well,
 * which catches a mistake both directions share. The helper codec from feishu_wire.h is held to
 * the same bytes, so frames built with it can stand for the platform's.
 */
#include "gateway/feishu/feishu_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/feishu/feishu_wire.h"

namespace zuvo::gateway {
namespace {

TEST(FeishuFrameTest, RoundTripsAndRefusesMalformedBytes) {
  FeishuFrame f;
  f.seq_id = 300;
  // Beyond 32 bits, so a codec that narrows the number fails the comparison below.
  f.log_id = 1ull << 40;
  f.service = 7;
  f.method = kFeishuMethodData;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}};
  // The length is given because a NUL sits inside: 7 bytes of JSON, the NUL and 3 more make 11,
  // and a plain literal would end after 7.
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

  // Lengths are explicit here too: the field-zero input starts with a NUL and would otherwise be
  // an empty string.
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

TEST(FeishuFrameTest, KnownAnswerFramesFromTheDefinition) {
  ASSERT_EQ(kGoldenEventPayload.size(), 259u);
  // The fake's own codec agrees with the hand-written bytes.
  WireFrame ping;
  ping.service = 7;
  ping.headers = {{"type", "ping"}};
  EXPECT_EQ(wire_build(ping), kGoldenPing);
  WireFrame event = data_frame(kGoldenEventPayload);
  event.log_id = 2;
  EXPECT_EQ(wire_build(event), kGoldenEvent);

  // The gateway's codec reads and writes the same bytes.
  auto decoded = decode_feishu_frame(kGoldenEvent);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->seq_id, 1u);
  EXPECT_EQ(decoded->log_id, 2u);
  EXPECT_EQ(decoded->service, 7);
  EXPECT_EQ(decoded->method, kFeishuMethodData);
  // Compared as a list, so the order of the headers counts, as it must for the re-encoded frame to
  // match byte for byte.
  EXPECT_EQ(decoded->headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"type", "event"}, {"message_id", "msg-1"}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "t"}}));
  EXPECT_EQ(decoded->payload, kGoldenEventPayload);
  EXPECT_EQ(encode_feishu_frame(*decoded), kGoldenEvent);
  // The sequence and log numbers stay at their defaults, which have to encode to the golden ping's
  // bytes.
  FeishuFrame own_ping;
  own_ping.service = 7;
  own_ping.method = kFeishuMethodControl;
  own_ping.set_header("type", "ping");
  EXPECT_EQ(encode_feishu_frame(own_ping), kGoldenPing);
}

}  // namespace
}  // namespace zuvo::gateway
