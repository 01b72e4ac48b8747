// FakeOpenAIServer: a fake OpenAI-compatible chat-completions service on 127.0.0.1 for tests.
//
// POST <base>/chat/completions answers with the next queued FakeModelReply (then the default
// one), whole or streamed ("data: " chunks ending with "data: [DONE]") as the request's "stream"
// asks; tool calls are streamed as fragments addressed by index, the way the real service does.
// GET <base>/models lists the default model. Canned error answers carry the real service's error
// bodies. With a required key, requests without "Authorization: Bearer <key>" get the real 401.
// Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_model_reply.h"
#include "support/fake_server.h"

namespace zuvo::testing {

class FakeOpenAIServer {
 public:
  FakeOpenAIServer();

  // "http://127.0.0.1:PORT/v1", the address a client is configured with.
  std::string base_url() const { return server_.url("/v1"); }
  FakeServer& server() { return server_; }

  // The answer for every call that finds the queue empty (at first: "ok", stop).
  void set_default(FakeModelReply reply);
  // An answer for one call, served in order before the default.
  void enqueue(FakeModelReply reply);
  // Requests need this key; "" (the default) accepts any.
  void require_key(std::string key);
  // Status of GET <base>/models (200 at first).
  void set_models_status(int status);

  // The bodies of the chat-completion requests received, in order.
  std::vector<std::string> request_bodies() const;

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
  FakeModelReply next_reply();

  FakeServer server_;
  mutable std::mutex mu_;
  FakeModelReply default_reply_;       // guarded by mu_
  std::deque<FakeModelReply> queue_;   // guarded by mu_
  std::string key_;                    // guarded by mu_
  int models_status_ = 200;            // guarded by mu_
};

}  // namespace zuvo::testing
