// WebSocket: one accepted WebSocket connection of the HttpServer, as its handlers see it.
//
// send() may be called from any number of threads at once: frames are queued per connection and
// written one at a time, each whole and in the order the sends returned. Callbacks of one
// connection (open, each message, close) run on the server's workers one after another, never
// at the same time; the next message is read only after the previous callback returned.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/error.h"
#include "net/http_message.h"

namespace zuvo::net {

// Why a connection ended.
struct WebSocketClose {
  // The code of the close frame the peer sent (1000 normal, 1001 going away, ...); 0 when the
  // connection ended without one.
  int code = 0;
  std::string reason;
  // The read failure when there was no close frame ("end of stream", "timeout", ...); "" otherwise.
  std::string error;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Queues a text frame. Fails with Errc::kClosed once the connection is closing or closed. A frame
  // that would take the connection's queue over its byte limit drops the connection: the peer does
  // not read, so it is cut off instead of holding memory. When all connections' queues together are
  // full, the connection with the most bytes waiting is dropped to make room (this one when no room
  // is made).
  virtual Status send(std::string text) = 0;
  // Queues a binary frame, under the same rules as send().
  virtual Status send_binary(std::string data) = 0;
  // Queues a close frame after the frames already queued. Idempotent.
  virtual void close(int code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
  // The upgrade request: path, query, headers, remote address. Its context ends with the connection.
  virtual const Request& request() const = 0;
  // Bytes of frames waiting to be written.
  virtual std::size_t queued_bytes() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

struct WebSocketCallbacks {
  std::function<void(const WebSocketPtr&)> on_open;
  std::function<void(const WebSocketPtr&, std::string message)> on_message;
  std::function<void(const WebSocketPtr&, const WebSocketClose&)> on_close;
  // When set, an incoming message over the size limit is read through without being kept and
  // reported here with its size in bytes (up to WebSocketOptions::max_skipped_size), and the
  // connection goes on; when not set, it ends the connection (1009).
  std::function<void(const WebSocketPtr&, std::size_t size)> on_too_big;
};

struct WebSocketOptions {
  // Bigger incoming messages end the connection (1009), or with on_too_big are skipped.
  std::size_t max_message_size = 1u << 20;
  // Without traffic for half of this a ping is sent; without any answer for all of it the
  // connection ends.
  std::chrono::seconds idle_timeout{60};
  std::size_t max_queued_bytes = 64u << 20;
  // A frame whose write has not finished after this long drops the connection (a peer that stopped
  // reading). 0: the server's write_timeout.
  std::chrono::milliseconds write_timeout{0};
  // With WebSocketCallbacks::on_too_big: a message bigger than this still ends the connection (1009).
  std::size_t max_skipped_size = 64u << 20;
};

// Decides on an upgrade request (on a worker): callbacks accept it, a Response refuses it (for
// example 403 for a foreign Origin).
using WebSocketAcceptor = std::function<std::variant<WebSocketCallbacks, Response>(Request&)>;

}  // namespace zuvo::net
