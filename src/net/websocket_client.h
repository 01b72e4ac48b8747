// WebSocketClient: one outgoing WebSocket connection (ws:// or wss://) for the chat platform
// gateways.
//
// wss verifies the peer's certificate against the system's trust store (plus an optional extra CA
// file) and its host name. The handshake may carry extra headers (Authorization). Text and binary
// frames both ways, pings answered and sent on an idle line, close codes reported, incoming
// messages capped in size. Each connection runs its I/O on a thread of its own; read() blocks the
// caller until a message arrives, the connection ends or the caller's Context ends.
// send_text()/send_binary() may be called from any thread: frames are queued and written whole,
// one at a time, in the order the calls returned. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/http_message.h"

namespace zuvo::net {

struct WebSocketDialOptions {
  Headers headers{};    // extra handshake headers
  std::string ca_file;  // PEM trust anchors used in addition to the system's
  // Resolving, connecting, TLS and the upgrade together.
  std::chrono::milliseconds handshake_timeout{10000};
  // A bigger incoming message ends the connection with 1009.
  std::size_t max_message_size = 1u << 20;
  // No traffic for half of this sends a ping; none for all of it ends the connection. It also
  // bounds the close that follows a broken frame from the peer (reserved bits, an impossible
  // length): the connection ends even when the peer then says nothing. Every client has one (0
  // takes this default).
  std::chrono::milliseconds idle_timeout{60000};
  // A frame whose write has not finished after this long ends the connection.
  std::chrono::milliseconds write_timeout{10000};
  // Bytes waiting to be written at most; a send beyond it fails.
  std::size_t max_queued_bytes = 16u << 20;
};

struct WebSocketFrame {
  std::string data;
  bool binary = false;
};

// Where dial() connects for a ws:// or wss:// address, as it reads it: the host in lower case
// (IPv6 without brackets) and the port named or the scheme's default. Errc::kInvalidArgument for
// an address dial() refuses (another scheme, no host, a "#") or whose port is not a number.
Result<UrlTarget> websocket_url_target(std::string_view url);

class WebSocketClient {
 public:
  // Connects and upgrades. Errors name the URL without its query: "dial wss://host/path: tls
  // handshake: certificate verify failed". A Context that ends first gives its own error.
  static Result<std::unique_ptr<WebSocketClient>> dial(const Context& ctx, std::string_view url,
                                                       WebSocketDialOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next message. Once the connection has ended: Errc::kClosed, "closed 4004: reason" when
  // the peer sent a close frame, else "connection lost: <cause>". When `ctx` ends first, its error;
  // the connection stays open.
  Result<WebSocketFrame> read(const Context& ctx);
  // Queues one frame; Errc::kClosed once the connection is closing or closed. A frame that holds a
  // known secret not bound to this connection's host and port is refused (Errc::kRefused, see
  // net/secret_hosts.h) and not sent; the connection stays open.
  Status send_text(std::string text);
  Status send_binary(std::string data);
  // Sends a close frame after the queued ones (without `reason` when that holds a secret the check
  // refuses) and waits up to `bound` for the connection to end; then drops it. Idempotent.
  void close(int code = 1000, std::string_view reason = {},
             std::chrono::milliseconds bound = std::chrono::milliseconds(2000));
  bool is_open() const;
  // The code of the peer's close frame; 0 while open or when it ended without one.
  int close_code() const;

  struct Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuvo::net
