// The Feishu long connection's wire as the fake platform speaks it: a small protobuf codec of the
// test's own (never the gateway's), event payloads and data frames, and known-answer frames
// written byte by byte from the frame definition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zuvo::gateway {

inline std::optional<std::pair<std::string, std::string>> wire_read_header(std::string_view in) {
  // Header: key = 1, value = 2, each a short string (one length byte here).
  std::pair<std::string, std::string> h;
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (pos + 2 > in.size()) return std::nullopt;
    const auto tag = static_cast<unsigned char>(in[pos]);
    const auto n = static_cast<unsigned char>(in[pos + 1]);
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
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  std::optional<std::string> header(std::string_view key) const {
    for (const auto& [k, v] : headers)
      if (k == key) return v;
    return std::nullopt;
  }
};

inline void wire_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void wire_bytes(std::string& out, int field, std::string_view bytes) {
  wire_varint(out, static_cast<uint64_t>(field) << 3 | 2);
  wire_varint(out, bytes.size());
  out.append(bytes);
}

// The four required numbers are always written, as a proto2 encoder does.
inline std::string wire_build(const WireFrame& f) {
  std::string out;
  const uint64_t numbers[] = {f.seq_id, f.log_id, static_cast<uint64_t>(static_cast<int64_t>(f.service)),
                              static_cast<uint64_t>(static_cast<int64_t>(f.method))};
  for (int field = 1; field <= 4; ++field) {
    wire_varint(out, static_cast<uint64_t>(field) << 3);
    wire_varint(out, numbers[field - 1]);
  }
  for (const auto& [k, v] : f.headers) {
    std::string h;
    wire_bytes(h, 1, k);
    wire_bytes(h, 2, v);
    wire_bytes(out, 5, h);
  }
  if (!f.payload.empty()) wire_bytes(out, 8, f.payload);
  return out;
}

// Reads a frame; nullopt when it is malformed or lacks a required number.
inline std::optional<WireFrame> wire_read(std::string_view in) {
  std::size_t pos = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(in[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  auto bytes = [&](std::string_view& out) {
    uint64_t n = 0;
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
      if (field >= 1 && field <= 4) required |= 1 << field;
    } else if ((tag & 7) == 2) {
      std::string_view b;
      if (!bytes(b)) return std::nullopt;
      if (field == 5) {
        auto h = wire_read_header(b);
        if (!h) return std::nullopt;
        f.headers.push_back(*h);
      }
      if (field == 8) f.payload = std::string(b);
    } else {
      return std::nullopt;
    }
  }
  if (required != 0b11110) return std::nullopt;
  return f;
}

inline std::string event_payload(std::string_view open_id, std::string_view text, std::string_view chat = "oc_1",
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

inline WireFrame data_frame(std::string payload, std::string_view message_id = "msg-1", int sum = 1, int seq = 0) {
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
inline const std::string kGoldenPing("\x08\x00\x10\x00\x18\x07\x20\x00"
                              "\x2a\x0c\x0a\x04type\x12\x04ping",
                              22);
// An event as the platform sends it: SeqID 1, LogID 2, service 7, method 1 (data), the five data
// headers, and a 259-byte payload (its length a two-byte varint: 0x83 0x02).
inline const std::string kGoldenEventPayload =
    R"({"schema":"2.0","header":{"event_id":"e1","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_owner"}},"message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":"{\"text\":\"golden\"}"}}})";
inline const std::string kGoldenEvent = std::string("\x08\x01\x10\x02\x18\x07\x20\x01", 8) +
                                 std::string("\x2a\x0d\x0a\x04type\x12\x05" "event", 15) +
                                 std::string("\x2a\x13\x0a\x0amessage_id\x12\x05msg-1", 21) +
                                 std::string("\x2a\x08\x0a\x03sum\x12\x01" "1", 10) +
                                 std::string("\x2a\x08\x0a\x03seq\x12\x01" "0", 10) +
                                 std::string("\x2a\x0d\x0a\x08trace_id\x12\x01t", 15) +
                                 std::string("\x42\x83\x02", 3) + kGoldenEventPayload;

}  // namespace zuvo::gateway
