/*
 * Keeps the scripted replies of a fake model server and turns one of them into an HTTP response. A
 * derived server checks the key, takes a reply with next_reply and hands it to answer, which reads
 * the request and picks an error, a whole JSON body or an event stream. The two wire formats come
 * in as function pointers. One mutex covers the script and the key; next_reply and the getters
 * return values, so nothing is read from them after the lock is gone.
 */
#include "support/fake_model_service.h"

#include "base/json.h"

namespace zuvo::testing {

FakeModelService::FakeModelService(std::string model_path, WholeBody whole_body, StreamEvents stream_events)
    : model_path_(std::move(model_path)),
      whole_body_(whole_body),
      stream_events_(stream_events),
      default_reply_(FakeModelReply::text({"ok"})) {}

void FakeModelService::set_default(FakeModelReply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

void FakeModelService::enqueue(FakeModelReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeModelService::require_key(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

std::vector<std::string> FakeModelService::request_bodies() const {
  std::vector<std::string> out;
  for (const RecordedRequest& r : server_.requests()) {
    if (r.path == model_path_) out.push_back(r.body);
  }
  return out;
}

FakeModelReply FakeModelService::next_reply() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return default_reply_;
  FakeModelReply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

std::string FakeModelService::required_key() const {
  std::lock_guard lock(mu_);
  return key_;
}

FakeModelReply FakeModelService::default_reply() const {
  std::lock_guard lock(mu_);
  return default_reply_;
}

net::Response FakeModelService::answer(net::Request& req, FakeModelReply reply, FakeModelReply unreadable) const {
  std::string model;
  bool stream = false;
  if (auto body = json_parse(req.body)) {
    json_read(*body, "model", model);
    json_read(*body, "stream", stream);
  } else {
    // The reply passed in is dropped here, so one already taken from the queue is used up by a
    // body that is not JSON.
    reply = std::move(unreadable);
  }

  // An error body is enough to make an error answer, even with status 200, and "stream" is ignored
  // for both kinds.
  if (reply.status != 200 || !reply.error_body.empty()) return net::Response::json_text(reply.error_body, reply.status);
  if (!stream) return net::Response::json_text(whole_body_(reply, model));
  SseScript script;
  script.events = stream_events_(reply, model);
  script.delay = reply.delay;
  script.cut_after = reply.cut_after;
  return reply_sse(std::move(script))(req);
}

std::string fake_joined_text(const FakeModelReply& reply) {
  std::string out;
  for (const auto& p : reply.pieces) out += p;
  return out;
}

std::vector<std::string> fake_fragments(const std::string& text) {
  // Below three bytes the cuts would leave empty fragments. Seven bytes give a = 2 and b = 4, so
  // fragments of 2, 2 and 3 bytes.
  if (text.size() < 3) return {text};
  const std::size_t a = text.size() / 3, b = 2 * text.size() / 3;
  return {text.substr(0, a), text.substr(a, b - a), text.substr(b)};
}

}  // namespace zuvo::testing
