// The frame of the Feishu long connection: one protobuf message per binary WebSocket frame.
//
//   SeqID=1 (uint64), LogID=2 (uint64), service=3 (int32), method=4 (int32: 0 control, 1 data),
//   headers=5 (repeated {key=1, value=2}), payload_encoding=6, payload_type=7, payload=8 (bytes),
//   LogIDNew=9
//
// The codec is our own and small: varints and length-delimited fields only, unknown fields skipped
// by their wire type, every length checked against what is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zuvo::gateway {

inline constexpr int32_t kFeishuMethodControl = 0;
inline constexpr int32_t kFeishuMethodData = 1;

struct FeishuFrame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  // The first header named `key`.
  std::optional<std::string> header(std::string_view key) const;
  void set_header(std::string_view key, std::string_view value);

  bool operator==(const FeishuFrame&) const = default;
};

std::string encode_feishu_frame(const FeishuFrame& frame);
// Errc::kCorrupt for a truncated or malformed frame.
Result<FeishuFrame> decode_feishu_frame(std::string_view bytes);

}  // namespace zuvo::gateway
