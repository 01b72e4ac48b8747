// HttpServer: the HTTP/1.1 + WebSocket server of the console, the callback receivers and the
// development servers, and of the fake services in tests.
//
// Requests are matched against a RouteTable (exact and subtree patterns, longest wins, 404/405
// otherwise) and run on a WorkerPool, never on the I/O threads, so handlers may block. Each
// request carries a Context that ends when the server stops or the client goes away. Responses
// are whole or streamed (chunked, flushed per write); WebSocket routes upgrade on the same port.
// Keep-alive connections, per-route body limits (413), read/idle/write time-outs, optional caps on
// open connections and on the bytes queued for all WebSockets.
// route()/websocket() may be called before or after start(); start(), stop() and port() are
// thread-safe; stop() is idempotent and the destructor stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "net/http_message.h"
#include "net/websocket.h"

namespace zuvo::net {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port; port() tells which
  int max_workers = 64;
  int io_threads = 1;
  std::size_t body_limit = 8u << 20;  // default request body limit
  std::size_t header_limit = 64u << 10;
  std::chrono::milliseconds read_timeout{30000};   // reading one request once it started
  std::chrono::milliseconds idle_timeout{120000};  // a kept-alive connection waiting for a request
  std::chrono::milliseconds head_timeout{10000};   // the whole request head, once it began or on a new connection
  std::chrono::milliseconds write_timeout{30000};  // writing one answer, streamed piece or WebSocket frame
  std::string name = "http";                       // names the server in log lines
  // Open connections (plain and upgraded) at most; one more is answered 503 and closed. 0: no cap.
  std::size_t max_connections = 0;
  // Open connections from one client address at most; one more is answered 503 and closed, so one
  // client cannot hold every slot. 0: no cap.
  std::size_t max_connections_per_address = 0;
  // Bytes waiting in the send queues of all WebSockets together at most; a send that would go over
  // it drops the connection with the most bytes waiting. 0: no cap.
  std::size_t max_queued_bytes_total = 0;
};

using Handler = std::function<Response(Request&)>;

struct RouteOptions {
  std::vector<std::string> methods;  // empty: any method
  std::size_t body_limit = 0;        // 0: the server's default
  // Runs on the request head before any of the body is read (on an I/O thread: it must not block);
  // an answer refuses the request and closes the connection.
  std::function<std::optional<Response>(const Request&)> admit{};
  // Requests of this route reading a body or running with one at most; one more is answered 503
  // before its body is read. 0: no cap.
  std::size_t max_bodies = 0;
  // When set, bodies are written to a file in this folder instead of being held in memory:
  // Request::body stays empty and Request::body_file names the file, removed after the handler.
  std::string spool_folder{};
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Logger& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers a handler for a pattern ("/api/status" exact, "/api/uploads/" subtree).
  void route(std::string pattern, Handler handler, RouteOptions options = {});
  void route(std::string pattern, std::vector<std::string> methods, Handler handler);
  // Registers a WebSocket endpoint at an exact path.
  void websocket(std::string path, WebSocketAcceptor acceptor, WebSocketOptions options = {});

  // Binds and listens before it returns ("listen 127.0.0.1:24088: address already in use").
  // Fails when called twice.
  Status start();
  // The bound port (0 before start).
  int port() const;
  // "127.0.0.1:PORT"
  std::string address() const;

  // Stops taking connections, closes idle connections and WebSockets (1001), cancels request
  // contexts, lets running requests finish for up to `timeout`, then closes what is left and
  // joins the I/O threads. An error (Errc::kTimeout) when handlers were still running.
  Status stop(std::chrono::nanoseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuvo::net
