// FakeModelService: what the fake model servers (FakeOpenAIServer, FakeAnthropicServer) share: the
// scripted answers (a queue served in order, then a default), the key requests must carry, the
// recorded request bodies, and the answer to one model request, whole or streamed. Each server
// adds its routes, key check and wire format. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_model_reply.h"
#include "support/fake_server.h"

namespace zuvo::testing {

class FakeModelService {
 public:
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  FakeServer& server() { return server_; }

  // The answer for every call that finds the queue empty (at first: "ok" with the usual finish).
  void set_default(FakeModelReply reply);
  // An answer for one call, served in order before the default.
  void enqueue(FakeModelReply reply);
  // Requests need this key; "" (the default) accepts any.
  void require_key(std::string key);

  // The bodies of the model requests received, in order.
  std::vector<std::string> request_bodies() const;

 protected:
  using WholeBody = std::string (*)(const FakeModelReply& reply, const std::string& model);
  using StreamEvents = std::vector<std::string> (*)(const FakeModelReply& reply, const std::string& model);

  // `model_path` is the path of the model requests; `whole_body` and `stream_events` write a reply
  // in the service's wire format.
  FakeModelService(std::string model_path, WholeBody whole_body, StreamEvents stream_events);
  ~FakeModelService() = default;

  // The next queued answer, or the default one.
  FakeModelReply next_reply();
  std::string required_key() const;
  FakeModelReply default_reply() const;

  // Answers `req` with `reply`, or with `unreadable` when its body is not JSON: an error answer with
  // its status and body; otherwise the whole body or, when the request's "stream" is true, the event
  // stream (with the reply's delay and cut), both for the request's "model".
  net::Response answer(net::Request& req, FakeModelReply reply, FakeModelReply unreadable) const;

  FakeServer server_;

 private:
  const std::string model_path_;
  const WholeBody whole_body_;
  const StreamEvents stream_events_;
  mutable std::mutex mu_;
  FakeModelReply default_reply_;      // guarded by mu_
  std::deque<FakeModelReply> queue_;  // guarded by mu_
  std::string key_;                   // guarded by mu_
};

// The whole answer text: the reply's pieces joined.
std::string fake_joined_text(const FakeModelReply& reply);

// Splits `text` into up to three fragments, the way streamed tool-call arguments arrive.
std::vector<std::string> fake_fragments(const std::string& text);

}  // namespace zuvo::testing
