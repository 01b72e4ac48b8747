// FakeOpenAIServer: a fake OpenAI-compatible chat-completions service on 127.0.0.1 for tests.
//
// POST <base>/chat/completions answers with the next queued FakeModelReply (then the default
// one), whole or streamed ("data: " chunks ending with "data: [DONE]") as the request's "stream"
// asks; tool calls are streamed as fragments addressed by index, the way the real service does.
// GET <base>/models lists the default model. Canned error answers carry the real service's error
// bodies. With a required key, requests without "Authorization: Bearer <key>" get the real 401.
// Thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "support/fake_model_service.h"

namespace zuvo::testing {

class FakeOpenAIServer : public FakeModelService {
 public:
  FakeOpenAIServer();

  // "http://127.0.0.1:PORT/v1", the address a client is configured with.
  std::string base_url() const { return server_.url("/v1"); }

  // set_default (at first: "ok", stop), enqueue, require_key, server and request_bodies (of the
  // chat-completion requests) come from FakeModelService.

  // Status of GET <base>/models (200 at first).
  void set_models_status(int status);

  // Error answers with the service's own bodies.
  static FakeModelReply invalid_key();              // 401
  static FakeModelReply rate_limited();             // 429
  static FakeModelReply server_error();             // 500
  static FakeModelReply unavailable();              // 503
  static FakeModelReply context_length_exceeded();  // 400, "maximum context length"
  static FakeModelReply bad_request();              // 400, invalid request

  // The wire texts of a reply, for tests that look at them and for benchmarks.
  static std::string whole_body(const FakeModelReply& reply, const std::string& model);
  static std::vector<std::string> stream_events(const FakeModelReply& reply, const std::string& model);

 private:
  net::Response handle_chat(net::Request& req);

  std::atomic<int> models_status_{200};
};

}  // namespace zuvo::testing
