/*
 * Provides blocking test clients in three layers: a TCP connection to the loopback address,
 * HTTP/1.1 on top of it, and WebSocket over a connection that HTTP has upgraded. Incoming bytes
 * pass through LoopbackConn::fill() into buf_, and the read methods take lines or exact lengths
 * from there, leaving the rest for the next read. Replies must therefore be read in order and to
 * their end before the next one on the same connection. Errors carry a code, and the difference
 * between a timeout and a closed connection steers several callers.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "support/api_samples.h"

namespace zuvo::testing {

// ---- LoopbackConn ---------------------------------------------------------------------------

LoopbackConn::~LoopbackConn() { close(); }

// The source is left with fd_ = -1 so that its destructor does not close the socket now owned
// here. Bytes received but not yet read move along with it.
LoopbackConn::LoopbackConn(LoopbackConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), timeout_(o.timeout_), deadline_(o.deadline_) {}

LoopbackConn& LoopbackConn::operator=(LoopbackConn&& o) noexcept {
  // Without this check, self-assignment would close the connection's own socket.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    timeout_ = o.timeout_;
    deadline_ = o.deadline_;
  }
  return *this;
}

void LoopbackConn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless; the old number may by then belong to another open file.
  fd_ = -1;
}

Result<LoopbackConn> LoopbackConn::connect(int port, std::chrono::milliseconds timeout) {
  // The socket belongs to `c` as soon as it is opened, so the early error returns below close it
  // through the destructor.
  LoopbackConn c;
  c.timeout_ = timeout;
  c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failf("connect 127.0.0.1:{}: {}", port, std::strerror(errno));
  }
  // Small writes such as single WebSocket frames go out at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

Status LoopbackConn::write_all(std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("send: {}", std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Waits once and receives once, adding whatever came to buf_; callers loop until they have enough.
// Success means at least one new byte.
Status LoopbackConn::fill() {
  std::chrono::milliseconds wait = timeout_;
  if (deadline_) {
    // Rounded up so that a remaining 0.4 ms waits 1 ms instead of 0. With a 5000 ms timeout, 1200
    // ms left gives a wait of 1200 ms, and a deadline already passed gives 0, which still picks up
    // data that is ready.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r == 0) return fail("read: timeout", Errc::kTimeout);
  if (r < 0) return failf("poll: {}", std::strerror(errno));
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n == 0) return fail("read: connection closed", Errc::kClosed);
  // A receive error such as a reset counts as closed too, so read_to_end() and wait_closed() treat
  // it as an orderly end.
  if (n < 0) return fail(fmt::format("read: {}", std::strerror(errno)), Errc::kClosed);
  buf_.append(tmp, static_cast<std::size_t>(n));
  return ok();
}

Result<std::string> LoopbackConn::read_line() {
  for (;;) {
    // The search covers the whole buffer, so a CR and LF that arrive in separate reads are still
    // found. A lone LF does not end a line.
    if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (auto st = fill(); !st) return fail(st.error());
  }
}

Result<std::string> LoopbackConn::read_exact(std::size_t n) {
  while (buf_.size() < n) {
    // On failure the bytes that did arrive stay in buf_.
    if (auto st = fill(); !st) return fail(st.error());
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

Result<std::string> LoopbackConn::read_to_end() {
  for (;;) {
    auto st = fill();
    if (!st) {
      // Here the close is the expected end; other errors, a timeout among them, are passed on and
      // leave the data in buf_.
      if (st.error().is(Errc::kClosed)) break;
      return fail(st.error());
    }
  }
  return std::exchange(buf_, {});
}

// Data that arrives meanwhile is kept in buf_ and starts the wait afresh, so `timeout` limits each
// silence, not the total time. A timeout returns false and leaves the socket open.
bool LoopbackConn::wait_closed(std::chrono::milliseconds timeout) {
  auto saved = timeout_;
  timeout_ = timeout;
  bool closed = false;
  for (;;) {
    auto st = fill();
    if (!st) {
      closed = st.error().is(Errc::kClosed);
      break;
    }
  }
  timeout_ = saved;
  if (closed) close();  // our side too, as a peer that saw the end does
  return closed;
}

// ---- LoopbackHttp ---------------------------------------------------------------------------

Result<LoopbackHttp> LoopbackHttp::connect(int port) {
  auto c = LoopbackConn::connect(port);
  if (!c) return fail(c.error());
  LoopbackHttp h;
  h.conn_ = std::move(*c);
  return h;
}

// Caller headers go out as given, even a Content-Length that does not match the body, so malformed
// requests can be sent on purpose. A length is added only for a non-empty body when the caller has
// not framed it with Content-Length or Transfer-Encoding.
Status LoopbackHttp::send(std::string_view method, std::string_view target, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  // A Host header of the caller replaces the default one.
  bool has_host = false;
  for (const auto& h : headers) has_host = has_host || equal_fold(h.first, "Host");
  if (!has_host) req += "Host: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += fmt::format("{}: {}\r\n", k, v);
    has_length = has_length || equal_fold(k, "Content-Length") || equal_fold(k, "Transfer-Encoding");
  }
  if (!body.empty() && !has_length) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  return conn_.write_all(req);
}

// Reads up to and including the empty line after the headers; the body stays in the connection for
// read_response(), or for the WebSocket after an upgrade.
Result<RawResponse> LoopbackHttp::read_head() {
  RawResponse r;
  auto line = conn_.read_line();
  if (!line) return fail(line.error());
  // "HTTP/1.1 200 OK"
  auto parts = split(*line, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) return failf("bad status line {:?}", *line);
  r.status = std::atoi(parts[1].c_str());
  for (;;) {
    auto h = conn_.read_line();
    if (!h) return fail(h.error());
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) return failf("bad header line {:?}", *h);
    // Split at the first colon only, so "X-A: b:c" gives the value "b:c".
    r.headers.add(trim_space(std::string_view(*h).substr(0, colon)), trim_space(std::string_view(*h).substr(colon + 1)));
  }
  return r;
}

// Returns an empty optional for the final zero-size chunk, after its trailers have been read,
// which leaves the connection at the start of the next response.
Result<std::optional<std::string>> LoopbackHttp::read_chunk() {
  auto size_line = conn_.read_line();
  if (!size_line) return fail(size_line.error());
  std::size_t size = 0;
  std::string_view s = *size_line;
  // Drops chunk extensions: "1a;x=y" is parsed as hex 1a, 26 bytes. Without a semicolon the whole
  // line is kept.
  s = s.substr(0, s.find(';'));
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
  if (ec != std::errc()) return failf("bad chunk size {:?}", *size_line);
  if (size == 0) {
    // Trailers end with an empty line.
    for (;;) {
      auto t = conn_.read_line();
      if (!t) return fail(t.error());
      if (t->empty()) break;
    }
    return std::optional<std::string>();
  }
  // The two extra bytes are the CRLF after the data; they must be consumed here or the next size
  // line would be read as empty.
  auto data = conn_.read_exact(size + 2);
  if (!data) return fail(data.error());
  data->resize(size);
  return std::optional<std::string>(std::move(*data));
}

// Picks how the body ends, in this order: no body at all, chunked, Content-Length, then the close
// of the connection. A chunked or counted body that breaks off still yields a result, with
// `complete` false, so that tests can examine a cut answer.
Result<RawResponse> LoopbackHttp::read_response(bool head_request) {
  auto r = read_head();
  if (!r) return r;
  // A HEAD or 304 answer may announce a Content-Length without sending a body; reading on would
  // wait until the timeout.
  if (head_request || r->status == 204 || r->status == 304 || (r->status >= 100 && r->status < 200)) return r;
  if (equal_fold(r->headers.value("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto chunk = read_chunk();
      if (!chunk) {
        r->complete = false;
        return r;
      }
      if (!chunk->has_value()) break;
      // The append must come before the move on the next line empties the chunk.
      r->body += **chunk;
      r->chunks.push_back(std::move(**chunk));
    }
    return r;
  }
  if (auto len = r->headers.get("Content-Length")) {
    std::size_t n = std::strtoull(len->c_str(), nullptr, 10);
    auto body = conn_.read_exact(n);
    if (!body) {
      // Unlike the chunked case, the partial body is not copied into the result.
      r->complete = false;
      return r;
    }
    r->body = std::move(*body);
    return r;
  }
  auto rest = conn_.read_to_end();
  if (!rest) return fail(rest.error());
  r->body = std::move(*rest);
  return r;
}

Result<RawResponse> LoopbackHttp::request(std::string_view method, std::string_view target, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  // A server may answer (413) and stop reading before the body is sent: try to read the answer.
  auto sent = send(method, target, body, headers);
  auto r = read_response(method == "HEAD");
  // The send error is reported, with its code, only when no answer could be read either; a
  // readable answer hides a failed send.
  if (!r && !sent) return fail(Error(fmt::format("{}; reading the answer: {}", sent.error().text(), r.error().text()),
                                     sent.error().code()));
  return r;
}

Result<RawResponse> http_request(int port, std::string_view method, std::string_view target, std::string_view body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  auto h = LoopbackHttp::connect(port);
  if (!h) return fail(h.error());
  auto r = h->request(method, target, body, headers);
  // An answer with any status is recorded, error statuses included; a failed exchange is not.
  if (r) record_api_sample(method, target, r->status, r->body);
  return r;
}

// ---- LoopbackWebSocket ----------------------------------------------------------------------

int LoopbackWebSocket::Frame::close_code() const {
  // A close frame may have no payload, which gives 0. Otherwise the code is big-endian: 0x03 0xE8
  // is 3 * 256 + 232 = 1000. The unsigned casts keep 0xE8 from being sign-extended.
  if (payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

Result<LoopbackWebSocket> LoopbackWebSocket::connect(int port, std::string_view target,
                                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                                     int* refused_status) {
  auto h = LoopbackHttp::connect(port);
  if (!h) return fail(h.error());
  std::vector<std::pair<std::string, std::string>> all = {
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"},
  };
  // Caller headers are appended, not merged, so one that repeats a name above is sent twice.
  all.insert(all.end(), headers.begin(), headers.end());
  if (auto st = h->send("GET", target, {}, all); !st) return fail(st.error());
  auto head = h->read_head();
  if (!head) return fail(head.error());
  if (head->status != 101) {
    // Set only when an answer with another status came, so the caller should initialise it to tell
    // a refusal from a failed connection.
    if (refused_status != nullptr) *refused_status = head->status;
    return failf("upgrade refused: {}", head->status);
  }
  // The accept value for the sample key of RFC 6455.
  if (head->headers.value("Sec-WebSocket-Accept") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") {
    return fail("upgrade: wrong Sec-WebSocket-Accept");
  }
  LoopbackWebSocket ws;
  // Frames the server sent right behind its 101 answer may already be in the connection's buffer,
  // so the whole connection is taken over, not just the socket.
  ws.conn_ = std::move(h->conn());
  return ws;
}

Status LoopbackWebSocket::send_frame(int opcode, std::string_view payload) {
  std::string f;
  // The high bit marks the frame as final: each call sends one complete message, so text (opcode
  // 1) starts with 0x81.
  f.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask_bit = 0x80;
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // big-endian length. A payload of 300 bytes is sent as 0xFE 0x01 0x2C.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
  }
  // Client frames must be masked, but any mask is valid; a fixed one makes the bytes on the wire
  // repeatable.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return conn_.write_all(f);
}

Status LoopbackWebSocket::send_text(std::string_view text) { return send_frame(1, text); }

Status LoopbackWebSocket::send_close(int code) {
  std::string p;
  p.push_back(static_cast<char>((code >> 8) & 0xff));
  p.push_back(static_cast<char>(code & 0xff));
  return send_frame(8, p);
}

// Joins the fragments of a message until the final one. A control frame (close, ping, pong) is
// returned by itself as soon as it is read.
Result<LoopbackWebSocket::Frame> LoopbackWebSocket::read_frame() {
  Frame out;
  bool first = true;
  for (;;) {
    auto head = conn_.read_exact(2);
    if (!head) return fail(head.error());
    auto b0 = static_cast<unsigned char>((*head)[0]);
    auto b1 = static_cast<unsigned char>((*head)[1]);
    bool fin = (b0 & 0x80) != 0;
    int opcode = b0 & 0x0f;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126 || len == 127) {
      auto ext = conn_.read_exact(len == 126 ? 2 : 8);
      if (!ext) return fail(ext.error());
      len = 0;
      // Big-endian, so 0x01 0x2C becomes 300.
      for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string mask;
    if ((b1 & 0x80) != 0) {
      auto m = conn_.read_exact(4);
      if (!m) return fail(m.error());
      mask = *m;
    }
    auto payload = conn_.read_exact(len);
    if (!payload) return fail(payload.error());
    if (!mask.empty()) {
      for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
    }
    if (opcode >= 8) {  // control frames are never fragmented
      Frame c;
      c.opcode = opcode;
      c.payload = std::move(*payload);
      return c;
    }
    // Continuation frames carry opcode 0, so the message's type is taken from its first frame.
    if (first) out.opcode = opcode;
    first = false;
    out.payload += *payload;
    if (fin) return out;
  }
}

// Loops until a data message comes. Pings are answered with a pong of the same payload, as the
// protocol requires, pongs are skipped, and a close becomes a kClosed error naming its code. The
// opcode of a data message is not checked, so a binary one is returned too.
Result<std::string> LoopbackWebSocket::read_text() {
  for (;;) {
    auto f = read_frame();
    if (!f) return fail(f.error());
    if (f->opcode == 9) {
      if (auto st = send_frame(10, f->payload); !st) return fail(st.error());
      continue;
    }
    if (f->opcode == 10) continue;
    if (f->opcode == 8) return fail(fmt::format("websocket closed: {}", f->close_code()), Errc::kClosed);
    return std::move(f->payload);
  }
}

}  // namespace zuvo::testing
