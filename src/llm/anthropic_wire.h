// The Anthropic messages wire format: the request body (chat records converted to content
// blocks), the non-streamed answer and the streamed answer ("event: " / "data: " lines).
//
// Pure functions and a stream decoder that does no I/O: fed body chunks as they arrive, it tracks
// the open content blocks by index and assembles the text, the tool calls (in the order their
// blocks close), the stop reason and usage. One decoder per stream; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/logger.h"
#include "llm/client_common.h"
#include "llm/provider.h"
#include "net/sse_reader.h"

namespace zuvo::llm {

// Runs of "tool" messages become one "user" message of tool_result blocks; "system" messages are
// dropped; assistant messages become text and tool_use blocks (an empty one is dropped).
Json convert_anthropic_messages(const std::vector<ChatMessage>& messages);

// The request body; `max_tokens` is the client's maximum, used when the request sets none.
// Fails when a tool's parameters are not valid JSON.
Result<std::string> build_anthropic_request(const CompletionRequest& request, const std::string& model,
                                            int64_t max_tokens, bool stream);

// "end_turn" -> "stop", "tool_use" -> "tool_calls", "max_tokens" -> "length"; others unchanged.
std::string map_anthropic_stop_reason(std::string_view reason);

// Reads a non-streamed 200 answer. Errors: "unmarshal response: ... (body preview: ...)", and
// "no content in response (body preview: ...)" for JSON that is no message answer.
Result<CompletionResponse> parse_anthropic_response(std::string_view body, const SecretMasker* masker = nullptr);

class AnthropicStreamDecoder final : public EventStreamDecoder {
 public:
  // `on_delta` (may be empty) gets each text delta as it is decoded; `masker` (may be null) hides
  // secrets in the error events it quotes. Fails on a line longer than 1 MiB and on an "error"
  // event of the service. An event without its "event:" line is read by its data's "type" (each
  // event's data names it), so an error sent that way fails the stream too.
  AnthropicStreamDecoder(Logger& log, const StreamCallback* on_delta, const SecretMasker* masker = nullptr);

  // "message_stop" came: nothing after it is read.
  bool done() const override { return stopped_; }
  // "message_stop" or the stop reason came (the stop reason follows every block of the answer).
  bool ended() const override { return stopped_ || !stop_reason_.empty(); }

  const std::string& content() const override { return content_; }
  // The service's stop reason, mapped.
  std::string finish_reason() const override { return map_anthropic_stop_reason(stop_reason_); }
  TokenUsage usage() const override;
  std::vector<ToolCall> take_tool_calls() override { return std::move(calls_); }
  // tool_use blocks past kMaxToolCallsPerTurn, counted and not kept.
  int64_t tool_calls_dropped() const override { return dropped_; }

 private:
  struct BlockState {
    std::string type;
    std::string id;
    std::string name;
    std::string input;  // the input JSON text gathered so far
    Utf8Joiner input_pieces{};
  };

  void handle_event(const net::SseEvent& event) override;

  Logger& log_;
  const StreamCallback* on_delta_;
  bool stopped_ = false;
  std::string content_;
  std::string stop_reason_;
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  std::map<int64_t, BlockState> blocks_;  // open blocks by index
  std::vector<ToolCall> calls_;
  int64_t dropped_ = 0;
};

}  // namespace zuvo::llm
