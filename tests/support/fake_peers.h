// Fake chat-platform peers beside FakeServer: a scripted WebSocket endpoint on a FakeServer path,
// and a server of JSON lines over plain TCP. Both record what the client sent, let the test push
// frames or lines to the client and drop the connection. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/websocket.h"
#include "support/fake_server.h"

namespace zuvo::testing {

// A WebSocket path on a FakeServer. Connections are numbered from 1 in the order they opened.
class FakeWebSocketEndpoint {
 public:
  using OpenHook = std::function<void(const net::WebSocketPtr&)>;
  using MessageHook = std::function<void(const net::WebSocketPtr&, const std::string&)>;

  FakeWebSocketEndpoint(FakeServer& server, std::string path, net::WebSocketOptions options = {});

  // "ws://127.0.0.1:PORT/path"
  std::string url() const;
  // Runs on every new connection (before any message is read): a greeting such as a hello frame.
  void on_open(OpenHook hook);
  // Runs for every message after it has been recorded: scripted replies.
  void on_message(MessageHook hook);
  // While set, upgrades are answered with `status`.
  void refuse(std::optional<int> status);

  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The upgrade request headers of connection n.
  net::Headers handshake_headers(std::size_t n) const;
  // Messages the clients sent, in arrival order.
  std::vector<std::string> messages() const;
  std::optional<std::string> wait_for_message(std::size_t n,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The first message (from the n-th on, 1-based) that contains `part`.
  std::optional<std::string> wait_for_message_with(std::string_view part, std::size_t from = 1,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // How the n-th connection to end (1-based) ended.
  std::optional<net::WebSocketClose> wait_for_close(std::size_t n,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Sends a text frame on the newest open connection; false when there is none.
  bool send(std::string text);
  bool send_binary(std::string data);
  // Closes the newest open connection with `code`.
  void drop(int code = 1001);

 private:
  net::WebSocketPtr newest() const;

  FakeServer& server_;
  std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<net::WebSocketPtr> conns_;  // guarded by mu_
  std::vector<net::Headers> headers_;     // guarded by mu_
  std::vector<std::string> messages_;     // guarded by mu_
  struct CloseLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<net::WebSocketClose> closes;  // guarded by mu
  };
  std::shared_ptr<CloseLog> closes_ = std::make_shared<CloseLog>();
  OpenHook open_hook_;                    // guarded by mu_
  MessageHook message_hook_;              // guarded by mu_
  std::optional<int> refuse_;             // guarded by mu_
};

// A TCP server on 127.0.0.1 speaking lines ("\n"-ended). Connections numbered from 1.
class FakeLineServer {
 public:
  FakeLineServer();
  ~FakeLineServer();
  FakeLineServer(const FakeLineServer&) = delete;
  FakeLineServer& operator=(const FakeLineServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;

  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Lines received (without their line ends), in order.
  std::vector<std::string> lines() const;
  std::optional<std::string> wait_for_line_with(std::string_view part, std::size_t from = 1,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Writes raw bytes to the newest connection; false when there is none.
  bool send_raw(std::string_view bytes);
  bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }
  // Closes the newest connection.
  void drop();
  // Stops listening (true: a dial is refused, as by a bridge that is not running) or listens again
  // on the same port (false). Connections made before stay as they are.
  void refuse(bool on);
  // While `part` is not empty, a connection stops reading at a line under way that holds it (a
  // bridge that stopped reading): the rest waits in the socket until the hold is lifted (reading
  // goes on) or the connection is dropped (the line is lost).
  void hold_lines_with(std::string part);
  // True once a connection stopped reading so (bounded).
  bool wait_holding(std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void read_loop(int fd);
  // Shuts `fd` down and wakes its reader if it holds; with mu_ held.
  void shut_locked(int fd);

  // Opens the listening socket on port_ (0: any free port, then port_ is set).
  void listen_on_port();

  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex listen_mu_;
  std::condition_variable listen_cv_;
  int listen_fd_ = -1;     // guarded by listen_mu_; -1 while refusing
  bool accepting_ = false;  // guarded by listen_mu_: the acceptor waits in accept() on listen_fd_
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> fds_;                  // guarded by mu_; -1 once closed
  std::vector<std::thread> readers_;      // guarded by mu_
  std::vector<std::string> lines_;        // guarded by mu_
  std::string hold_;                      // guarded by mu_
  int holding_ = 0;                       // guarded by mu_
  std::set<int> shut_;                    // guarded by mu_: open connections shut down by this side
};

// A WebSocket peer written by hand on a FakeLineServer, for frames no WebSocket library would
// send: answers the `nth` upgrade request (1-based, in arrival order) with 101 and the accept key
// of RFC 6455 (Base64 of SHA-1 over the client's key and the protocol's GUID). False when no such
// request arrived within `timeout`.
bool answer_websocket_upgrade(FakeLineServer& server, std::size_t nth,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
// One unmasked frame as a server sends it: `first_byte` (FIN, reserved bits, opcode), then the
// payload length in its shortest form and the payload.
std::string websocket_frame(unsigned char first_byte, std::string_view payload);

}  // namespace zuvo::testing
