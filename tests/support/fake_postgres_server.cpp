/*
 * Plays the server side of a PostgreSQL login as far as the password, then turns the client away.
 * A background thread accepts one connection at a time and hands it to serve(), which reads
 * length-prefixed messages, appends the password to passwords_ and sends an error. A malformed or
 * silent client just ends its own serve() call; the loop then closes the socket and goes on.
 * passwords_ is shared with the test's threads, so mu_ covers both the append and the copy in
 * passwords().
 */
#include "support/fake_postgres_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace zuvo::testing {

namespace {

// The request codes a client sends before its start-up message to ask for TLS or GSSAPI
// encryption; the server answers "N" to decline either.
constexpr std::uint32_t kSSLRequestCode = 80877103;
constexpr std::uint32_t kGSSRequestCode = 80877104;
constexpr std::uint32_t kCleartextPassword = 3;
constexpr int kReadTimeoutMs = 10'000;
constexpr std::uint32_t kMaxMessageBytes = 1 << 16;

// The timeout applies to each wait for data, not to the whole read, so a client that keeps sending
// slowly is not cut off.
bool read_exact(int fd, char* out, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, kReadTimeoutMs) <= 0) return false;
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string be32(std::uint32_t v) {
  const std::uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

std::optional<std::uint32_t> read_be32(int fd) {
  char b[4];
  if (!read_exact(fd, b, 4)) return std::nullopt;
  std::uint32_t n = 0;
  std::memcpy(&n, b, 4);
  return ntohl(n);
}

// A message body of `length` bytes, the length field's own four included.
std::optional<std::string> read_body(int fd, std::uint32_t length) {
  // Checked before the subtraction below: a length of 3 would wrap round to a huge unsigned size.
  if (length < 4 || length > kMaxMessageBytes) return std::nullopt;
  std::string body(length - 4, '\0');
  if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
  return body;
}

}  // namespace

FakePostgresServer::FakePostgresServer() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested() && listener_.fd() >= 0) {
      pollfd pfd{.fd = listener_.fd(), .events = POLLIN, .revents = 0};
      // An idle loop looks at the stop request every 50 ms; a blocking accept would keep the
      // destructor's join waiting for a client.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  });
}

FakePostgresServer::~FakePostgresServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakePostgresServer::passwords() const {
  std::lock_guard lock(mu_);
  return passwords_;
}

void FakePostgresServer::serve(int fd) {
  // Encryption requests are declined until the start-up message comes.
  std::optional<std::string> startup;
  while (!startup) {
    const auto length = read_be32(fd);
    if (!length) return;
    auto body = read_body(fd, *length);
    if (!body || body->size() < 4) return;
    std::uint32_t code = 0;
    std::memcpy(&code, body->data(), 4);
    code = ntohl(code);
    if (code == kSSLRequestCode || code == kGSSRequestCode) {
      if (!write_all(fd, "N")) return;
      continue;
    }
    // Any other code counts as the start-up message; its version and parameters are not looked at.
    startup = std::move(body);
  }
  // AuthenticationCleartextPassword, then the password message: 'p', length, the password and NUL.
  if (!write_all(fd, "R" + be32(8) + be32(kCleartextPassword))) return;
  char type = 0;
  if (!read_exact(fd, &type, 1) || type != 'p') return;
  const auto length = read_be32(fd);
  if (!length) return;
  auto body = read_body(fd, *length);
  if (!body) return;
  {
    std::lock_guard lock(mu_);
    // c_str() ends the copy at the password's NUL, so the terminator is not recorded.
    passwords_.emplace_back(body->c_str());
  }
  // Each field is a type letter and a NUL-terminated string, and one more NUL ends the list. The
  // NULs are added as characters because a literal would be cut at its first one. The fields take
  // 7 + 7 + 32 + 1 = 47 bytes, so the length sent is 51.
  const std::string fields = std::string("SFATAL") + '\0' + "C28P01" + '\0' + "Mpassword authentication failed" + '\0' + '\0';
  (void)write_all(fd, "E" + be32(static_cast<std::uint32_t>(4 + fields.size())) + fields);
}

}  // namespace zuvo::testing
