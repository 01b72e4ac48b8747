// The Feishu long-connection frame codec: any bytes are read without overflow or unbounded
// allocation, and a frame that is read writes back to bytes that read as the same frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "gateway/feishu/feishu_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = zuvo::gateway::decode_feishu_frame(bytes);
  if (!frame) return 0;
  const auto again = zuvo::gateway::decode_feishu_frame(zuvo::gateway::encode_feishu_frame(*frame));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *frame);
  return 0;
}
