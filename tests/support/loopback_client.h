// Minimal blocking HTTP/1.1 and WebSocket clients over POSIX sockets for tests and benchmarks of
// servers on 127.0.0.1. They speak the wire format directly, so tests see exactly what a server
// sends: chunk boundaries, a body cut in the middle, close frames. Not thread-safe: one thread
// per client object.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_message.h"
#include "support/waits.h"

namespace zuvo::testing {

struct RawResponse {
  int status = 0;
  net::Headers headers;
  std::string body;
  std::vector<std::string> chunks;  // the chunks of a chunked body, as sent
  bool complete = true;             // false when the connection ended inside the body
};

// A connected socket with a read buffer; the base of both clients.
class LoopbackConn {
 public:
  LoopbackConn() = default;
  ~LoopbackConn();
  LoopbackConn(LoopbackConn&& o) noexcept;
  LoopbackConn& operator=(LoopbackConn&& o) noexcept;
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  // `timeout` bounds the connect and each read: room for a loaded machine, no timing.
  static Result<LoopbackConn> connect(int port, std::chrono::milliseconds timeout = kWait);

  Status write_all(std::string_view data);
  // A line without its CRLF.
  Result<std::string> read_line();
  Result<std::string> read_exact(std::size_t n);
  // Everything until the peer closes.
  Result<std::string> read_to_end();
  // True when the peer closed (EOF or reset) within `timeout`; then this side closes too.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Reads end with a timeout once `deadline` passed, however much keeps coming before it (a
  // WebSocket's pings); nullopt: only each read's own bound.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  void close();
  int fd() const { return fd_; }

 private:
  Status fill();
  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_{kWait};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class LoopbackHttp {
 public:
  static Result<LoopbackHttp> connect(int port);

  // Sends a request; Content-Length is added for a non-empty body (unless given), and
  // "Host: 127.0.0.1" unless a Host header is given.
  Status send(std::string_view method, std::string_view target, std::string_view body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The status line and headers of the next response.
  Result<RawResponse> read_head();
  // The next chunk of a chunked body; nullopt after the last one. An error when the connection
  // ends first.
  Result<std::optional<std::string>> read_chunk();
  // A whole response (head and body). `head_request`: no body follows.
  Result<RawResponse> read_response(bool head_request = false);
  // send + read_response.
  Result<RawResponse> request(std::string_view method, std::string_view target, std::string_view body = {},
                              const std::vector<std::pair<std::string, std::string>>& headers = {});
  LoopbackConn& conn() { return conn_; }

 private:
  LoopbackConn conn_;
};

// One request on a fresh connection.
Result<RawResponse> http_request(int port, std::string_view method, std::string_view target,
                                 std::string_view body = {},
                                 const std::vector<std::pair<std::string, std::string>>& headers = {});

class LoopbackWebSocket {
 public:
  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
    int close_code() const;  // for close frames, 0 when absent
  };

  // Connects and upgrades. A refused upgrade gives an error "upgrade refused: <status>" and sets
  // *refused_status when given.
  static Result<LoopbackWebSocket> connect(int port, std::string_view target,
                                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                                           int* refused_status = nullptr);

  Status send_text(std::string_view text);
  Status send_frame(int opcode, std::string_view payload);
  Status send_close(int code = 1000);
  // The next frame, fragments joined (control frames are returned as they come).
  Result<Frame> read_frame();
  // The next text message; pings are answered and skipped; a close frame is an error.
  Result<std::string> read_text();
  LoopbackConn& conn() { return conn_; }

 private:
  LoopbackConn conn_;
};

}  // namespace zuvo::testing
