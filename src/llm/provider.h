// The contract every model call goes through, and the plain records exchanged with it.
//
// `Provider` is implemented by the OpenAI-compatible and Anthropic-compatible clients and by the
// router; `StreamingProvider` adds streamed answers. Providers are held as std::shared_ptr so that
// replacing one never invalidates a call in flight, and every implementation is safe for any
// number of concurrent calls. The records are plain values with no synchronisation of their own;
// a response handed out from the prompt cache is shared, so callers treat responses as read-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::llm {

using Json = nlohmann::ordered_json;

// A function call requested by the model: the tool's name and its arguments as JSON text.
struct FunctionCall {
  std::string name{};
  std::string arguments{};

  bool operator==(const FunctionCall&) const = default;
};

// A tool call requested by the model. JSON: {"id", "type", "function": {"name", "arguments"}}.
struct ToolCall {
  std::string id{};
  std::string type{};  // "function" when set
  FunctionCall function{};

  bool operator==(const ToolCall&) const = default;
};

// A tool offered to the model: name, description and its JSON schema as raw JSON text.
struct FunctionDef {
  std::string name{};
  std::string description{};
  std::string parameters{};  // raw JSON; empty is written as null
  // `parameters` already parsed, shared by every request that offers the tool (the tool registry
  // parses each schema once); null: parsed from the text where it is used. Not part of equality.
  std::shared_ptr<const Json> parsed_parameters{};

  bool operator==(const FunctionDef& o) const {
    return name == o.name && description == o.description && parameters == o.parameters;
  }
};

// JSON: {"type", "function": {"name", "description", "parameters"}}.
struct ToolDef {
  std::string type = "function";
  FunctionDef function{};

  bool operator==(const ToolDef&) const = default;
};

// One message of a conversation. Each client converts it to its service's own message form.
struct ChatMessage {
  std::string role{};  // "system", "user", "assistant" or "tool"
  std::string content{};
  std::vector<ToolCall> tool_calls{};  // on an assistant message that asked for tools
  std::string tool_call_id{};          // on a "tool" message: the id of the call it answers
  std::string name{};                  // optional participant name (OpenAI-compatible wire only)

  bool operator==(const ChatMessage&) const = default;
};

// The input of one model call. (Fields carry `{}` initialisers so that designated initialisers may
// leave any of them out.)
struct CompletionRequest {
  std::string system_prompt{};          // empty = none
  std::vector<ChatMessage> messages{};  // oldest first
  std::string model{};                  // empty = the provider's configured model
  int64_t max_tokens = 0;               // 0 = unset
  double temperature = 0;               // 0 = unset
  std::vector<std::string> stop{};
  std::vector<ToolDef> tools{};  // a request with tools is never answered from the prompt cache
};

struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// The most tool calls one answer runs. A streamed answer keeps no more than this (a bogus call
// position must not allocate without bound) and counts the calls beyond it.
inline constexpr std::size_t kMaxToolCallsPerTurn = 1024;

// The result of one model call.
struct CompletionResponse {
  std::string content{};        // all text parts joined without separator
  std::string model{};          // the model that answered
  std::string finish_reason{};  // "stop", "tool_calls", "length", another service value, or empty
  std::vector<ToolCall> tool_calls{};
  int64_t tool_calls_dropped = 0;  // calls the answer asked for beyond kMaxToolCallsPerTurn, not kept
  TokenUsage usage{};
  Duration latency{0};  // measured by the client, retry waits included
};

// One item handed to a streaming callback: a piece of text, or (last) the finish reason, or the
// withdrawal of every piece handed on so far: the attempt that sent them failed and another one
// (a failover) answers from the start; its pieces follow.
struct StreamDelta {
  std::string content{};
  std::vector<ToolCall> tool_calls{};
  std::string finish_reason{};
  bool withdrawn = false;
};

// Runs on the calling task, synchronously, in the order the service sent the data.
using StreamCallback = std::function<void(const StreamDelta&)>;

class Provider {
 public:
  virtual ~Provider() = default;

  // One model call. Ends early with the context's error when `ctx` ends between attempts.
  virtual Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest& request) = 0;
  // ok() when the service answered with a status the client does not count as a failure.
  virtual Status health_check(const Context& ctx) = 0;
  // The owner's test of the provider (every check door's): it asks as a console question asks, so
  // it fails where they would. The health check unless a client reaches that address only
  // through its questions.
  virtual Status test_connection(const Context& ctx) { return health_check(ctx); }
  virtual std::vector<std::string> models() = 0;
  // The provider kind: "openai_compat", "anthropic" or "router".
  virtual std::string name() = 0;
};

// A provider that can also stream. Callback contract: one delta per piece of text as it arrives,
// then exactly one final delta carrying only the finish reason (possibly empty) after a normal end;
// tool calls never pass through the callback; a failed call sends no final delta. `on_delta` may
// be empty.
class StreamingProvider : public Provider {
 public:
  virtual Result<CompletionResponse> complete_stream(const Context& ctx, const CompletionRequest& request,
                                                     const StreamCallback& on_delta) = 0;
};

// ---- The request as its caller holds it now -------------------------------------------------

// Gives the request as its caller holds it at this moment. A caller whose request can change while
// a call runs (the owner deletes a message the conversation carries) attaches one to the call's
// context; every layer that sends the request again (a client's retry, the router's failover) asks
// it first and sends what it gives, never the request built before. An error sends nothing more:
// the call ends with it. Called on the calling task, between attempts.
using RequestSource = std::function<Result<CompletionRequest>()>;

// The error (Errc::kCanceled) of a call that sends nothing more because the owner deleted what its
// request was made of.
inline constexpr std::string_view kNotSentDeleted = "model request not sent: the owner deleted the question";

Context with_request_source(const Context& ctx, RequestSource source);
// The request to send again under `ctx`: its source's answer, or `sent` when it carries none.
Result<CompletionRequest> request_again(const Context& ctx, const CompletionRequest& sent);

// How many times a request was sent again after a failed attempt (a client's fixed retries, the
// agent's retries of a round), counted for the asker that attaches a counter to the call's context,
// so that what it tells the person names the retries that really happened.
using RetryCounter = std::shared_ptr<std::atomic<int>>;
Context with_retry_counter(const Context& ctx, RetryCounter counter);
// Counts one retry in the counter `ctx` carries (none: nothing is counted).
void count_retry(const Context& ctx);

// ---- JSON forms ------------------------------------------------------------------------------

Json tool_call_to_json(const ToolCall& call);
// Reads {"id", "type", "function": {"name", "arguments"}}; missing members stay empty.
ToolCall tool_call_from_json(const Json& j);
// Fails when the parameters are not valid JSON.
Result<Json> tool_def_to_json(const ToolDef& def);
// Raw JSON text as a value to embed: empty text gives null; invalid JSON gives an error.
Result<Json> raw_json_value(const std::string& text);
// The tool's parameters as a value: the parsed form when it carries one, else raw_json_value.
Result<Json> tool_parameters_value(const FunctionDef& def);
// True when `text` parses as JSON.
bool is_valid_json(const std::string& text);

}  // namespace zuvo::llm
