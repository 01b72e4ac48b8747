/*
 * Turns a FeishuFrame into protobuf wire bytes and back without a protobuf library. Encoding
 * appends tags, varints and length-prefixed strings to one string; each header is built apart
 * first, because its length must stand before it. Decoding walks the input with a PbReader, which
 * consumes from the front until nothing is left. The first malformed field it meets ends the
 * decode with an error and no partial frame.
 */
#include "gateway/feishu/feishu_frame.h"

namespace zuvo::gateway {

namespace {

constexpr int kWireVarint = 0;
constexpr int kWire64 = 1;
constexpr int kWireLength = 2;
constexpr int kWire32 = 5;

void put_varint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300
  // becomes 0xAC 0x02, and 0 still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The field number sits above three bits of wire type: field 5 with kWireLength gives 5 * 8 + 2 =
// 42.
void put_tag(std::string& out, int field, int wire) { put_varint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire)); }

void put_bytes(std::string& out, int field, std::string_view bytes) {
  put_tag(out, field, kWireLength);
  put_varint(out, bytes.size());
  out.append(bytes);
}

void put_uint(std::string& out, int field, uint64_t v) {
  put_tag(out, field, kWireVarint);
  put_varint(out, v);
}

// Reads protobuf fields from a byte range.
class PbReader {
 public:
  // Only a view is kept, so the input must outlive the reader and the views that bytes() returns.
  explicit PbReader(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }

  Result<uint64_t> varint() {
    uint64_t v = 0;
    // Shifts run from 0 to 63, so at most ten bytes are taken; a tenth byte that still announces
    // another is an error.
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return fail("truncated varint", Errc::kCorrupt);
      const auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return fail("varint too long", Errc::kCorrupt);
  }

  Result<std::string_view> bytes() {
    auto n = varint();
    if (!n) return fail(n.error());
    // Checked before the cut, as 64-bit values: substr would quietly shorten the result and
    // remove_prefix must not go past the end.
    if (*n > rest_.size()) return fail("length beyond the frame", Errc::kCorrupt);
    std::string_view out = rest_.substr(0, *n);
    rest_.remove_prefix(*n);
    return out;
  }

  // Moves past a value by its wire type alone. A type without a case here, such as the group
  // markers 3 and 4, fails, since its length is unknown.
  Status skip(int wire) {
    switch (wire) {
      case kWireVarint: {
        auto v = varint();
        return v ? ok() : fail(v.error());
      }
      case kWire64:
      case kWire32: {
        const std::size_t n = wire == kWire64 ? 8 : 4;
        if (rest_.size() < n) return fail("truncated fixed field", Errc::kCorrupt);
        rest_.remove_prefix(n);
        return ok();
      }
      case kWireLength: {
        auto b = bytes();
        return b ? ok() : fail(b.error());
      }
      default:
        return failf(Errc::kCorrupt, "unsupported wire type {}", wire);
    }
  }

 private:
  std::string_view rest_;
};

Result<std::pair<std::string, std::string>> decode_feishu_header(std::string_view bytes) {
  PbReader r(bytes);
  std::pair<std::string, std::string> h;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return fail(tag.error());
    const int field = static_cast<int>(*tag >> 3);
    const int wire = static_cast<int>(*tag & 7);
    // A repeated key or value overwrites the earlier one, and an absent one stays empty.
    if ((field == 1 || field == 2) && wire == kWireLength) {
      auto b = r.bytes();
      if (!b) return fail(b.error());
      (field == 1 ? h.first : h.second) = std::string(*b);
    } else if (auto st = r.skip(wire); !st) {
      return fail(st.error());
    }
  }
  return h;
}

}  // namespace

std::optional<std::string> FeishuFrame::header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Overwrites the first header of that name in place, so the order stays; later duplicates are left
// alone, and header() does not reach them.
void FeishuFrame::set_header(std::string_view key, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(key), std::string(value));
}

std::string encode_feishu_frame(const FeishuFrame& f) {
  std::string out;
  put_uint(out, 1, f.seq_id);
  put_uint(out, 2, f.log_id);
  // Widening through int64_t keeps the sign, as protobuf's int32 requires: -1 is written as ten
  // bytes and narrowed back to -1 by the decoder.
  put_uint(out, 3, static_cast<uint64_t>(static_cast<int64_t>(f.service)));
  put_uint(out, 4, static_cast<uint64_t>(static_cast<int64_t>(f.method)));
  for (const auto& [k, v] : f.headers) {
    std::string h;
    put_bytes(h, 1, k);
    put_bytes(h, 2, v);
    put_bytes(out, 5, h);
  }
  // Empty strings are left out, while the four numbers above are written even when 0. The decoder
  // starts from the same defaults, so the frame comes back equal.
  if (!f.payload_encoding.empty()) put_bytes(out, 6, f.payload_encoding);
  if (!f.payload_type.empty()) put_bytes(out, 7, f.payload_type);
  if (!f.payload.empty()) put_bytes(out, 8, f.payload);
  if (!f.log_id_new.empty()) put_bytes(out, 9, f.log_id_new);
  return out;
}

Result<FeishuFrame> decode_feishu_frame(std::string_view bytes) {
  PbReader r(bytes);
  FeishuFrame f;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return fail(tag.error());
    const int field = static_cast<int>(*tag >> 3);
    const int wire = static_cast<int>(*tag & 7);
    if (field >= 1 && field <= 4 && wire == kWireVarint) {
      auto v = r.varint();
      if (!v) return fail(v.error());
      if (field == 1) f.seq_id = *v;
      if (field == 2) f.log_id = *v;
      if (field == 3) f.service = static_cast<int32_t>(static_cast<int64_t>(*v));
      if (field == 4) f.method = static_cast<int32_t>(static_cast<int64_t>(*v));
    } else if (field >= 5 && field <= 9 && wire == kWireLength) {
      auto b = r.bytes();
      if (!b) return fail(b.error());
      switch (field) {
        case 5: {
          // The nested reader sees only this header's slice, so a bad length inside it cannot
          // reach into the fields that follow.
          auto h = decode_feishu_header(*b);
          if (!h) return fail(h.error());
          f.headers.push_back(std::move(*h));
          break;
        }
        case 6: f.payload_encoding = std::string(*b); break;
        case 7: f.payload_type = std::string(*b); break;
        case 8: f.payload = std::string(*b); break;
        default: f.log_id_new = std::string(*b); break;
      }
    } else if (field == 0) {
      return fail("field number 0", Errc::kCorrupt);
    } else if (auto st = r.skip(wire); !st) {
      return fail(st.error());
    }
  }
  return f;
}

}  // namespace zuvo::gateway
