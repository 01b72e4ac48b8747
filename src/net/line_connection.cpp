/*
 * Connects a non-blocking TCP socket, cuts what arrives on it into lines and sends whole buffers.
 * Waits run in poll slices of at most kPollMs, so a blocked call soon notices an ended Context, a
 * passed deadline or close(). A reader and a writer may run side by side: they share the
 * descriptor and closed_, while buffer_ and skipping_ belong to the reader and write_mu_ only
 * orders writers. close() just shuts the socket down; the descriptor is released by the
 * destructor, which must run after the other calls have returned.
 */
#include "net/line_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zuvo::net {

namespace {

// How often a blocked read looks at its Context and at close().
constexpr int kPollMs = 100;
// The chunk lies on the stack of the thread that reads, which needs room for it.
constexpr std::size_t kReadChunk = 64u << 10;

Result<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with("[")) {
    const auto close = address.find("]:");
    if (close == std::string_view::npos) return fail("missing port in address", Errc::kInvalidArgument);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits, so a host that holds colons itself stays in one piece.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address", Errc::kInvalidArgument);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) return fail("missing port in address", Errc::kInvalidArgument);
  return std::make_pair(std::string(host.empty() ? "127.0.0.1" : host), std::string(port));
}

}  // namespace

// Tries the resolved addresses in order until one connects. The clock starts after the name
// lookup, and one deadline covers all the attempts together.
Result<std::unique_ptr<LineConnection>> LineConnection::dial(const Context& ctx, std::string_view address,
                                                             std::chrono::milliseconds timeout, std::size_t max_line) {
  const std::string step = fmt::format("dial tcp {}", address);
  auto hp = split_host_port(address);
  if (!hp) return wrap(step, hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &found); rc != 0) {
    return failf(Errc::kIo, "{}: {}", step, ::gai_strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking from the start, so connect() returns at once with EINPROGRESS and the wait can
    // be cut into slices.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        if (ctx.done()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // With 250 ms left the waits are about 100, 100 and 50 ms, with ctx looked at before each.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kPollMs)));
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          // A writable socket may also be a failed one. SO_ERROR tells which, and the result goes
          // into rc and errno so that it is handled like a connect() that failed at once.
          rc = err == 0 ? 0 : -1;
          errno = err;
          break;
        }
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(found);
      return std::unique_ptr<LineConnection>(new LineConnection(fd, max_line));
    }
    // Each failure replaces the one before, so the returned text is about the last address tried.
    last = ctx.done() ? std::string("context canceled") : errno == ETIMEDOUT ? std::string("i/o timeout") : errno_text(errno);
    ::close(fd);
    if (ctx.done()) break;
  }
  ::freeaddrinfo(found);
  if (auto st = ctx.check(); !st) return wrap(step, st.error());
  return failf(errno == ETIMEDOUT ? Errc::kTimeout : Errc::kIo, "{}: {}", step, last);
}

LineConnection::~LineConnection() { ::close(fd_); }

// The flag is set before the shutdown, so a thread woken by it finds closed_ true. Keeping the
// descriptor open means its number cannot be reused under a thread still polling it.
void LineConnection::close() {
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// Buffered lines go first, even after close() or the end of ctx: if one recv() brings "a\nb\n",
// the second call returns "b" without touching the socket.
Result<std::string> LineConnection::read_line(const Context& ctx) {
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      // This newline ends the over-long line; what stands before it is only its tail and is
      // dropped.
      if (skipping_) {
        skipping_ = false;
        return failf(Errc::kInvalidArgument, "line longer than {} bytes skipped", max_line_);
      }
      // The cap counts the "\n" and a "\r": with max_line_ 10, 9 bytes plus "\n" pass and 10 plus
      // "\n" do not.
      if (line.size() + 1 > max_line_) return failf(Errc::kInvalidArgument, "line longer than {} bytes skipped", max_line_);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    // No newline yet and already too long. Clearing keeps the buffer bounded however long the line
    // grows, and skipping_ outlives an error return, so a later call goes on skipping.
    if (buffer_.size() + 1 > max_line_) {
      skipping_ = true;
      buffer_.clear();
    }
    if (closed_) return fail("connection closed", Errc::kClosed);
    if (auto st = ctx.check(); !st) return fail(st.error());
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n < 0 && errno != EINTR) return fail(errno_text(errno), errno_code(errno));
    if (n <= 0) continue;
    char chunk[kReadChunk];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0) {
      // The peer ended the connection: a write from now on is refused, not handed to the kernel
      // (which would take the first one and lose it).
      close();
      return fail("EOF", Errc::kClosed);
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      const int err = errno;
      // Read before close() sets the flag, to tell a connection closed on this side (kClosed) from
      // one that broke (kIo).
      const bool was_closed = closed_;
      close();
      return fail(errno_text(err), was_closed ? Errc::kClosed : Errc::kIo);
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

Status LineConnection::write(const Context& ctx, std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier end wins: a 10 s timeout under a Context with 2 s left gives 2 s.
  if (const auto until = ctx.deadline(); until && *until < deadline) deadline = *until;
  // Another write may be held by a peer that stopped reading: waiting for it is bounded too.
  std::unique_lock lock(write_mu_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(kPollMs))) {
    if (auto st = ctx.check(); !st) return fail(st.error());
    if (std::chrono::steady_clock::now() >= deadline) return fail("write timeout", Errc::kTimeout);
  }
  // Looked at once the lock is held, because the writer before may have closed the connection
  // during the wait.
  if (closed_) return fail("connection closed", Errc::kClosed);
  const std::size_t total = bytes.size();
  // A line cut part-way would run into the next one: the connection is closed then, and the
  // reader's redial starts afresh.
  auto give_up = [&](Error why) -> Status {
    // `bytes` shrinks as data goes out: 60 left of 100 means a cut line, so close. If nothing was
    // sent, the stream is still intact and this leaves it open.
    if (bytes.size() != total) close();
    return fail(std::move(why));
  };
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The peer's end is gone: the connection is closed, as a read would find it.
      const int err = errno;
      const bool peer_gone = err == EPIPE || err == ECONNRESET;
      if (peer_gone) close();
      return give_up(Error(errno_text(err), peer_gone ? Errc::kClosed : errno_code(err)));
    }
    if (auto st = ctx.check(); !st) return give_up(st.error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return give_up(Error("write timeout", Errc::kTimeout));
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kPollMs)));
  }
  return ok();
}

}  // namespace zuvo::net
