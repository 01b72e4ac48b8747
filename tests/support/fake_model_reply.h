// FakeModelReply: one scripted answer of a fake model service, in neutral terms. The fake
// OpenAI-compatible and Anthropic-compatible servers write it in their own wire format, whole or
// as a server-sent-events stream, whichever the request asks for. Plain data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::testing {

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text; streamed in a few fragments
};

struct FakeModelReply {
  // Other than 200, or with an `error_body`: an error answer carrying `error_body` with this status
  // (both forms; some services report their errors in a 200 answer).
  int status = 200;
  std::string error_body;

  // The answer text, one streamed event per piece; a whole answer joins them.
  std::vector<std::string> pieces;
  std::vector<FakeToolCall> tool_calls;
  // The service's own finish value; empty picks the usual one ("stop"/"tool_calls" for OpenAI,
  // "end_turn"/"tool_use" for Anthropic).
  std::string finish_reason;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  // The model named in the answer; empty echoes the request's model.
  std::string model;

  // Streamed answers only: the wait before each event after the first, and a cut of the
  // connection after this many events (the chunked body is never finished).
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> cut_after;
  // Streamed answers only: when set, these raw event texts go out instead of the generated ones.
  std::vector<std::string> raw_events;

  static FakeModelReply text(std::vector<std::string> pieces) {
    FakeModelReply r;
    r.pieces = std::move(pieces);
    return r;
  }
  static FakeModelReply error(int status, std::string body) {
    FakeModelReply r;
    r.status = status;
    r.error_body = std::move(body);
    return r;
  }
  // An error answer's body as a service sends it with status 200.
  static FakeModelReply in_ok_answer(FakeModelReply error) {
    error.status = 200;
    return error;
  }
};

}  // namespace zuvo::testing
