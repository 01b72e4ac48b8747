// WsMessage: one frame of the console's live channel, a JSON object per WebSocket message.
//
// Written as an object with the fields in declared order, each left out when empty (the data
// member is raw JSON text inserted as it is), followed by a line feed; '<', '>' and '&' are
// escaped and invalid UTF-8 becomes U+FFFD. Read from text or binary messages: unknown fields are
// ignored, keys match without regard to case. Plain values, not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::gateway::webui {

struct WsMessage {
  std::string type{};
  std::string text{};
  std::string data{};  // raw JSON value; "" leaves it out
  std::string timestamp{};
  std::optional<bool> active{};
  std::string quote_text{};
  std::string quote_role{};
  std::string contact_id{};
  std::string group_id{};
  std::string source{};
  // The message an acknowledgement, a stream event or an answer is about: several answers of one
  // chat can be under way at once.
  std::string message_id{};
  // The id under which the message a frame draws is stored: the answer a "chat_stream_end" closes.
  std::string record_id{};
  // A "chat_response" that answers nothing, for the page to tell apart: "no_model" (the first-run
  // greeting, until a model is set up), "stopped" (a stop's word on the question it cut) or "task"
  // (a scheduled task's own word, such as its trial run's start: no question's answer).
  std::string notice{};
  // The tool calls made before the answer a "chat_stream_start" opens; 0 leaves it out.
  int64_t steps = 0;
  // A "chat_history" that holds only the newest messages of the chat: the page reads the rest.
  bool partial = false;
};

// The frame's wire text (ends with a line feed).
std::string encode_ws_message(const WsMessage& message);
// Decodes one frame; an error for text that is not a JSON object.
Result<WsMessage> decode_ws_message(std::string_view text);

// A frame's time stamp: local time, RFC 3339 to the second ("2026-03-01T14:05:09+08:00").
std::string frame_timestamp(Time t);

// The contact id a chat id addresses: without a leading "c-", or failing that "g-"; other ids
// ("*" among them) unchanged.
std::string contact_id_of(std::string_view chat_id);

}  // namespace zuvo::gateway::webui
