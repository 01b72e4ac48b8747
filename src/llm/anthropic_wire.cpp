/*
 * Translates between the program's own chat types and the JSON of the Anthropic messages protocol.
 * build_anthropic_request turns a request into body text, with convert_anthropic_messages
 * reshaping the history; parse_anthropic_response reads a whole answer, and AnthropicStreamDecoder
 * puts one together from events. In a stream, a block is opened by its start event, filled by
 * deltas that carry the same index and closed by its stop event, and only then does a tool call
 * count as made. Tool arguments are text on the program's side and JSON values in the protocol.
 */
#include "llm/anthropic_wire.h"

#include "base/json.h"
#include "base/text.h"

namespace zuvo::llm {

namespace {

constexpr std::size_t kPreviewBytes = 200;

// Empty text, or text that does not parse, becomes {}, so one malformed call in the history does
// not make the whole request fail.
Json tool_use_input(const std::string& arguments) {
  if (!arguments.empty()) {
    if (auto parsed = json_parse(arguments)) return std::move(*parsed);
  }
  return Json::object();
}

}  // namespace

Json convert_anthropic_messages(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == "tool") {
      Json blocks = Json::array();
      // A run of tool messages becomes one user message, because the protocol expects the results
      // of parallel calls together in the message after the assistant's. The roles assistant,
      // tool, tool, user thus give assistant, user with two results, user.
      for (; i < messages.size() && messages[i].role == "tool"; ++i) {
        Json block = Json::object();
        block["type"] = "tool_result";
        if (!messages[i].tool_call_id.empty()) block["tool_use_id"] = messages[i].tool_call_id;
        if (!messages[i].content.empty()) block["content"] = messages[i].content;
        blocks.push_back(std::move(block));
      }
      // The run held at least one message, so the index is above zero here and cannot wrap around.
      --i;  // the loop's own step moves past the run
      out.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
    } else if (m.role == "system") {
      continue;  // only the request's system prompt reaches "system"
    } else if (m.role == "assistant") {
      Json blocks = Json::array();
      // Empty text gets no block, since the service refuses empty text blocks; an assistant turn
      // that only calls tools is then made of tool_use blocks alone.
      if (!m.content.empty()) blocks.push_back(Json{{"type", "text"}, {"text", m.content}});
      for (const ToolCall& call : m.tool_calls) {
        Json block = Json::object();
        block["type"] = "tool_use";
        if (!call.id.empty()) block["id"] = call.id;
        if (!call.function.name.empty()) block["name"] = call.function.name;
        block["input"] = tool_use_input(call.function.arguments);
        blocks.push_back(std::move(block));
      }
      // A turn with neither text nor calls is left out, so that no message goes out with an empty
      // content list.
      if (blocks.empty()) continue;
      out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
    } else {
      // "user" and any other role: plain text content.
      out.push_back(Json{{"role", m.role}, {"content", m.content}});
    }
  }
  return out;
}

Result<std::string> build_anthropic_request(const CompletionRequest& request, const std::string& model,
                                            int64_t max_tokens, bool stream) {
  Json body = Json::object();
  body["model"] = model;
  // A positive limit in the request wins; zero or less falls back to the provider's limit, 8192 by
  // default.
  body["max_tokens"] = request.max_tokens > 0 ? request.max_tokens : max_tokens;
  if (!request.system_prompt.empty()) body["system"] = request.system_prompt;
  body["messages"] = convert_anthropic_messages(request.messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDef& def : request.tools) {
      // A schema that cannot be read ends the build with an error that names the tool; the request
      // is not sent with that tool silently missing.
      auto schema = tool_parameters_value(def.function);
      if (!schema) {
        return wrap(fmt::format("parameters of tool {}", go_quote(def.function.name)), schema.error());
      }
      Json tool = Json::object();
      tool["name"] = def.function.name;
      if (!def.function.description.empty()) tool["description"] = def.function.description;
      tool["input_schema"] = std::move(*schema);
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  body["stream"] = stream;
  return json_dump(body);
}

// Gives the stop reasons the names the rest of the program tests for: budget_spent, for one, knows
// "length". A reason without a mapping, the empty one included, passes through unchanged.
std::string map_anthropic_stop_reason(std::string_view reason) {
  if (reason == "end_turn") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return std::string(reason);
}

Result<CompletionResponse> parse_anthropic_response(std::string_view body, const SecretMasker* masker) {
  auto root = json_parse(body);
  if (!root) {
    return fail(Error(fmt::format("unmarshal response: {} (body preview: {})", root.error().text(),
                                  body_preview(body, masker, kPreviewBytes))));
  }
  // A message answer has its list of content blocks (empty when the model said nothing); any other
  // JSON ({"status":"ok"}, {}, a models list) is no answer.
  const Json* blocks = json_find(*root, "content");
  if (blocks == nullptr || !blocks->is_array()) {
    return fail(Error(fmt::format("no content in response (body preview: {})", body_preview(body, masker, kPreviewBytes))));
  }
  CompletionResponse out;
  // Text blocks are joined with nothing between them. Types other than text and tool_use, such as
  // thinking, are skipped, so reasoning sent in its own block never enters the content.
  for (const Json& block : *blocks) {
    std::string type;
    json_read(block, "type", type);
    if (type == "text") {
      std::string text;
      json_read(block, "text", text);
      out.content += text;
    } else if (type == "tool_use") {
      ToolCall call;
      call.type = "function";
      json_read(block, "id", call.id);
      json_read(block, "name", call.function.name);
      const Json* input = json_find(block, "input");
      // The input value is kept as its JSON text; tool_use_input parses that text again when the
      // call goes back as history.
      call.function.arguments = input != nullptr ? json_dump(*input) : "null";
      out.tool_calls.push_back(std::move(call));
    }
  }
  std::string stop_reason;
  json_read(*root, "stop_reason", stop_reason);
  out.finish_reason = map_anthropic_stop_reason(stop_reason);
  json_read(*root, "model", out.model);
  if (const Json* usage = json_find(*root, "usage"); usage != nullptr) {
    json_read(*usage, "input_tokens", out.usage.prompt_tokens);
    json_read(*usage, "output_tokens", out.usage.completion_tokens);
  }
  // The protocol reports the two counts without a sum: 12 tokens in and 30 out give a total of 42.
  out.usage.total_tokens = out.usage.prompt_tokens + out.usage.completion_tokens;
  return out;
}

AnthropicStreamDecoder::AnthropicStreamDecoder(Logger& log, const StreamCallback* on_delta, const SecretMasker* masker)
    : EventStreamDecoder(masker), log_(log), on_delta_(on_delta) {}

// The counts arrive in different events, input with message_start and output with message_delta,
// so a call made before the stream ends sees only what has come so far.
TokenUsage AnthropicStreamDecoder::usage() const {
  return TokenUsage{.prompt_tokens = input_tokens_,
                    .completion_tokens = output_tokens_,
                    .total_tokens = input_tokens_ + output_tokens_};
}

void AnthropicStreamDecoder::handle_event(const net::SseEvent& event) {
  // An event without data says nothing. Each event's data names its type, as its event line does:
  // an event sent without that line is read by its data's type.
  if (event.data.empty()) return;
  std::string name = event.event;
  auto parsed = json_parse(event.data);
  // Fills in only a missing name; an event line, when there is one, takes precedence over the
  // data's type.
  if (name.empty() && parsed) json_read(*parsed, "type", name);
  if (name.empty()) return;
  // This and message_stop are handled before the check that the data parsed, so an event line
  // naming either is enough even when its data is not valid JSON.
  if (name == "error") {
    // The service gave up on this answer: what came before it is no answer.
    log_.error("stream error event", {{"data", quoted_error_body(event.data, masker())}});
    report_error(event.data);
    return;
  }
  if (name == "message_stop") {
    stopped_ = true;
    note_answer_data();
    return;
  }
  if (!parsed) return;
  const Json& ev = *parsed;
  // Deltas and stops find their block by this index, which keeps blocks apart even if their events
  // interleave; an event without an index counts as block 0.
  int64_t index = 0;
  json_read(ev, "index", index);

  if (name == "message_start") {
    input_tokens_ = 0;
    if (const Json* message = json_find(ev, "message"); message != nullptr) {
      if (const Json* usage = json_find(*message, "usage"); usage != nullptr) {
        json_read(*usage, "input_tokens", input_tokens_);
      }
    }
  } else if (name == "content_block_start") {
    BlockState block;
    if (const Json* cb = json_find(ev, "content_block"); cb != nullptr) {
      json_read(*cb, "type", block.type);
      json_read(*cb, "id", block.id);
      json_read(*cb, "name", block.name);
    }
    // The start of a tool call already shows that an answer is under way, while a text block
    // counts only once a piece of text is not empty.
    if (block.type == "tool_use") note_answer_data();
    // Replaces any block still open under the same index, so its unfinished input cannot run into
    // the new one.
    blocks_[index] = std::move(block);
  } else if (name == "content_block_delta") {
    const Json* delta = json_find(ev, "delta");
    if (delta == nullptr) return;
    std::string type;
    json_read(*delta, "type", type);
    if (type == "text_delta") {
      std::string text;
      json_read(*delta, "text", text);
      if (!text.empty()) note_answer_data();
      text = joined_piece(event.data, std::move(text), [](const Json& marked) {
        std::string again;
        if (const Json* d = json_find(marked, "delta"); d != nullptr) json_read(*d, "text", again);
        return again;
      });
      // Must come before the callback line, which moves `text` away.
      content_ += text;
      // The callback can be missing in two ways, a null pointer or an empty function, and calling
      // an empty std::function would throw.
      if (on_delta_ != nullptr && *on_delta_) (*on_delta_)(StreamDelta{.content = std::move(text)});
    } else if (type == "thinking_delta" || type == "signature_delta") {
      note_answer_data();  // reasoning is not kept, but it is the answer under way
    } else if (type == "input_json_delta") {
      note_answer_data();
      // A fragment for a block that was never opened, or is already closed, is dropped. The others
      // are appended in order of arrival: {"a": followed by 1} makes {"a":1}. The pieces are kept
      // per block, so a character cut in one block is not completed with bytes of another.
      if (auto it = blocks_.find(index); it != blocks_.end()) {
        std::string part;
        json_read(*delta, "partial_json", part);
        // A character cut between two events comes whole here too, as in the answer's text.
        it->second.input += joined_piece(
            event.data, std::move(part),
            [](const Json& marked) {
              std::string again;
              if (const Json* d = json_find(marked, "delta"); d != nullptr) json_read(*d, "partial_json", again);
              return again;
            },
            it->second.input_pieces);
      }
    }
  } else if (name == "content_block_stop") {
    auto it = blocks_.find(index);
    if (it == blocks_.end()) return;
    // Past the limit a finished call is only counted, not kept; its block is still erased below.
    if (it->second.type == "tool_use" && calls_.size() >= kMaxToolCallsPerTurn) {
      ++dropped_;
    } else if (it->second.type == "tool_use") {
      BlockState& b = it->second;
      // Whatever input_pieces still holds has to be added before the arguments are copied into the
      // call, or the end of the input would be lost.
      b.input += b.input_pieces.rest();
      calls_.push_back(ToolCall{.id = b.id,
                                .type = "function",
                                .function = {.name = b.name, .arguments = b.input.empty() ? "{}" : b.input}});
    }
    // Comes last because `b` refers into this entry. Once it is gone, a repeated stop for the same
    // index finds nothing and cannot add the call twice.
    blocks_.erase(it);
  } else if (name == "message_delta") {
    if (const Json* delta = json_find(ev, "delta"); delta != nullptr) {
      std::string reason;
      // An absent or empty reason leaves an earlier one in place.
      if (json_read(*delta, "stop_reason", reason) && !reason.empty()) {
        note_answer_data();
        stop_reason_ = std::move(reason);
      }
    }
    if (const Json* usage = json_find(ev, "usage"); usage != nullptr && usage->is_object()) {
      // The protocol's output count is cumulative, so each report replaces the last one: 5 and
      // then 42 means 42 tokens, not 47.
      output_tokens_ = 0;
      json_read(*usage, "output_tokens", output_tokens_);
    }
  }
  // Every other event ("ping" among them) is ignored.
}

}  // namespace zuvo::llm
