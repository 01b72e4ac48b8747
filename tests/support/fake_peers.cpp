/*
 * Plays the remote side of a WebSocket or a line-based TCP connection. The endpoint hangs
 * callbacks on a FakeServer path; they record under a mutex, wake waiting tests and then run the
 * test's hooks. The line server has one acceptor thread and one reader thread per connection, with
 * listen_mu_ for the listening socket and mu_ for connections and lines. Other threads end a
 * connection by shutting its socket down, and its reader then closes it. The last two functions
 * build a WebSocket handshake and frames by hand on top of the line server.
 */
#include "support/fake_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace zuvo::testing {

FakeWebSocketEndpoint::FakeWebSocketEndpoint(FakeServer& server, std::string path, net::WebSocketOptions options)
    : server_(server), path_(std::move(path)) {
  server_.server().websocket(path_, [this](net::Request& req) -> std::variant<net::WebSocketCallbacks, net::Response> {
    {
      std::lock_guard lock(mu_);
      if (refuse_) return net::Response::text(*refuse_, "refused");
    }
    // Copied because on_open runs later and should not depend on the request still being there.
    net::Headers headers = req.headers;
    net::WebSocketCallbacks cb;
    cb.on_open = [this, headers](const net::WebSocketPtr& ws) {
      OpenHook hook;
      {
        // Socket and headers are added under one lock, so the same index means the same connection
        // in both. The hook is copied out and called after the lock is released, because it may
        // call send or another method that takes mu_.
        std::lock_guard lock(mu_);
        conns_.push_back(ws);
        headers_.push_back(headers);
        hook = open_hook_;
      }
      cv_.notify_all();
      if (hook) hook(ws);
    };
    cb.on_message = [this](const net::WebSocketPtr& ws, std::string message) {
      MessageHook hook;
      {
        std::lock_guard lock(mu_);
        messages_.push_back(message);
        hook = message_hook_;
      }
      // Waiting tests wake before the hook runs, so a test that sees the message can't assume the
      // scripted reply has been sent.
      cv_.notify_all();
      if (hook) hook(ws, message);
    };
    // A connection may end after the endpoint is gone: its log outlives it.
    cb.on_close = [log = closes_](const net::WebSocketPtr&, const net::WebSocketClose& close) {
      {
        std::lock_guard lock(log->mu);
        log->closes.push_back(close);
      }
      log->cv.notify_all();
    };
    return cb;
  }, options);
}

std::string FakeWebSocketEndpoint::url() const { return fmt::format("ws://127.0.0.1:{}{}", server_.port(), path_); }

void FakeWebSocketEndpoint::on_open(OpenHook hook) {
  std::lock_guard lock(mu_);
  open_hook_ = std::move(hook);
}

void FakeWebSocketEndpoint::on_message(MessageHook hook) {
  std::lock_guard lock(mu_);
  message_hook_ = std::move(hook);
}

void FakeWebSocketEndpoint::refuse(std::optional<int> status) {
  std::lock_guard lock(mu_);
  refuse_ = status;
}

std::size_t FakeWebSocketEndpoint::connection_count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool FakeWebSocketEndpoint::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

net::Headers FakeWebSocketEndpoint::handshake_headers(std::size_t n) const {
  std::lock_guard lock(mu_);
  // Numbers count from 1; zero or a number past the last connection gives empty headers.
  return n >= 1 && n <= headers_.size() ? headers_[n - 1] : net::Headers{};
}

std::vector<std::string> FakeWebSocketEndpoint::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<std::string> FakeWebSocketEndpoint::wait_for_message(std::size_t n,
                                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts from the start of the log, not from this call, so a message that has already arrived
  // returns at once. `n` must be at least 1.
  if (!cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; })) return std::nullopt;
  return messages_[n - 1];
}

std::optional<std::string> FakeWebSocketEndpoint::wait_for_message_with(std::string_view part, std::size_t from,
                                                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    // Each wake scans again from the starting point. A `from` of 3 starts at index 2, and 0 is
    // treated like 1.
    for (std::size_t i = from == 0 ? 0 : from - 1; i < messages_.size(); ++i) {
      if (messages_[i].find(part) != std::string::npos) {
        found = messages_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<net::WebSocketClose> FakeWebSocketEndpoint::wait_for_close(std::size_t n,
                                                                         std::chrono::milliseconds timeout) const {
  // Closes have their own mutex and are numbered in the order connections ended, which can differ
  // from the order they opened.
  std::unique_lock lock(closes_->mu);
  if (!closes_->cv.wait_for(lock, timeout, [&] { return closes_->closes.size() >= n; })) return std::nullopt;
  return closes_->closes[n - 1];
}

net::WebSocketPtr FakeWebSocketEndpoint::newest() const {
  std::lock_guard lock(mu_);
  // Closed connections stay in conns_ so that numbering holds; they are skipped here. With three
  // connections and the third closed, this returns the second.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if ((*it)->is_open()) return *it;
  }
  return nullptr;
}

bool FakeWebSocketEndpoint::send(std::string text) {
  auto ws = newest();
  return ws && ws->send(std::move(text)).has_value();
}

bool FakeWebSocketEndpoint::send_binary(std::string data) {
  auto ws = newest();
  return ws && ws->send_binary(std::move(data)).has_value();
}

void FakeWebSocketEndpoint::drop(int code) {
  if (auto ws = newest()) ws->close(code, "dropped by the test");
}

FakeLineServer::FakeLineServer() {
  // Listening starts before the thread, so port_ is known once the constructor returns and the
  // acceptor finds a socket ready.
  listen_on_port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeLineServer::listen_on_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The same port again after a refusal, beside the connections made on it before.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("fake line server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The first call binds port 0 and stores the port the system chose. Later calls bind that same
  // port, so clients can dial the old address again.
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
}

FakeLineServer::~FakeLineServer() {
  {
    std::lock_guard lock(listen_mu_);
    stopping_ = true;
    // Shutdown makes a blocked accept4 return. The descriptor is closed only after the acceptor
    // has been joined, so its number can't be reused under a running accept4. Joining first also
    // means no new reader can appear below.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  listen_cv_.notify_all();
  acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) {
      if (fd >= 0) shut_locked(fd);
    }
    // The threads are moved out and joined without mu_, because a reader needs that mutex to
    // finish; joining with it held would deadlock.
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeLineServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeLineServer::accept_loop() {
  while (!stopping_) {
    int listening = -1;
    {
      std::unique_lock lock(listen_mu_);
      listen_cv_.wait(lock, [&] { return stopping_ || listen_fd_ >= 0; });
      if (stopping_) return;
      listening = listen_fd_;
      // Set under the same lock that read listen_fd_, so refuse knows the descriptor is in use
      // from this moment and waits before closing it.
      accepting_ = true;
    }
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard lock(listen_mu_);
      accepting_ = false;
    }
    listen_cv_.notify_all();
    // A failed accept includes the shutdown done by refuse or the destructor; the top of the loop
    // then waits for a new socket or returns.
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      // The entry is added before the reader can take mu_, so a connection that ends at once still
      // finds its slot to clear.
      fds_.push_back(fd);
      readers_.emplace_back([this, fd] { read_loop(fd); });
    }
    cv_.notify_all();
  }
}

void FakeLineServer::read_loop(int fd) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      std::lock_guard lock(mu_);
      for (int& open : fds_) {
        // The slot is marked, not erased, so connection_count still counts ended connections.
        // Marking and closing happen under one lock, so send_raw can't write to a number the
        // system has handed to another socket; shut_ drops it for the same reason.
        if (open == fd) open = -1;
      }
      shut_.erase(fd);
      ::close(fd);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may hold several lines or part of one: "a\nb\nc" records "a" and "b" and keeps "c"
    // for the next read. A "\r" before the line end stays in the line.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
      }
      cv_.notify_all();
      pending.erase(0, nl + 1);
    }
    std::unique_lock lock(mu_);
    // Only the unfinished tail is tested, so a line that arrived complete is recorded and causes
    // no hold.
    if (!hold_.empty() && pending.find(hold_) != std::string::npos) {
      ++holding_;
      cv_.notify_all();
      // The wait releases mu_, so other connections go on. It ends when the hold is cleared, this
      // socket is shut down or the server stops.
      cv_.wait(lock, [&] { return hold_.empty() || shut_.contains(fd) || stopping_; });
      --holding_;
    }
  }
}

// Leaves the descriptor open, since its reader may still be using it. The reader sees the end of
// the stream, clears the slot and closes it.
void FakeLineServer::shut_locked(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  shut_.insert(fd);
  cv_.notify_all();
}

void FakeLineServer::hold_lines_with(std::string part) {
  std::lock_guard lock(mu_);
  // Only an empty part frees connections that are held; replacing one text with another leaves
  // them waiting.
  hold_ = std::move(part);
  cv_.notify_all();
}

bool FakeLineServer::wait_holding(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return holding_ > 0; });
}

std::size_t FakeLineServer::connection_count() const {
  std::lock_guard lock(mu_);
  return fds_.size();
}

bool FakeLineServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fds_.size() >= n; });
}

std::vector<std::string> FakeLineServer::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<std::string> FakeLineServer::wait_for_line_with(std::string_view part, std::size_t from,
                                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from == 0 ? 0 : from - 1; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) {
        found = lines_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeLineServer::send_raw(std::string_view bytes) {
  std::lock_guard lock(mu_);
  for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
    if (*it < 0) continue;
    std::size_t sent = 0;
    // send may take only some of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
    // turns a closed peer into a false result instead of a signal that would end the test process.
    // Holding mu_ throughout keeps the bytes of two callers from mixing.
    while (sent < bytes.size()) {
      const ssize_t w = ::send(*it, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }
  return false;
}

void FakeLineServer::drop() {
  std::lock_guard lock(mu_);
  for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
    if (*it < 0) continue;
    shut_locked(*it);
    return;
  }
}

void FakeLineServer::refuse(bool on) {
  std::unique_lock lock(listen_mu_);
  // A negative listen_fd_ means refusing already, so asking for the current state changes nothing.
  if (on == (listen_fd_ < 0)) return;
  if (on) {
    // Wakes the acceptor; the socket closes once it left accept().
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Closing while the acceptor is still in accept4 could let another socket take the same
    // number, so the close waits for accepting_ to clear.
    listen_cv_.wait(lock, [&] { return !accepting_; });
    ::close(listen_fd_);
    listen_fd_ = -1;
  } else {
    listen_on_port();
  }
  listen_cv_.notify_all();
}

bool answer_websocket_upgrade(FakeLineServer& server, std::size_t nth, std::chrono::milliseconds timeout) {
  constexpr std::string_view kHeader = "sec-websocket-key:";
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string key;
  for (auto until = std::chrono::steady_clock::now() + timeout; key.empty();) {
    // Each pass reads the complete log again, so the count restarts at zero.
    std::size_t seen = 0;
    for (const std::string& line : server.lines()) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // `seen` rises only on lines that start with the header, as the first test skips the others.
      // With `nth` 2 the first key is passed over, and after the match the count is past `nth`, so
      // later keys don't replace it.
      if (!lower.starts_with(kHeader) || ++seen != nth) continue;
      // Lower case serves only to match the header name. The key comes from the line as received,
      // because Base64 is case-sensitive and a changed key would give a wrong digest.
      key = line.substr(kHeader.size());
      while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
      while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
    }
    if (!key.empty()) break;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string joined = key + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &digest_size, EVP_sha1(), nullptr);
  // The 20-byte SHA-1 digest becomes 28 Base64 characters and a terminating zero, which fits and
  // lets the buffer be read as a C string.
  unsigned char accept[64] = {};
  EVP_EncodeBlock(accept, digest, static_cast<int>(digest_size));
  // send_raw writes to the newest connection, so the chosen request must have come in on that one.
  return server.send_raw(fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      reinterpret_cast<const char*>(accept)));
}

std::string websocket_frame(unsigned char first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  // The length takes one, three or nine bytes, high byte first: 5 is written as 5, 300 as 126, 1,
  // 44, and 70000 as 127 and eight bytes ending in 1, 17, 112. The top bit of the first length
  // byte stays clear, which marks the frame as unmasked.
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF);
  }
  return out + std::string(payload);
}

}  // namespace zuvo::testing
