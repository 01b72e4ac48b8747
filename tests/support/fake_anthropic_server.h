// FakeAnthropicServer: a fake Anthropic-compatible messages service on 127.0.0.1 for tests.
//
// POST <base>/v1/messages answers with the next queued FakeModelReply (then the default one),
// whole or streamed as the request's "stream" asks. Streams use the real event sequence
// (message_start, content_block_start/delta/stop for text and tool_use blocks with input_json_delta
// fragments, ping, message_delta, message_stop). Requests without the "anthropic-version" header
// get the real 400; with a required key, requests without the matching "x-api-key" get the real
// 401. Canned error answers carry the service's own error bodies. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "support/fake_model_service.h"

namespace zuvo::testing {

class FakeAnthropicServer : public FakeModelService {
 public:
  FakeAnthropicServer();

  // "http://127.0.0.1:PORT", the address a client is configured with.
  std::string base_url() const { return server_.base_url(); }

  // set_default (at first: "ok", end_turn), enqueue, require_key, server and request_bodies (of the
  // message requests) come from FakeModelService.

  // Error answers with the service's own bodies.
  static FakeModelReply invalid_key();         // 401 authentication_error
  static FakeModelReply permission_denied();   // 403 permission_error
  static FakeModelReply rate_limited();        // 429 rate_limit_error
  static FakeModelReply server_error();        // 500 api_error
  static FakeModelReply overloaded();          // 529 overloaded_error
  static FakeModelReply prompt_too_long();     // 400, "prompt is too long"
  static FakeModelReply low_credit();          // 400, credit balance too low
  static FakeModelReply invalid_request(std::string message);  // 400 invalid_request_error

  // The wire texts of a reply, for tests that look at them and for benchmarks.
  static std::string whole_body(const FakeModelReply& reply, const std::string& model);
  static std::vector<std::string> stream_events(const FakeModelReply& reply, const std::string& model);

 private:
  net::Response handle_messages(net::Request& req);
};

}  // namespace zuvo::testing
