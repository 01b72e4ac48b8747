// The OpenAI chat-completions wire format: the request body, the non-streamed answer and the
// streamed answer (server-sent events whose data ends with "[DONE]").
//
// Pure functions and a stream decoder that does no I/O: the decoder is fed body chunks exactly as
// they arrive and assembles the text, the tool calls (from their index-addressed fragments), the
// finish reason and usage. One decoder per stream; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "llm/client_common.h"
#include "llm/provider.h"
#include "net/sse_reader.h"

namespace zuvo::llm {

// The request body. Fails when a tool's parameters are not valid JSON.
Result<std::string> build_openai_request(const CompletionRequest& request, const std::string& model, bool stream);

// Reads a non-streamed 200 answer: the first choice's text, finish reason, tool calls (arguments
// that are not valid JSON become "{}", with a warning) and usage as reported. Errors:
// "unmarshal response: ... (body preview: ...)" and "no choices in response".
Result<CompletionResponse> parse_openai_response(std::string_view body, Logger& log, const SecretMasker* masker = nullptr);

class OpenAIStreamDecoder final : public EventStreamDecoder {
 public:
  // `on_delta` (may be empty) gets each non-empty piece of text as it is decoded; `masker` (may be
  // null) hides secrets in the error events it quotes. Fails on a line longer than 1 MiB and on an
  // error the service reports in the stream: a chunk {"error": ...}, or any data of an "error" event.
  OpenAIStreamDecoder(Logger& log, const StreamCallback* on_delta, const SecretMasker* masker = nullptr);

  // "[DONE]" was seen: nothing after it is read.
  bool done() const override { return done_; }
  // "[DONE]" or a finish reason came.
  bool ended() const override { return done_ || !finish_reason_.empty(); }

  const std::string& content() const override { return content_; }
  std::string finish_reason() const override { return finish_reason_; }
  TokenUsage usage() const override { return usage_; }
  // The assembled calls in index order; arguments that are not valid JSON become "{}" (warned).
  std::vector<ToolCall> take_tool_calls() override;
  // Calls at positions past kMaxToolCallsPerTurn, counted by their first fragment (the one with
  // the call's id or name).
  int64_t tool_calls_dropped() const override { return dropped_; }

 private:
  void handle_event(const net::SseEvent& event) override;

  Logger& log_;
  const StreamCallback* on_delta_;
  bool done_ = false;
  std::string content_;
  std::string finish_reason_;
  TokenUsage usage_;
  std::vector<ToolCall> calls_;
  std::vector<Utf8Joiner> argument_pieces_;  // each call's arguments as they come, by index
  int64_t dropped_ = 0;
};

}  // namespace zuvo::llm
