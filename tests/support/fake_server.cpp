/*
 * Runs a scriptable HTTP peer for tests. The reply_* functions build handlers, the on* methods
 * store them under (method, path), and the single "/" route sends the server's requests through
 * dispatch(), which records the request, picks a handler and runs it. handlers_ and requests_ are
 * shared between the server's threads and the test, so both are touched under mu_, and cv_ wakes
 * wait_for_request() when a request is recorded. Handlers themselves run without the lock.
 */
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zuvo::testing {

std::string RecordedRequest::query_value(std::string_view name) const {
  // A temporary request carrying just the query makes the lookup follow the same parsing rules as
  // the server's own.
  net::Request r;
  r.query = query;
  return r.query_value(name);
}

std::string sse_data(std::string_view data) { return fmt::format("data: {}\n\n", data); }

std::string sse_event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

net::Handler reply_json(std::string json_text, int status) {
  return [json_text = std::move(json_text), status](net::Request&) {
    net::Response r = net::Response::json_text(json_text, status);
    return r;
  };
}

net::Handler reply_status(int status, std::string body) {
  return [status, body = std::move(body)](net::Request&) {
    // An empty body is replaced by the standard text of the status, so a handler made this way
    // cannot answer with an empty body; reply_body() can.
    return net::Response::text(status, body.empty() ? std::string(net::status_text(status)) : body);
  };
}

net::Handler reply_sse(SseScript script) {
  // The handler and each running stream share one read-only script, so a stream can go on after
  // its handler has been replaced.
  auto shared = std::make_shared<const SseScript>(std::move(script));
  return [shared](net::Request&) {
    net::Response r = net::Response::stream(shared->content_type, [shared](net::ResponseWriter& w) {
      for (std::size_t i = 0; i < shared->events.size(); ++i) {
        // Tested before the delay, so the cut follows the last event at once. With cut_after = 2
        // and three events, events 0 and 1 are written and the connection is aborted at i = 2;
        // with 0 nothing is written.
        if (shared->cut_after && i == *shared->cut_after) {
          w.abort();
          return;
        }
        if (i > 0 && shared->delay.count() > 0 && !w.context().sleep_for(shared->delay)) return;
        if (!w.write(shared->events[i])) return;
      }
      // The loop never reaches an index equal to the event count, so a cut after the last event (3
      // of 3, say) has to be made here.
      if (shared->cut_after && *shared->cut_after >= shared->events.size()) w.abort();
    }, shared->status);
    r.headers.set("Cache-Control", "no-cache");
    return r;
  };
}

net::Handler reply_body(std::string content_type, std::string body, int status) {
  return [content_type = std::move(content_type), body = std::move(body), status](net::Request&) {
    net::Response r;
    r.status = status;
    if (!content_type.empty()) r.headers.set("Content-Type", content_type);
    r.body = body;
    return r;
  };
}

net::Handler reply_slow(std::chrono::milliseconds delay, net::Handler then) {
  return [delay, then = std::move(then)](net::Request& req) {
    // A false return means the wait was cancelled, and `then` is not run.
    if (!req.ctx.sleep_for(delay)) return net::Response::error(503, "canceled");
    return then(req);
  };
}

FakeServer::FakeServer() : FakeServer(net::HttpServerOptions{}) {}

FakeServer::FakeServer(net::HttpServerOptions options) {
  // Host and port are overwritten whatever the caller passed: port 0 lets the system pick a free
  // one, so tests can run side by side.
  options.host = "127.0.0.1";
  options.port = 0;
  if (options.name == "http") options.name = "fake";
  server_ = std::make_unique<net::HttpServer>(std::move(options), zuvo::discard_logger());
  server_->route("/", [this](net::Request& req) { return dispatch(req); });
  // A constructor cannot return an error, so a failed start is reported as a non-fatal test
  // failure and the object still exists.
  if (auto st = server_->start(); !st) ADD_FAILURE() << "fake server: " << st.error().text();
}

// server_ is the first member and so is destroyed last. Stopping here, before members go, keeps
// dispatch() from using a destroyed mutex or handler map.
FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() { (void)server_->stop(std::chrono::seconds(5)); }

std::string FakeServer::base_url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

std::string FakeServer::url(std::string_view path) const { return base_url() + std::string(path); }

int FakeServer::port() const { return server_->port(); }

void FakeServer::on(std::string method, std::string path, net::Handler handler) {
  std::lock_guard lock(mu_);
  // Assignment replaces an earlier handler for the same method and path; a request already
  // dispatched keeps the copy it took.
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::on_json(std::string method, std::string path, std::string json_text, int status) {
  on(std::move(method), std::move(path), reply_json(std::move(json_text), status));
}

void FakeServer::on_status(std::string method, std::string path, int status, std::string body) {
  on(std::move(method), std::move(path), reply_status(status, std::move(body)));
}

void FakeServer::on_sse(std::string method, std::string path, SseScript script) {
  on(std::move(method), std::move(path), reply_sse(std::move(script)));
}

void FakeServer::on_slow(std::string method, std::string path, std::chrono::milliseconds delay, net::Handler then) {
  on(std::move(method), std::move(path), reply_slow(delay, std::move(then)));
}

net::Response FakeServer::dispatch(net::Request& req) {
  net::Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(
        RecordedRequest{req.method, req.target, req.path, req.query, req.headers, req.body, req.remote_address});
    cv_.notify_all();
    // The exact path first, then the longest subtree pattern; a method-specific handler before "".
    std::size_t best = 0;
    for (const auto& [key, h] : handlers_) {
      const auto& [method, path] = key;
      if (!method.empty() && method != req.method) continue;
      bool hit = path == req.path || (path.ends_with('/') && req.path.starts_with(path));
      if (!hit) continue;
      // One more character of path is worth 4, more than the 3 that an exact path and a named
      // method add together, so the longer path wins and the method only breaks ties. For GET
      // /v1/models, ("GET", "/v1/") scores 4 * 4 + 1 = 17, ("", "/v1/models") 10 * 4 + 2 = 42 and
      // ("GET", "/v1/models") 43.
      std::size_t score = path.size() * 4 + (path == req.path ? 2 : 0) + (method.empty() ? 0 : 1);
      if (!handler || score > best) {
        best = score;
        // Copied so that it can run after the lock is released: a slow handler then does not hold
        // up other requests, and a handler may itself call on() or requests().
        handler = h;
      }
    }
  }
  if (!handler) return net::Response::error(404, fmt::format("fake server: no handler for {} {}", req.method, req.path));
  return handler(req);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving out of its elements leaves the record intact.
  for (RecordedRequest& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> FakeServer::wait_for_request(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (n == 0) return std::nullopt;
  // The count starts again after clear_requests(), so n = 1 then means the first request since the
  // clearing. A request that arrived before the call satisfies the wait at once.
  if (!cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) return std::nullopt;
  return requests_[n - 1];
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace zuvo::testing
