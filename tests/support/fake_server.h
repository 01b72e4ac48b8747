// FakeServer: an HttpServer on 127.0.0.1 with an ephemeral port for tests that need a peer
// speaking HTTP: fake model services, chat platforms, GitHub, the update service.
//
// Handlers are registered per method and path ("" method = any; a path ending in "/" covers its
// subtree) and may be replaced at any time; the most specific path wins. Every request is
// recorded before it is handled, so tests can wait for the n-th one and look at it. Helpers build
// the usual answers: JSON, an error status, a server-sent-events stream with delays and an
// optional cut, and a slow answer. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace zuvo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  net::Headers headers;
  std::string body;
  std::string remote_address;  // "127.0.0.1:port": requests over one connection share it

  std::string header(std::string_view name) const { return headers.value(name); }
  std::string query_value(std::string_view name) const;
};

// A scripted server-sent-events answer.
struct SseScript {
  // The raw text of each event as it goes on the wire ("data: {...}\n\n"); see sse_data/sse_event.
  std::vector<std::string> events;
  // Waited before each event after the first.
  std::chrono::milliseconds delay{0};
  // Close the connection after this many events without ending the chunked body.
  std::optional<std::size_t> cut_after;
  int status = 200;
  std::string content_type = "text/event-stream";
};

// "data: <data>\n\n"
std::string sse_data(std::string_view data);
// "event: <name>\ndata: <data>\n\n"
std::string sse_event(std::string_view name, std::string_view data);

// Handlers for the usual answers.
net::Handler reply_json(std::string json_text, int status = 200);
net::Handler reply_status(int status, std::string body = {});
// A body of the given content type (none when empty) with the status.
net::Handler reply_body(std::string content_type, std::string body, int status = 200);
net::Handler reply_sse(SseScript script);
// Waits `delay` (or until the request is cancelled), then answers with `then`.
net::Handler reply_slow(std::chrono::milliseconds delay, net::Handler then);

class FakeServer {
 public:
  FakeServer();
  explicit FakeServer(net::HttpServerOptions options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // base_url() + path
  std::string url(std::string_view path) const;
  int port() const;
  // The underlying server, for WebSocket routes. Its "/" route belongs to the FakeServer.
  net::HttpServer& server() { return *server_; }

  void on(std::string method, std::string path, net::Handler handler);
  void on_json(std::string method, std::string path, std::string json_text, int status = 200);
  void on_status(std::string method, std::string path, int status, std::string body = {});
  void on_sse(std::string method, std::string path, SseScript script);
  void on_slow(std::string method, std::string path, std::chrono::milliseconds delay, net::Handler then);

  std::vector<RecordedRequest> requests() const;
  // The requests to `path` (any method), in the order they arrived.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  // The n-th request (1-based) once it has arrived; nullopt after `timeout`.
  std::optional<RecordedRequest> wait_for_request(std::size_t n,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void clear_requests();

  // Stops the server (bounded); also done by the destructor.
  void stop();

 private:
  net::Response dispatch(net::Request& req);

  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;  // guards handlers_ and requests_
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, net::Handler> handlers_;  // (method, path)
  std::vector<RecordedRequest> requests_;
};

}  // namespace zuvo::testing
