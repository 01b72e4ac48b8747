/*
 * Turns a completion request into the JSON body and reads the reply back, whole in one parse or
 * piece by piece from stream events. The decoder takes each event in a fixed order: end marker,
 * error report, usage, then the first choice's text, reasoning, tool-call fragments and finish
 * reason. Text is passed on at once, whereas tool calls gather in calls_, with argument_pieces_
 * kept at the same length, until take_tool_calls() closes them after the last event. Both readers
 * replace unparseable tool arguments by an empty object, so one broken call does not lose the
 * answer.
 */
#include "llm/openai_wire.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::llm {

namespace {

constexpr std::size_t kBodyPreviewBytes = 200;
constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kErrorEvent = "error";
// The delta fields in which services stream a model's reasoning.
constexpr std::array<std::string_view, 2> kReasoningFields = {"reasoning_content", "reasoning"};

// The request's message shape, only ever written (answers are read in their own shape).
Json openai_message_json(const ChatMessage& m) {
  Json j = Json::object();
  j["role"] = m.role;
  j["content"] = m.content;
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const ToolCall& c : m.tool_calls) calls.push_back(tool_call_to_json(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

TokenUsage read_openai_usage(const Json& u) {
  TokenUsage usage;
  json_read(u, "prompt_tokens", usage.prompt_tokens);
  json_read(u, "completion_tokens", usage.completion_tokens);
  json_read(u, "total_tokens", usage.total_tokens);
  return usage;
}

// The pointer leads into `root`, which must outlive it. A missing, non-array or empty list gives
// null, which the whole-answer reader treats as an error and the stream decoder as nothing further
// to read.
const Json* first_choice(const Json& root) {
  const Json* choices = json_find(root, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

}  // namespace

Result<std::string> build_openai_request(const CompletionRequest& request, const std::string& model, bool stream) {
  Json body = Json::object();
  body["model"] = model;
  Json messages = Json::array();
  if (!request.system_prompt.empty()) {
    messages.push_back(Json{{"role", "system"}, {"content", request.system_prompt}});
  }
  for (const ChatMessage& m : request.messages) messages.push_back(openai_message_json(m));
  body["messages"] = std::move(messages);
  // Zero means not set for both numbers: the field is omitted and the choice is left to the
  // service.
  if (request.max_tokens != 0) body["max_tokens"] = request.max_tokens;
  if (request.temperature != 0) body["temperature"] = request.temperature;
  if (!request.stop.empty()) body["stop"] = request.stop;
  body["stream"] = stream;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDef& def : request.tools) {
      auto j = tool_def_to_json(def);
      // One bad tool fails the whole request, so no body goes out with a shortened tool list.
      if (!j) return fail(j.error());
      tools.push_back(std::move(*j));
    }
    body["tools"] = std::move(tools);
  }
  return json_dump(body);
}

Result<CompletionResponse> parse_openai_response(std::string_view body, Logger& log, const SecretMasker* masker) {
  auto root = json_parse(body);
  if (!root) {
    return fail(Error(fmt::format("unmarshal response: {} (body preview: {})", root.error().text(),
                                  body_preview(body, masker, kBodyPreviewBytes))));
  }
  const Json* choice = first_choice(*root);
  if (choice == nullptr) return fail("no choices in response");

  CompletionResponse out;
  if (const Json* message = json_find(*choice, "message"); message != nullptr) {
    json_read(*message, "content", out.content);
    if (const Json* calls = json_find(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Json& c : *calls) out.tool_calls.push_back(tool_call_from_json(c));
    }
  }
  json_read(*choice, "finish_reason", out.finish_reason);
  for (ToolCall& call : out.tool_calls) {
    // Empty arguments pass unchanged; a cut-off {"a": becomes {}, and the call keeps its name and
    // id.
    if (!call.function.arguments.empty() && !is_valid_json(call.function.arguments)) {
      log.warn("invalid tool call arguments in response, using empty object", {{"tool", call.function.name}});
      call.function.arguments = "{}";
    }
  }
  if (const Json* usage = json_find(*root, "usage"); usage != nullptr) out.usage = read_openai_usage(*usage);
  return out;
}

OpenAIStreamDecoder::OpenAIStreamDecoder(Logger& log, const StreamCallback* on_delta, const SecretMasker* masker)
    : EventStreamDecoder(masker, kDoneMarker), log_(log), on_delta_(on_delta) {}

void OpenAIStreamDecoder::handle_event(const net::SseEvent& event) {
  // The marker is not JSON, so it has to be caught before the parse, which would otherwise skip it
  // as unreadable and leave done_ unset.
  if (event.data == kDoneMarker) {
    done_ = true;
    note_answer_data();
    return;
  }
  // The parse result is not tested until after the error check, because an event named as an error
  // counts even when its data is not JSON.
  auto chunk = json_parse(event.data);
  // An error report fails the stream; the text before it is no answer.
  if (event.event == kErrorEvent || (chunk && reported_error_member(*chunk) != nullptr)) {
    report_error(event.data);
    return;
  }
  if (!chunk) {
    log_.debug("skip unparseable SSE chunk", {{"error", chunk.error()}});
    return;
  }
  if (const Json* u = json_find(*chunk, "usage"); u != nullptr) {
    TokenUsage usage = read_openai_usage(*u);
    // A chunk without a positive total leaves the earlier figures standing; a later positive one
    // replaces them and is not added: 12, then 20, gives 20.
    if (usage.total_tokens > 0) usage_ = usage;
  }
  const Json* choice = first_choice(*chunk);
  // Usage is read before this return, since a chunk may carry it with an empty choice list.
  if (choice == nullptr) return;
  if (const Json* delta = json_find(*choice, "delta"); delta != nullptr) {
    std::string text;
    if (json_read(*delta, "content", text) && !text.empty()) {
      // The lambda reads the field again from the JSON it is handed, so its path must match the
      // one `text` came from.
      text = joined_piece(event.data, std::move(text), [](const Json& marked) {
        std::string again;
        const Json* c = first_choice(marked);
        const Json* d = c != nullptr ? json_find(*c, "delta") : nullptr;
        if (d != nullptr) json_read(*d, "content", again);
        return again;
      });
    }
    if (!text.empty()) {
      note_answer_data();
      content_ += text;
      if (on_delta_ != nullptr && *on_delta_) (*on_delta_)(StreamDelta{.content = std::move(text)});
    }
    // Reasoning is not kept, but it is the answer under way.
    for (std::string_view field : kReasoningFields) {
      if (std::string reasoning; json_read(*delta, field, reasoning) && !reasoning.empty()) note_answer_data();
    }
    if (const Json* tool_deltas = json_find(*delta, "tool_calls"); tool_deltas != nullptr && tool_deltas->is_array()) {
      if (!tool_deltas->empty()) note_answer_data();
      for (std::size_t position = 0; position < tool_deltas->size(); ++position) {
        // `position` is the fragment's place in this chunk, `index` the call it belongs to: a
        // chunk's sole fragment can have position 0 and index 2.
        const Json& td = (*tool_deltas)[position];
        int64_t index = 0;
        json_read(td, "index", index);
        if (index < 0) continue;
        std::string value;
        // Tested before the resize, so a huge index cannot make the vectors grow.
        if (static_cast<uint64_t>(index) >= kMaxToolCallsPerTurn) {
          // Not kept: the tool loop tells the model how many of its calls did not run.
          const Json* f = json_find(td, "function");
          // An id and a name in one fragment count once, and fragments with just arguments not at
          // all.
          if ((json_read(td, "id", value) && !value.empty()) ||
              (f != nullptr && json_read(*f, "name", value) && !value.empty())) {
            ++dropped_;
          }
          continue;
        }
        // Index 2 on an empty list makes three slots; 0 and 1 stay blank until their own fragments
        // come.
        if (calls_.size() < static_cast<std::size_t>(index) + 1) {
          calls_.resize(static_cast<std::size_t>(index) + 1);
          argument_pieces_.resize(calls_.size());
        }
        ToolCall& call = calls_[static_cast<std::size_t>(index)];
        // Id, type and name replace what is stored, with empty ones ignored, while arguments are
        // appended in arrival order.
        if (json_read(td, "id", value) && !value.empty()) call.id = value;
        if (json_read(td, "type", value) && !value.empty()) call.type = value;
        if (const Json* f = json_find(td, "function"); f != nullptr) {
          if (json_read(*f, "name", value) && !value.empty()) call.function.name = value;
          std::string args;
          if (json_read(*f, "arguments", args)) {
            // A character cut between two events comes whole here too, as in the answer's text.
            call.function.arguments += joined_piece(
                event.data, std::move(args),
                [position](const Json& marked) {
                  std::string again;
                  const Json* c = first_choice(marked);
                  const Json* d = c != nullptr ? json_find(*c, "delta") : nullptr;
                  const Json* tds = d != nullptr ? json_find(*d, "tool_calls") : nullptr;
                  const Json* fn = tds != nullptr && tds->is_array() && position < tds->size()
                                       ? json_find((*tds)[position], "function")
                                       : nullptr;
                  if (fn != nullptr) json_read(*fn, "arguments", again);
                  return again;
                },
                argument_pieces_[static_cast<std::size_t>(index)]);
          }
        }
      }
    }
  }
  std::string reason;
  if (json_read(*choice, "finish_reason", reason) && !reason.empty()) {
    note_answer_data();
    finish_reason_ = std::move(reason);
  }
}

// Call it once, after the last event: it moves calls_ out of the decoder.
std::vector<ToolCall> OpenAIStreamDecoder::take_tool_calls() {
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    ToolCall& call = calls_[i];
    // What the joiner still holds is added before the validity check, or the check would judge
    // incomplete arguments.
    call.function.arguments += argument_pieces_[i].rest();
    if (!call.function.arguments.empty() && !is_valid_json(call.function.arguments)) {
      log_.warn("truncated tool call arguments, using empty object",
                {{"tool", call.function.name}, {"args_len", call.function.arguments.size()}});
      call.function.arguments = "{}";
    }
  }
  return std::move(calls_);
}

}  // namespace zuvo::llm
