// LineConnection: one outgoing TCP connection that speaks lines ("\n"-ended, a "\r" before the
// "\n" dropped), for local bridges.
//
// Lines longer than the cap are skipped whole: read_line() reports each one (Errc::kInvalidArgument)
// and the next call goes on with the line after it. Reads wake up when the caller's Context ends or
// close() is called. write() sends whole buffers, one caller at a time. Once a read found the end
// of the connection (the peer closed it, or it broke), the connection is closed: every write is
// refused at once (Errc::kClosed), none is handed to a socket whose peer is gone. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::net {

class LineConnection {
 public:
  // "host:port" ("[::1]:port" for IPv6). Errors: "dial tcp 127.0.0.1:10086: connection refused".
  static Result<std::unique_ptr<LineConnection>> dial(const Context& ctx, std::string_view address,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t max_line = 1u << 20);
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // The next line without its end. Errc::kClosed at the end of the stream ("EOF") or after
  // close(); Errc::kInvalidArgument for a skipped over-long line; the Context's error when it ends.
  Result<std::string> read_line(const Context& ctx);
  // Writes all of `bytes` within `timeout`, and before `ctx` ends (its error then); the wait for
  // another caller's write counts. A write cut after part of `bytes` went out closes the
  // connection (the peer would read the rest of a line joined to the next).
  Status write(const Context& ctx, std::string_view bytes,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  void close();

 private:
  LineConnection(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  int fd_;
  std::size_t max_line_;
  std::atomic<bool> closed_{false};
  std::timed_mutex write_mu_;
  std::string buffer_;    // read side: one reader at a time
  bool skipping_ = false;  // inside an over-long line
};

}  // namespace zuvo::net
