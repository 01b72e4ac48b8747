/*
 * Turns scripted FakeModelReply values into Anthropic wire JSON. The constructor gives the base
 * class two renderers, whole_body for a complete answer and stream_events for a server-sent-events
 * one, and routes POST requests to handle_messages. That handler checks the headers, picks a
 * scripted reply or a refusal and leaves the sending to answer(). The canned errors are ordinary
 * replies too, so a test can queue them like any other answer.
 */
#include "support/fake_anthropic_server.h"

#include "base/json.h"

namespace zuvo::testing {

namespace {

std::string anthropic_error_body(std::string_view type, std::string_view message) {
  return json_dump(Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}});
}

// A scripted finish_reason wins even when it contradicts the content, which lets a test send odd
// combinations. Both renderers call this, so the whole and streamed forms of a reply stop for the
// same reason.
std::string anthropic_finish(const FakeModelReply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "end_turn" : "tool_use";
}

// A whole answer carries tool input as a JSON value, not as text, so arguments that do not parse
// become {} here. stream_events sends the same text unparsed, so only a streamed answer can
// deliver broken arguments to a client.
Json parsed_or_empty_object(const std::string& text) {
  if (auto j = json_parse(text)) return std::move(*j);
  return Json::object();
}

}  // namespace

FakeAnthropicServer::FakeAnthropicServer() : FakeModelService("/v1/messages", &whole_body, &stream_events) {
  server_.on("POST", "/v1/messages", [this](net::Request& req) { return handle_messages(req); });
}

FakeModelReply FakeAnthropicServer::invalid_key() {
  return FakeModelReply::error(401, anthropic_error_body("authentication_error", "invalid x-api-key"));
}
FakeModelReply FakeAnthropicServer::permission_denied() {
  return FakeModelReply::error(
      403, anthropic_error_body("permission_error", "Your API key does not have permission to use the specified "
                                                    "resource."));
}
FakeModelReply FakeAnthropicServer::rate_limited() {
  return FakeModelReply::error(
      429, anthropic_error_body("rate_limit_error", "Number of request tokens has exceeded your per-minute rate "
                                                    "limit."));
}
FakeModelReply FakeAnthropicServer::server_error() {
  return FakeModelReply::error(500, anthropic_error_body("api_error", "Internal server error"));
}
FakeModelReply FakeAnthropicServer::overloaded() {
  return FakeModelReply::error(529, anthropic_error_body("overloaded_error", "Overloaded"));
}
// This and low_credit share status 400 and the type invalid_request_error, so a client can tell
// them apart only by the message text.
FakeModelReply FakeAnthropicServer::prompt_too_long() {
  return FakeModelReply::error(
      400, anthropic_error_body("invalid_request_error", "prompt is too long: 215047 tokens > 200000 maximum"));
}
FakeModelReply FakeAnthropicServer::low_credit() {
  return FakeModelReply::error(
      400, anthropic_error_body("invalid_request_error", "Your credit balance is too low to access the Anthropic "
                                                         "API. Please go to Plans & Billing to upgrade or purchase "
                                                         "credits."));
}
FakeModelReply FakeAnthropicServer::invalid_request(std::string message) {
  return FakeModelReply::error(400, anthropic_error_body("invalid_request_error", message));
}

std::string FakeAnthropicServer::whole_body(const FakeModelReply& reply, const std::string& model) {
  Json content = Json::array();
  const std::string text = fake_joined_text(reply);
  // Empty text adds no block, so a reply with only tool calls has only tool_use blocks, and a
  // reply with neither gives an empty content array.
  if (!text.empty()) content.push_back(Json{{"type", "text"}, {"text", text}});
  for (const FakeToolCall& c : reply.tool_calls) {
    content.push_back(Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name},
                           {"input", parsed_or_empty_object(c.arguments)}});
  }
  Json body = Json::object();
  body["id"] = "msg_fake";
  body["type"] = "message";
  body["role"] = "assistant";
  body["model"] = reply.model.empty() ? model : reply.model;
  body["content"] = std::move(content);
  body["stop_reason"] = anthropic_finish(reply);
  body["stop_sequence"] = nullptr;
  body["usage"] = Json{{"input_tokens", reply.prompt_tokens}, {"output_tokens", reply.completion_tokens}};
  return json_dump(body);
}

// The number and order of events matter to tests that set cut_after. Pieces {"Hel", "lo"} without
// tool calls give eight events: message_start, content_block_start, ping, two deltas,
// content_block_stop, message_delta and message_stop. A cut after 4 therefore ends the stream just
// behind "Hel".
std::vector<std::string> FakeAnthropicServer::stream_events(const FakeModelReply& reply, const std::string& model) {
  // Raw events replace the whole sequence, so pieces, tool calls and token counts have no effect
  // on the stream when they are set.
  if (!reply.raw_events.empty()) return reply.raw_events;
  std::vector<std::string> events;
  auto add = [&](std::string_view name, const Json& payload) { events.push_back(sse_event(name, json_dump(payload))); };

  Json message = Json::object();
  message["id"] = "msg_fake";
  message["type"] = "message";
  message["role"] = "assistant";
  message["content"] = Json::array();
  message["model"] = reply.model.empty() ? model : reply.model;
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  // The opening event reports a placeholder of 1 output token; the reply's completion_tokens
  // follow in message_delta, so a client has to take the later value.
  message["usage"] = Json{{"input_tokens", reply.prompt_tokens}, {"output_tokens", 1}};
  add("message_start", Json{{"type", "message_start"}, {"message", std::move(message)}});

  // Blocks are numbered in the order they are sent, and each one closes before the next opens.
  // Text plus two tool calls gives 0, 1 and 2; without text the first tool call gets 0.
  int index = 0;
  if (!reply.pieces.empty()) {
    add("content_block_start", Json{{"type", "content_block_start"}, {"index", index},
                                    {"content_block", Json{{"type", "text"}, {"text", ""}}}});
    add("ping", Json{{"type", "ping"}});
    for (const std::string& piece : reply.pieces) {
      add("content_block_delta", Json{{"type", "content_block_delta"}, {"index", index},
                                      {"delta", Json{{"type", "text_delta"}, {"text", piece}}}});
    }
    add("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (const FakeToolCall& c : reply.tool_calls) {
    add("content_block_start",
        Json{{"type", "content_block_start"}, {"index", index},
             {"content_block",
              Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", Json::object()}}}});
    // The block opened with an empty input object. The arguments arrive only through these
    // fragments, which a client must join before parsing, since a single fragment need not be
    // valid JSON.
    for (const std::string& part : fake_fragments(c.arguments)) {
      add("content_block_delta", Json{{"type", "content_block_delta"}, {"index", index},
                                      {"delta", Json{{"type", "input_json_delta"}, {"partial_json", part}}}});
    }
    add("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  add("message_delta", Json{{"type", "message_delta"},
                            {"delta", Json{{"stop_reason", anthropic_finish(reply)}, {"stop_sequence", nullptr}}},
                            {"usage", Json{{"output_tokens", reply.completion_tokens}}}});
  add("message_stop", Json{{"type", "message_stop"}});
  return events;
}

net::Response FakeAnthropicServer::handle_messages(net::Request& req) {
  const std::string key = required_key();
  FakeModelReply reply;
  // The version header is checked before the key, so a request lacking both gets the 400 and not
  // the 401.
  if (req.header("anthropic-version").empty()) {
    reply = invalid_request("anthropic-version: header is required");
  } else if (!key.empty() && req.header("x-api-key") != key) {
    reply = invalid_key();
  } else {
    // Only a request that passed both header checks takes a scripted reply; a refused one leaves
    // the queue as it was for the next request.
    reply = next_reply();
  }
  return answer(req, std::move(reply), invalid_request("request body is not valid JSON"));
}

}  // namespace zuvo::testing
