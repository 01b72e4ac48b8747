/*
 * Converts WsMessage values to the live channel's wire text and back, and supplies the time stamp
 * and contact id that frames carry. It keeps no state, so calls need no order.
 */
#include "gateway/webui/ws_message.h"

#include "base/json.h"
#include "base/text.h"

namespace zuvo::gateway::webui {

namespace {

// Starts with a comma, so something must already stand in the object; `key` goes in unescaped and
// must be a plain name.
void frame_add_text(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  out += json_dump(Json(value));
}

}  // namespace

// Built as text, not from a field table: `data` holds JSON text that goes out as it is, unparsed.
std::string encode_ws_message(const WsMessage& m) {
  // Written even when empty: the comma before each later field relies on it.
  std::string out = "{\"type\":" + json_dump(Json(m.type));
  frame_add_text(out, "text", m.text);
  // Must be one complete JSON value, since broken text here breaks the whole frame.
  if (!m.data.empty()) {
    out += ",\"data\":";
    out += m.data;
  }
  frame_add_text(out, "timestamp", m.timestamp);
  // Three states: unset is left out, while false is still sent.
  if (m.active) out += *m.active ? ",\"active\":true" : ",\"active\":false";
  frame_add_text(out, "quote_text", m.quote_text);
  frame_add_text(out, "quote_role", m.quote_role);
  frame_add_text(out, "contact_id", m.contact_id);
  frame_add_text(out, "group_id", m.group_id);
  frame_add_text(out, "source", m.source);
  frame_add_text(out, "message_id", m.message_id);
  frame_add_text(out, "record_id", m.record_id);
  frame_add_text(out, "notice", m.notice);
  if (m.steps > 0) out += ",\"steps\":" + std::to_string(m.steps);
  if (m.partial) out += ",\"partial\":true";
  out += "}\n";
  return out;
}

Result<WsMessage> decode_ws_message(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("frame is not a JSON object", Errc::kInvalidArgument);
  const Json& j = *parsed;
  // The reads below don't fail the frame; only bad JSON or a non-object does.
  WsMessage m;
  json_read(j, "type", m.type);
  json_read(j, "text", m.text);
  // Null counts as absent. A string keeps its quotes, so "data":"x" is stored as "x" with them.
  if (const Json* d = json_find(j, "data"); d != nullptr && !d->is_null()) m.data = json_dump(*d);
  json_read(j, "timestamp", m.timestamp);
  bool active = false;
  if (json_read(j, "active", active)) m.active = active;
  json_read(j, "quote_text", m.quote_text);
  json_read(j, "quote_role", m.quote_role);
  json_read(j, "contact_id", m.contact_id);
  json_read(j, "group_id", m.group_id);
  json_read(j, "source", m.source);
  json_read(j, "message_id", m.message_id);
  json_read(j, "record_id", m.record_id);
  json_read(j, "notice", m.notice);
  json_read(j, "steps", m.steps);
  json_read(j, "partial", m.partial);
  return m;
}

std::string frame_timestamp(Time t) { return format_rfc3339(t); }

// Strips one prefix only: "c-zuvo-default" gives "zuvo-default", and "c-g-1" gives "g-1".
std::string contact_id_of(std::string_view chat_id) {
  if (chat_id.starts_with("c-")) return std::string(chat_id.substr(2));
  if (chat_id.starts_with("g-")) return std::string(chat_id.substr(2));
  return std::string(chat_id);
}

}  // namespace zuvo::gateway::webui
