// The Beast/Asio side of WebSocketClient. Like http_server.cpp this translation unit is kept out of
// the unity build: Beast takes long to compile and never appears in a header.
#include "net/websocket_client.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "net/http_client.h"
#include "net/secret_hosts.h"

namespace zuvo::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// `host` has no IPv6 brackets, `port` is text that may not be a number, and `target` starts with
// "/" and includes the query.
struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("only ws:// and wss:// addresses are supported", Errc::kInvalidArgument);
  }
  // A WebSocket address has no fragment: a "#" would end the host for some readers and not for
  // others, so it is refused (one that belongs in the path or query is written %23).
  if (rest.find('#') != std::string_view::npos) {
    return fail("a WebSocket address has no fragment: write a \"#\" in it as %23", Errc::kInvalidArgument);
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.starts_with("?")) out.target.insert(0, "/");
  // User information before the "@" is dropped and is not part of the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad IPv6 address", Errc::kInvalidArgument);
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) out.port = std::string(authority.substr(1));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return fail("no host in address", Errc::kInvalidArgument);
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return out;
}

std::string redact_ws_url(std::string_view url) {
  // redact_url knows http(s) only: borrow it with the scheme swapped.
  if (url.starts_with("wss://")) return "wss://" + redact_url(fmt::format("https://{}", url.substr(6))).substr(8);
  if (url.starts_with("ws://")) return "ws://" + redact_url(fmt::format("http://{}", url.substr(5))).substr(7);
  return redact_url(url);
}

}  // namespace

Result<UrlTarget> websocket_url_target(std::string_view url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return fail(parsed.error());
  // The order matters: with digits only and at most five of them, std::stoi cannot throw. "99999"
  // gets that far and is refused by the range test.
  if (parsed->port.empty() || !std::ranges::all_of(parsed->port, [](char c) { return c >= '0' && c <= '9'; }) ||
      parsed->port.size() > 5 || std::stoi(parsed->port) > 65535) {
    return failf(Errc::kInvalidArgument, "{}: bad port", redact_ws_url(url));
  }
  return UrlTarget{to_lower(parsed->host), std::stoi(parsed->port)};
}

// State shared between the caller's threads and the I/O thread.
struct WebSocketShared {
  // Guards all the data fields below. The I/O thread fills them and callers' threads read them.
  std::mutex mu;
  // The _any variant is needed for the wait in read() that a stop token can interrupt.
  std::condition_variable_any cv;
  std::deque<WebSocketFrame> inbox;
  // Set once and not cleared; close_code and end_text are settled along with it.
  bool ended = false;
  bool closing = false;
  int close_code = 0;
  std::string end_text;
  // Payload bytes accepted by Impl::queue() whose write has not completed; the write handler takes
  // them off again.
  std::size_t queued = 0;
};

// The I/O operations of one connection over a plain or a TLS stream.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // `done` receives nullopt on success, or the failed step and its message.
  virtual void start_dial(const WsUrl& url, const WebSocketDialOptions& options,
                          std::function<void(std::optional<std::string>)> done) = 0;
  virtual void send(std::string data, bool binary) = 0;  // on the I/O thread
  virtual void close(int code, std::string reason) = 0;  // on the I/O thread
  virtual void abort() = 0;                              // on the I/O thread
};

namespace {

// Runs entirely on the I/O thread, so its own members need no lock; only `shared_` does. Handlers
// capture a bare `this`, which holds because Impl::stop() joins that thread before the session is
// destroyed.
template <class Stream>
class Session final : public WebSocketSession {
 public:
  Session(asio::io_context& ioc, WebSocketShared& shared, Stream stream, std::chrono::milliseconds write_timeout)
      : ioc_(ioc), shared_(shared), resolver_(ioc), ws_(std::move(stream)), timer_(ioc), write_timeout_(write_timeout) {}

  void start_dial(const WsUrl& url, const WebSocketDialOptions& options,
                  std::function<void(std::optional<std::string>)> done) override {
    url_ = url;
    options_ = options;
    done_ = std::move(done);
    // This deadline on the TCP layer covers the connect and the TLS handshake; upgrade_step()
    // lifts it.
    beast::get_lowest_layer(ws_).expires_after(options.handshake_timeout);
    resolver_.async_resolve(url.host, url.port, [this](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return finish_dial("resolve", ec);
      beast::get_lowest_layer(ws_).async_connect(results, [this](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return finish_dial("connect", ec2);
        // Frames are small and each should leave at once, not wait for the previous one's ACK.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        tls_step();
      });
    });
  }

  void send(std::string data, bool binary) override {
    queue_.emplace_back(std::move(data), binary);
    // Beast allows one write at a time. When one is running, its completion handler calls
    // write_next() and picks this frame up.
    if (!writing_) write_next();
  }

  void close(int code, std::string reason) override {
    // Kept apart from the queue: write_next() gets to it only once the queue is empty, so frames
    // accepted earlier leave first.
    close_ = std::make_pair(code, std::move(reason));
    if (!writing_) write_next();
  }

  // Closing the socket makes pending operations complete with an error, which is how a running
  // dial gets its answer.
  void abort() override {
    resolver_.cancel();
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void tls_step() {
    // The plain stream has no TLS layer, so this branch would not compile for it without `if
    // constexpr`.
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      auto& tls = ws_.next_layer();
      // Names the host in the handshake (SNI), so that a server with several sites can choose the
      // right certificate.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
        return finish_dial("tls", beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      // Verifying the chain alone would accept a valid certificate issued for any other host.
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return finish_dial("tls handshake", ec);
        upgrade_step();
      });
    } else {
      upgrade_step();
    }
  }

  void upgrade_step() {
    // The WebSocket layer has its own timeouts from here on. Left in place, the dial deadline
    // would cut an established connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshake_timeout;
    // Without an idle limit a peer that breaks the protocol and then stays silent would hold the
    // read for ever (the library waits for the peer to close after its own close frame).
    timeouts.idle_timeout = options_.idle_timeout.count() > 0 ? options_.idle_timeout : WebSocketDialOptions{}.idle_timeout;
    // Pings go out while the connection is quiet, so a peer that is silent but alive is not taken
    // for a dead one.
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(options_.max_message_size);
    ws_.auto_fragment(false);
    Headers extra = options_.headers;
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "zuvolant");
      // Runs after the default above, so a User-Agent among the caller's headers replaces it.
      for (const auto& [name, value] : extra.entries()) req.set(name, value);
    }));
    // The Host header leaves out the scheme's own port: wss on 443 sends "h", on 8443 "h:8443".
    const bool default_port = url_.port == (url_.tls ? "443" : "80");
    const std::string host = default_port ? url_.host : url_.host + ":" + url_.port;
    ws_.async_handshake(host, url_.target, [this](beast::error_code ec) {
      if (ec) return finish_dial("upgrade", ec);
      // Answers dial() before the first read; frames that arrive before the caller's first read()
      // wait in the inbox.
      finish_dial("", {});
      read_next();
    });
  }

  // Moves the callback out so that it runs at most once: it fulfils a promise, and a second
  // set_value would throw.
  void finish_dial(std::string_view step, beast::error_code ec) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    if (ec) {
      done(fmt::format("{}: {}", step, ec.message()));
    } else {
      done(std::nullopt);
    }
  }

  // Keeps one read pending until the connection ends. Beast answers pings and handles close frames
  // only inside a read, so this loop is needed even when the caller never calls read().
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return on_end(ec);
      WebSocketFrame frame{beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
      // async_read appends to the buffer; without this the next message would begin with this one.
      buffer_.consume(buffer_.size());
      {
        std::lock_guard lock(shared_.mu);
        shared_.inbox.push_back(std::move(frame));
      }
      shared_.cv.notify_all();
      read_next();
    });
  }

  // Reached from a failed read and from a failed write. Frames already in the inbox stay readable.
  void on_end(beast::error_code ec) {
    timer_.cancel();
    {
      std::lock_guard lock(shared_.mu);
      // The first cause is kept: closing the socket below makes the other pending operation fail
      // too, and its message would hide the real one.
      if (!shared_.ended) {
        shared_.ended = true;
        if (ec == websocket::error::closed) {
          shared_.close_code = static_cast<int>(ws_.reason().code);
          shared_.end_text = fmt::format("closed {}", shared_.close_code);
          if (!ws_.reason().reason.empty()) shared_.end_text += fmt::format(": {}", ws_.reason().reason.c_str());
        } else if (ec == websocket::error::message_too_big) {
          shared_.end_text = "connection lost: message too big";
        } else {
          shared_.end_text = fmt::format("connection lost: {}", ec.message());
        }
      }
    }
    shared_.cv.notify_all();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void write_next() {
    if (queue_.empty()) {
      // close_sent_ keeps the close frame to one, although write_next() may come here again.
      if (close_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        arm_timer();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_->first), close_->second),
                        [this](beast::error_code) {
                          writing_ = false;
                          timer_.cancel();
                        });
      }
      return;
    }
    writing_ = true;
    // The text or binary mode belongs to the stream, so it is set anew before each write.
    ws_.binary(queue_.front().second);
    arm_timer();
    // The buffer only points into the front element, which must stay put until the handler runs.
    // Adding to the back of a deque does not move it.
    ws_.async_write(asio::buffer(queue_.front().first), [this](beast::error_code ec, std::size_t) {
      timer_.cancel();
      writing_ = false;
      {
        std::lock_guard lock(shared_.mu);
        // Has to precede pop_front(), as the size is read from the front element. It runs for
        // failed writes too, and the minimum keeps the unsigned count from wrapping.
        shared_.queued -= std::min(shared_.queued, queue_.front().first.size());
      }
      queue_.pop_front();
      if (ec) return on_end(ec);
      write_next();
    });
  }

  // Limits each write, and the closing handshake, to write_timeout_. When it runs out the socket
  // is closed, and the pending operations fail in turn.
  void arm_timer() {
    timer_.expires_after(write_timeout_);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;  // cancelled: the write finished
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  asio::io_context& ioc_;
  WebSocketShared& shared_;
  tcp::resolver resolver_;
  Stream ws_;
  asio::steady_timer timer_;
  std::chrono::milliseconds write_timeout_;
  WsUrl url_;
  WebSocketDialOptions options_;
  std::function<void(std::optional<std::string>)> done_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  std::optional<std::pair<int, std::string>> close_;
  bool close_sent_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct WebSocketClient::Impl {
  // The hint 1 says that a single thread runs this context. `ioc` and `shared` come before
  // `session`, which refers to both, because members are destroyed in reverse order.
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  WebSocketShared shared;
  std::unique_ptr<WebSocketSession> session;  // destroyed before ioc
  std::thread thread;
  std::once_flag stopped;

  ~Impl() { stop(); }

  // Ends the connection without a close frame. call_once makes concurrent callers wait for the
  // first one to finish. It must not run on the I/O thread, which would then join itself.
  void stop() {
    std::call_once(stopped, [this] {
      // No thread was started when dial() gave up before that point.
      if (!thread.joinable()) return;
      asio::post(ioc, [this] {
        session->abort();
        ioc.stop();
      });
      thread.join();
      {
        std::lock_guard lock(shared.mu);
        // Once the context is stopped, cancelled handlers may never run, so on_end() cannot be
        // relied on. Without this a thread blocked in read() would go on waiting.
        if (!shared.ended) {
          shared.ended = true;
          shared.end_text = "connection closed";
        }
      }
      shared.cv.notify_all();
    });
  }

  // What the program composes for the peer: a known secret goes only to a place it is bound to.
  Status may_send(std::string_view data) const {
    static const Headers kNoHeaders;
    return process_secret_hosts().check(host, port, {}, kNoHeaders, data);
  }

  Status queue(std::string data, bool binary, std::size_t max_queued) {
    if (auto st = may_send(data); !st) return wrap("websocket send", st.error());
    {
      std::lock_guard lock(shared.mu);
      if (shared.ended || shared.closing) return fail("websocket closed", Errc::kClosed);
      // A frame that exactly fills the limit passes: with a limit of 100 and 80 queued, 20 bytes
      // are taken and 21 refused.
      if (shared.queued + data.size() > max_queued) return fail("websocket send queue full", Errc::kClosed);
      // Counted here under the lock, not on the I/O thread, so that several senders together
      // cannot exceed the limit.
      shared.queued += data.size();
    }
    asio::post(ioc, [this, d = std::move(data), binary]() mutable { session->send(std::move(d), binary); });
    return ok();
  }

  std::size_t max_queued = 0;
  std::string host;  // where dial() connected, as the secrets' places name it
  int port = 0;
};

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Frames still queued are dropped; close() first gives them time to leave.
WebSocketClient::~WebSocketClient() { impl_->stop(); }

// Checks the address, the context and the secrets before any network activity, then starts the I/O
// thread and blocks until the session reports the outcome.
Result<std::unique_ptr<WebSocketClient>> WebSocketClient::dial(const Context& ctx, std::string_view url,
                                                               WebSocketDialOptions options) {
  const std::string shown = fmt::format("dial {}", redact_ws_url(url));
  auto parsed = parse_ws_url(url);
  if (!parsed) return wrap(shown, parsed.error());
  if (auto st = ctx.check(); !st) return fail(st.error());
  // A known secret in the address or the handshake's headers leaves only for a place it is bound to;
  // so does one in a frame, checked against the same place.
  auto target = websocket_url_target(url);
  if (!target) return failf(Errc::kInvalidArgument, "{}: bad port", shown);
  if (auto st = process_secret_hosts().check(target->host, target->port, url, options.headers, {}); !st) {
    return wrap(shown, st.error());
  }

  auto impl = std::make_shared<Impl>();
  impl->max_queued = options.max_queued_bytes;
  impl->host = target->host;
  impl->port = target->port;
  if (parsed->tls) {
    beast::error_code ec;
    impl->tls.set_default_verify_paths(ec);
    // Adds to the default trust anchors and does not replace them.
    if (!options.ca_file.empty()) impl->tls.load_verify_file(options.ca_file, ec);
    if (ec) return failf(Errc::kIo, "{}: tls trust anchors: {}", shown, ec.message());
    impl->tls.set_verify_mode(ssl::verify_peer);
    impl->session = std::make_unique<Session<TlsStream>>(
        impl->ioc, impl->shared, TlsStream(impl->ioc, impl->tls), options.write_timeout);
  } else {
    impl->session = std::make_unique<Session<PlainStream>>(impl->ioc, impl->shared, PlainStream(impl->ioc),
                                                           options.write_timeout);
  }

  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto result = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = result->get_future();
  // Posted before the thread starts, so it runs first, ahead of any abort posted by the cancel
  // callback below.
  asio::post(impl->ioc, [impl = impl.get(), url = *parsed, options, result] {
    impl->session->start_dial(url, options, [result](std::optional<std::string> err) { result->set_value(std::move(err)); });
  });
  impl->thread = std::thread([impl = impl.get()] {
    // Without the guard run() would return as soon as nothing is pending, and work posted later
    // would never execute.
    auto guard = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });

  std::optional<std::string> dial_error;
  {
    // Its destructor waits for a callback already running, so `raw` is not used after this block.
    // From then on the context no longer affects the connection.
    std::stop_callback on_cancel(ctx.stop_token(), [raw = impl.get()] {
      asio::post(raw->ioc, [raw] { raw->session->abort(); });
    });
    dial_error = future.get();
  }
  if (dial_error) {
    impl->stop();
    // A cancelled dial fails with some socket error; the context's own error is reported in its
    // place.
    if (auto st = ctx.check(); !st) return fail(st.error());
    return failf(Errc::kIo, "{}: {}", shown, *dial_error);
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Result<WebSocketFrame> WebSocketClient::read(const Context& ctx) {
  std::unique_lock lock(impl_->shared.mu);
  auto& s = impl_->shared;
  s.cv.wait(lock, ctx.stop_token(), [&] { return !s.inbox.empty() || s.ended; });
  // Tested before `ended`, so frames that arrived before the connection ended are still delivered,
  // in order.
  if (!s.inbox.empty()) {
    WebSocketFrame frame = std::move(s.inbox.front());
    s.inbox.pop_front();
    return frame;
  }
  // Every later read gives the same error again, as the end state is not reset.
  if (s.ended) return fail(s.end_text, Errc::kClosed);
  lock.unlock();
  if (auto st = ctx.check(); !st) return fail(st.error());
  return fail("read interrupted", Errc::kCanceled);
}

Status WebSocketClient::send_text(std::string text) { return impl_->queue(std::move(text), false, impl_->max_queued); }

Status WebSocketClient::send_binary(std::string data) { return impl_->queue(std::move(data), true, impl_->max_queued); }

// Sends the close frame after the queued ones, waits at most `bound` for the connection to end,
// then stops the I/O thread either way.
void WebSocketClient::close(int code, std::string_view reason, std::chrono::milliseconds bound) {
  auto& s = impl_->shared;
  // The connection still closes when its reason would carry a secret elsewhere, without it.
  if (!impl_->may_send(reason)) reason = {};
  {
    std::unique_lock lock(s.mu);
    // A repeated call sends no second close frame but still waits and stops.
    if (!s.closing && !s.ended) {
      s.closing = true;
      asio::post(impl_->ioc, [impl = impl_.get(), code, r = std::string(reason)]() mutable {
        impl->session->close(code, std::move(r));
      });
    }
    s.cv.wait_for(lock, bound, [&] { return s.ended; });
  }
  impl_->stop();
}

// False as soon as close() has begun, even while earlier frames are still going out.
bool WebSocketClient::is_open() const {
  std::lock_guard lock(impl_->shared.mu);
  return !impl_->shared.ended && !impl_->shared.closing;
}

// Stays 0 while the connection is up and when it was lost without a close frame.
int WebSocketClient::close_code() const {
  std::lock_guard lock(impl_->shared.mu);
  return impl_->shared.close_code;
}

}  // namespace zuvo::net
