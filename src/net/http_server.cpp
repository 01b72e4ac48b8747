// The Beast/Asio side of HttpServer. This is the only translation unit of the server that includes
// Beast: every connection is a coroutine on its own strand; handlers run on the WorkerPool and hand
// their result back to the strand.
#include "net/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "base/crash_guard.h"
#include "base/text.h"
#include "net/route_table.h"
#include "net/worker_pool.h"

namespace zuvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using TcpStream = beast::basic_stream<tcp, Strand>;
using WsStream = bws::stream<TcpStream>;
using HttpParser = bhttp::request_parser<bhttp::string_body>;

namespace {

constexpr auto kHttpAwait = asio::use_awaitable_t<Strand>();
// How much of an incoming WebSocket message one read takes at most.
constexpr std::size_t kWebSocketReadPiece = 64u << 10;

// Something the server can end at stop: a connection, plain or upgraded.
class HttpLiveConn {
 public:
  virtual ~HttpLiveConn() = default;
  // Polite end: idle HTTP connections close, WebSockets get a 1001 close frame.
  virtual void on_stop() = 0;
  // Closes the socket now.
  virtual void force_close() = 0;
};

std::string http_endpoint_text(const tcp::endpoint& ep) {
  beast::error_code ec;
  std::string addr = ep.address().to_string(ec);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", addr, ep.port());
  return fmt::format("{}:{}", addr, ep.port());
}

std::string http_error_text(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

bool http_status_has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A line break in a value would end the header line and start one of the sender's choosing.
std::string http_header_value(std::string_view v) {
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// False for a request head whose framing two readers could take differently (a proxy in front
// and this server): more than one Host, or a Transfer-Encoding other than one plain "chunked"
// (also beside a Content-Length). Such a request is refused, never guessed at.
template <typename Fields>
bool http_framing_sound(const Fields& head) {
  if (head.count(bhttp::field::host) > 1) return false;
  const auto te = head.count(bhttp::field::transfer_encoding);
  if (te == 0) return true;
  if (te > 1 || head.count(bhttp::field::content_length) > 0) return false;
  std::string value(head[bhttp::field::transfer_encoding]);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  return beast::iequals(value, "chunked");
}

}  // namespace

// ---- connections ------------------------------------------------------------------------------

struct HttpConn final : HttpLiveConn, std::enable_shared_from_this<HttpConn> {
  explicit HttpConn(TcpStream::socket_type socket) : stream(std::move(socket)) {}

  void on_stop() override {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (self->idle && !self->upgraded) self->close_socket();
    });
  }
  void force_close() override {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (!self->upgraded) self->close_socket();
    });
  }
  void close_socket() {
    beast::error_code ec;
    stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
    stream.socket().close(ec);
  }

  TcpStream stream;
  std::string remote;
  bool idle = true;       // waiting for a request header; strand only
  bool upgraded = false;  // the stream moved into a WebSocket; strand only
};

struct WsRoute {
  WebSocketAcceptor acceptor;
  WebSocketOptions options;
};

struct RouteEntry {
  Handler handler;
  std::shared_ptr<WsRoute> ws;
  std::size_t body_limit = 0;
  std::function<std::optional<Response>(const Request&)> admit;
  std::size_t max_bodies = 0;
  std::shared_ptr<std::atomic<std::size_t>> bodies;  // requests of the route holding a body
  std::string spool_folder;
};

// Holds one of a route's body slots for as long as it lives.
class HttpBodySlot {
 public:
  HttpBodySlot() = default;
  explicit HttpBodySlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  HttpBodySlot(const HttpBodySlot&) = delete;
  HttpBodySlot& operator=(HttpBodySlot&& other) noexcept {
    std::swap(count_, other.count_);
    return *this;
  }
  ~HttpBodySlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Removes a spooled body file when the request is done with it.
struct HttpSpoolFile {
  std::string path;
  HttpSpoolFile() = default;
  HttpSpoolFile(const HttpSpoolFile&) = delete;
  HttpSpoolFile& operator=(const HttpSpoolFile&) = delete;
  ~HttpSpoolFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// One request's head as the handlers see it, with the raw target parts the path checks need.
struct RequestHead {
  Request req;
  std::string raw_path;   // the target's path before percent-decoding
  std::string raw_query;  // without the "?"
  bool keep_alive = false;
};

// The route a request goes to and the body limit it sets.
struct RouteChoice {
  RouteTable::Match match;
  RouteEntry entry;
  std::size_t body_limit = 0;
};

// What the connection loop does after a step of one request.
enum class HttpNext {
  kGoOn,         // the step passed: on to the next step of this request
  kNextRequest,  // this request was answered: read the next one
  kClose,        // the connection ends
  kHandedOver,   // the connection became a WebSocket, which owns it now
};

struct WsConn;

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(HttpServerOptions o, Logger& l)
      : opts(std::move(o)), log(l), workers({opts.max_workers, std::chrono::milliseconds(30000)}, l) {}
  ~Impl();

  HttpServerOptions opts;
  Logger& log;
  asio::io_context ioc;  // declared before every I/O object so that it is destroyed after them
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The accept loop and the acceptor's close at stop run on this strand, never at the same time.
  Strand accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  std::vector<std::thread> io_threads;
  WorkerPool workers;
  Context root = Context::background().with_cancel();  // cancelled at stop

  mutable std::shared_mutex routes_mu;  // guards table and entries
  RouteTable table;
  std::vector<RouteEntry> entries;

  std::mutex conns_mu;  // guards conns, conn_addresses and per_address
  std::condition_variable conns_cv;
  std::unordered_map<std::uint64_t, std::shared_ptr<HttpLiveConn>> conns;
  std::unordered_map<std::uint64_t, std::string> conn_addresses;  // client address of each connection
  std::unordered_map<std::string, std::size_t> per_address;       // open connections per client address
  std::uint64_t next_conn_id = 0;
  // Every WebSocket whose handle may still be held by handlers; their streams are released before
  // the I/O context is destroyed.
  std::mutex websockets_mu;
  std::vector<std::weak_ptr<WsConn>> websockets;  // guarded by websockets_mu

  // Bytes waiting in every WebSocket's send queue.
  std::shared_ptr<std::atomic<std::size_t>> ws_queued_total = std::make_shared<std::atomic<std::size_t>>(0);

  std::atomic<std::int64_t> last_busy_warning{std::numeric_limits<std::int64_t>::min() / 2};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> io_dead{false};  // the I/O threads are gone: nothing posted will run
  std::atomic<int> bound_port{0};
  std::atomic<std::uint64_t> next_spool{0};  // names spooled body files
  std::mutex stop_mu;
  bool stopped = false;  // guarded by stop_mu

  // Runs `fn` on a worker and resumes the calling coroutine with its result on its strand.
  // Arguments are lvalues owned by the caller's frame: g++ 12 mishandles temporaries with
  // destructors inside co_await expressions.
  template <typename T>
  asio::awaitable<T, Strand> on_worker(std::function<T()>& fn, T& if_refused);

  asio::awaitable<void, Strand> accept_loop();
  asio::awaitable<void, Strand> serve_http(std::shared_ptr<HttpConn> c, std::uint64_t id);
  // The steps of one request on a connection, in order (serve_http runs them).
  asio::awaitable<bool, Strand> read_head(HttpConn& c, beast::flat_buffer& buf, HttpParser& parser, bool first_request);
  asio::awaitable<HttpNext, Strand> check_head(HttpConn& c, RequestHead& head, HttpParser& parser);
  RouteChoice choose_route(Request& req);
  asio::awaitable<bool, Strand> admit_body(HttpConn& c, Request& req, RouteChoice& route, HttpParser& parser,
                                           HttpBodySlot& body_slot);
  asio::awaitable<bool, Strand> read_body(HttpConn& c, beast::flat_buffer& buf, HttpParser& parser, Request& req,
                                          const RouteChoice& route, HttpSpoolFile& spool);
  asio::awaitable<HttpNext, Strand> upgrade_websocket(std::shared_ptr<HttpConn>& c, std::uint64_t id,
                                                      HttpParser& parser, RequestHead& head, const RouteChoice& route);
  asio::awaitable<Response, Strand> answer(const std::shared_ptr<HttpConn>& c, Request& req, const RouteChoice& route);
  asio::awaitable<bool, Strand> write_response(HttpConn& c, const Request& req, Response& res, bool keep_alive);
  asio::awaitable<void, Strand> serve_websocket(std::shared_ptr<HttpConn> c, std::uint64_t id,
                                               bhttp::request<bhttp::string_body>& upgrade, Request& req,
                                               WebSocketCallbacks& callbacks, const WebSocketOptions& options);
  asio::awaitable<void, Strand> write_simple(HttpConn& c, int status, std::string_view message);
  asio::awaitable<void, Strand> linger_close(HttpConn& c);
  // Answers a connection over the cap with 503 and closes it.
  asio::awaitable<void, Strand> refuse_busy(std::shared_ptr<HttpConn> c);
  std::size_t conn_count() {
    std::lock_guard lock(conns_mu);
    return conns.size();
  }

  std::uint64_t add_conn(std::shared_ptr<HttpLiveConn> conn, std::string address = {}) {
    std::lock_guard lock(conns_mu);
    std::uint64_t id = ++next_conn_id;
    conns.emplace(id, std::move(conn));
    if (!address.empty()) {
      ++per_address[address];
      conn_addresses.emplace(id, std::move(address));
    }
    return id;
  }
  // True when another connection from `address` would pass the per-address cap.
  bool address_full(const std::string& address) {
    if (opts.max_connections_per_address == 0) return false;
    std::lock_guard lock(conns_mu);
    auto it = per_address.find(address);
    return it != per_address.end() && it->second >= opts.max_connections_per_address;
  }
  void replace_conn(std::uint64_t id, std::shared_ptr<HttpLiveConn> conn) {
    std::lock_guard lock(conns_mu);
    conns[id] = std::move(conn);
  }
  void remove_conn(std::uint64_t id) {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
    if (auto a = conn_addresses.find(id); a != conn_addresses.end()) {
      if (auto n = per_address.find(a->second); n != per_address.end() && --n->second == 0) per_address.erase(n);
      conn_addresses.erase(a);
    }
    conns_cv.notify_all();
  }
  std::vector<std::shared_ptr<HttpLiveConn>> snapshot_conns() {
    std::lock_guard lock(conns_mu);
    std::vector<std::shared_ptr<HttpLiveConn>> out;
    for (auto& [id, c] : conns) out.push_back(c);
    return out;
  }

  Response run_handler(const Handler& h, Request& req);
  // Cuts off the WebSocket with the most bytes queued. REQUIRES: no WebSocket's lock held.
  void shed_largest_websocket();
};

template <typename T>
asio::awaitable<T, Strand> HttpServer::Impl::on_worker(std::function<T()>& fn, T& if_refused) {
  Strand exec = co_await asio::this_coro::executor;
  auto initiate = [this, exec, &fn, &if_refused](auto handler) mutable {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto fallback = std::make_shared<T>(std::move(if_refused));
    bool posted = workers.post([self = shared_from_this(), exec, h, fallback, fn = std::move(fn)]() mutable {
      std::optional<T> result;
      run_guarded(self->opts.name + " handler", [&] { result = fn(); }, self->log);
      asio::post(exec, [h, r = result ? std::move(*result) : std::move(*fallback)]() mutable { (*h)(std::move(r)); });
    });
    if (!posted) asio::post(exec, [h, fallback]() mutable { (*h)(std::move(*fallback)); });
  };
  co_return co_await asio::async_initiate<decltype(kHttpAwait), void(T)>(initiate, kHttpAwait);
}

Response HttpServer::Impl::run_handler(const Handler& h, Request& req) {
  std::optional<Response> res;
  bool ok = run_guarded(fmt::format("{} {} {}", opts.name, req.method, req.path), [&] { res = h(req); }, log);
  if (!ok || !res) return Response::error(500, "Internal Server Error");
  return std::move(*res);
}

// ---- accepting --------------------------------------------------------------------------------

asio::awaitable<void, Strand> HttpServer::Impl::accept_loop() {
  for (;;) {
    beast::error_code ec;
    TcpStream::socket_type socket = co_await acceptor.async_accept(asio::make_strand(ioc), asio::redirect_error(kHttpAwait, ec));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      log.warn("http accept failed", {{"server", opts.name}, {"error", http_error_text(ec)}});
      // Out of descriptors or similar: pause instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(kHttpAwait, ec));
      continue;
    }
    if (stopping) {
      socket.close(ec);
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<HttpConn>(std::move(socket));
    const tcp::endpoint peer = conn->stream.socket().remote_endpoint(ec);
    conn->remote = http_endpoint_text(peer);
    std::string address = ec ? std::string() : peer.address().to_string();
    if ((opts.max_connections > 0 && conn_count() >= opts.max_connections) || address_full(address)) {
      asio::co_spawn(conn->stream.get_executor(), refuse_busy(conn), asio::detached);
      continue;
    }
    std::uint64_t id = add_conn(conn, std::move(address));
    asio::co_spawn(conn->stream.get_executor(), serve_http(conn, id), asio::detached);
  }
}

// ---- HTTP -------------------------------------------------------------------------------------

asio::awaitable<void, Strand> HttpServer::Impl::write_simple(HttpConn& c, int status, std::string_view message) {
  Request none;
  Response res = Response::error(status, message);
  co_await write_response(c, none, res, false);
}

asio::awaitable<void, Strand> HttpServer::Impl::refuse_busy(std::shared_ptr<HttpConn> c) {
  // A flood of connections must not flood the log as well: one warning per ten seconds.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_busy_warning.load();
  if (now - last >= std::chrono::nanoseconds(std::chrono::seconds(10)).count() &&
      last_busy_warning.compare_exchange_strong(last, now)) {
    log.warn("http connection refused: too many connections", {{"server", opts.name}, {"remote", c->remote}});
  }
  co_await write_simple(*c, 503, "503 Service Unavailable");
  c->close_socket();
}

// After an answer sent before the request body was read (413): stop sending, then read and drop
// what the client still sends for a short while, so that it sees the answer instead of a reset.
asio::awaitable<void, Strand> HttpServer::Impl::linger_close(HttpConn& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  c.stream.expires_after(std::chrono::seconds(1));
  std::vector<char> scratch(64u << 10);
  std::size_t total = 0;
  while (!ec && total < (16u << 20)) {
    std::size_t n = co_await c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(kHttpAwait, ec));
    total += n;
  }
  c.stream.expires_never();
}

// Writes `res`; false when the connection must end (write failure, cut stream, not keep-alive).
asio::awaitable<bool, Strand> HttpServer::Impl::write_response(HttpConn& c, const Request& req, Response& res,
                                                               bool keep_alive) {
  beast::error_code ec;
  const bool head = req.method == "HEAD";
  keep_alive = keep_alive && !res.close && !stopping;
  if (http_status_has_no_body(res.status)) {
    res.body.clear();
    res.producer = nullptr;
    res.content_length.reset();
  }

  bhttp::response<bhttp::empty_body> hdr{static_cast<bhttp::status>(res.status), 11};
  for (const auto& [k, v] : res.headers.entries()) {
    if (!is_http_token(k)) continue;  // dropped, as there is no way to report it to the handler
    hdr.insert(k, http_header_value(v));
  }
  if (!res.headers.has("Date")) hdr.set(bhttp::field::date, format_http_date(std::chrono::system_clock::now()));
  hdr.keep_alive(keep_alive);

  if (!res.producer) {
    if (!http_status_has_no_body(res.status)) hdr.content_length(res.body.size());
    bhttp::response_serializer<bhttp::empty_body> sr{hdr};
    c.stream.expires_after(opts.write_timeout);
    co_await bhttp::async_write_header(c.stream, sr, asio::redirect_error(kHttpAwait, ec));
    if (!ec && !head && !res.body.empty()) {
      co_await asio::async_write(c.stream, asio::buffer(res.body), asio::redirect_error(kHttpAwait, ec));
    }
    c.stream.expires_never();
    co_return !ec && keep_alive;
  }

  // Streamed: the header now, then the producer's pieces as they come.
  const bool chunked = !res.content_length.has_value();
  if (chunked) {
    hdr.chunked(true);
  } else {
    hdr.content_length(*res.content_length);
  }
  bhttp::response_serializer<bhttp::empty_body> sr{hdr};
  c.stream.expires_after(opts.write_timeout);
  co_await bhttp::async_write_header(c.stream, sr, asio::redirect_error(kHttpAwait, ec));
  c.stream.expires_never();
  if (ec) co_return false;
  if (head) co_return keep_alive;

  struct Writer final : ResponseWriter {
    Writer(std::shared_ptr<Impl> s, HttpConn& conn, bool ch, std::uint64_t len, Context cx)
        : self(std::move(s)), c(conn), chunked(ch), length(len), ctx(std::move(cx)) {}
    Status write(std::string_view data) override {
      if (failed) return fail("write: connection closed", Errc::kClosed);
      if (data.empty()) return ok();
      if (!chunked && written + data.size() > length) {
        // Extra bytes would be read as the start of the next answer; the connection ends instead.
        failed = true;
        return fail("write: wrote more than the declared Content-Length", Errc::kInvalidArgument);
      }
      auto buf = std::make_shared<std::string>(data);
      auto done = std::make_shared<std::promise<beast::error_code>>();
      auto fut = done->get_future();
      asio::post(c.stream.get_executor(), [this, buf, done] {
        c.stream.expires_after(self->opts.write_timeout);
        auto on_done = [buf, done](beast::error_code ec, std::size_t) { done->set_value(ec); };
        if (chunked) {
          asio::async_write(c.stream, bhttp::make_chunk(asio::buffer(*buf)), on_done);
        } else {
          asio::async_write(c.stream, asio::buffer(*buf), on_done);
        }
      });
      while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (self->io_dead) {
          failed = true;
          return fail("write: server stopped", Errc::kClosed);
        }
      }
      if (beast::error_code ec = fut.get(); ec) {
        failed = true;
        ctx.cancel();
        return fail(fmt::format("write: {}", http_error_text(ec)), Errc::kClosed);
      }
      written += data.size();
      return ok();
    }
    void abort() override {
      aborted = true;
      failed = true;
      ctx.cancel();
    }
    const Context& context() const override { return ctx; }

    std::shared_ptr<Impl> self;
    HttpConn& c;
    bool chunked;
    std::uint64_t length;  // the announced body length when not chunked
    Context ctx;
    std::atomic<bool> failed{false};
    std::atomic<bool> aborted{false};
    std::uint64_t written = 0;
  };
  auto writer = std::make_shared<Writer>(shared_from_this(), c, chunked, res.content_length.value_or(0), req.ctx);
  Response::Producer producer = std::move(res.producer);
  std::function<bool()> job = [this, writer, producer] {
    run_guarded(opts.name + " stream", [&] { producer(*writer); }, log);
    return true;
  };
  bool refused = false;
  co_await on_worker<bool>(job, refused);
  c.stream.expires_never();
  if (writer->failed || writer->aborted) co_return false;
  if (!chunked && writer->written != *res.content_length) co_return false;  // short body: cut
  if (chunked) {
    c.stream.expires_after(opts.write_timeout);
    auto last = bhttp::make_chunk_last();
    co_await asio::async_write(c.stream, last, asio::redirect_error(kHttpAwait, ec));
    c.stream.expires_never();
  }
  co_return !ec && keep_alive;
}

// 1. The head. A kept-alive connection may wait the idle time-out for the first byte of its next
// request; once a request has begun (and on a new connection) the whole head must arrive within
// the head time-out, so a client trickling bytes cannot hold the connection. False: the
// connection ends (a head too large or malformed was answered).
asio::awaitable<bool, Strand> HttpServer::Impl::read_head(HttpConn& c, beast::flat_buffer& buf, HttpParser& parser,
                                                          bool first_request) {
  beast::error_code ec;
  c.idle = true;
  if (!first_request && buf.size() == 0) {
    c.stream.expires_after(opts.idle_timeout);
    const std::size_t n = co_await c.stream.async_read_some(buf.prepare(4096), asio::redirect_error(kHttpAwait, ec));
    if (ec) {
      c.idle = false;
      co_return false;
    }
    buf.commit(n);
  }
  c.stream.expires_after(opts.head_timeout);
  co_await bhttp::async_read_header(c.stream, buf, parser, asio::redirect_error(kHttpAwait, ec));
  c.idle = false;
  if (ec == bhttp::error::header_limit) {
    co_await write_simple(c, 431, "431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec) {
    if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
        ec != beast::error::timeout && ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
      co_await write_simple(c, 400, "400 Bad Request");
    }
    co_return false;
  }
  co_return true;
}

namespace {

RequestHead request_head(const HttpParser::value_type& hreq, const std::string& remote) {
  RequestHead head;
  Request& req = head.req;
  req.method = std::string(hreq.method_string());
  req.target = std::string(hreq.target());
  auto [raw_path, raw_query] = split_target(req.target);
  head.raw_path = std::string(raw_path);
  head.raw_query = std::string(raw_query);
  req.path = percent_decode_path(raw_path);
  req.query = head.raw_query;
  req.remote_address = remote;
  for (const auto& f : hreq) req.headers.add(f.name_string(), f.value());
  head.keep_alive = hreq.keep_alive();
  return head;
}

}  // namespace

// 2. A sound head: a path from the root and unambiguous framing. Unclean paths ("/a/../b", "//x")
// are redirected to their clean form, as browsers expect.
asio::awaitable<HttpNext, Strand> HttpServer::Impl::check_head(HttpConn& c, RequestHead& head, HttpParser& parser) {
  Request& req = head.req;
  if (!req.path.starts_with('/') || !http_framing_sound(parser.get())) {
    co_await write_simple(c, 400, "400 Bad Request");
    co_return HttpNext::kClose;
  }
  if (std::string cleaned = clean_path(req.path); cleaned != req.path) {
    std::string raw_clean = clean_path(head.raw_path);
    if (raw_clean == head.raw_path) {
      co_await write_simple(c, 400, "400 Bad Request");
      co_return HttpNext::kClose;
    }
    Response res = Response::redirect(301, head.raw_query.empty() ? raw_clean : raw_clean + "?" + head.raw_query);
    const bool keep_alive = head.keep_alive && parser.is_done();
    if (!co_await write_response(c, req, res, keep_alive)) co_return HttpNext::kClose;
    co_return HttpNext::kNextRequest;
  }
  co_return HttpNext::kGoOn;
}

// 3. The route decides the body limit and whether this is a WebSocket.
RouteChoice HttpServer::Impl::choose_route(Request& req) {
  RouteChoice route;
  {
    std::shared_lock lock(routes_mu);
    route.match = table.find(req.method, req.path);
    if (route.match.kind == RouteTable::Match::Kind::kFound) route.entry = entries[route.match.id];
  }
  req.route_rest = route.match.rest;
  route.body_limit = route.entry.body_limit > 0 ? route.entry.body_limit : opts.body_limit;
  return route;
}

// Whether the body may come: its announced length, the route's own checks of the head, then its
// cap on bodies held at once, all before any of the body is read. False: refused and answered.
asio::awaitable<bool, Strand> HttpServer::Impl::admit_body(HttpConn& c, Request& req, RouteChoice& route,
                                                           HttpParser& parser, HttpBodySlot& body_slot) {
  parser.body_limit(route.body_limit);
  if (auto len = parser.content_length(); len && *len > route.body_limit) {
    Response res = Response::error(413, "413 Request Entity Too Large");
    co_await write_response(c, req, res, false);
    co_await linger_close(c);
    co_return false;
  }
  RouteEntry& entry = route.entry;
  if (route.match.kind == RouteTable::Match::Kind::kFound && entry.admit) {
    if (std::optional<Response> refusal = entry.admit(req)) {
      co_await write_response(c, req, *refusal, false);
      co_await linger_close(c);
      co_return false;
    }
  }
  if (entry.bodies && !parser.is_done()) {
    if (entry.bodies->fetch_add(1) >= entry.max_bodies) {
      entry.bodies->fetch_sub(1);
      Response res = Response::error(503, "503 Service Unavailable: too many uploads at once");
      res.headers.set("Retry-After", "5");
      co_await write_response(c, req, res, false);
      co_await linger_close(c);
      co_return false;
    }
    body_slot = HttpBodySlot(entry.bodies);
  }
  co_return true;
}

// 4. The body, into `req` (or a spooled file for a route that spools). False: the connection ends.
asio::awaitable<bool, Strand> HttpServer::Impl::read_body(HttpConn& c, beast::flat_buffer& buf, HttpParser& parser,
                                                          Request& req, const RouteChoice& route, HttpSpoolFile& spool) {
  beast::error_code ec;
  const RouteEntry& entry = route.entry;
  if (!parser.is_done()) {
    if (bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.stream.expires_after(opts.write_timeout);
      co_await asio::async_write(c.stream, asio::buffer(kContinue), asio::redirect_error(kHttpAwait, ec));
      if (ec) co_return false;
    }
    c.stream.expires_after(opts.read_timeout);
    if (!entry.spool_folder.empty() && !entry.ws) {
      // Written to disk as it arrives; the head stays readable through `req`.
      bhttp::request_parser<bhttp::file_body> to_file{std::move(parser)};
      to_file.body_limit(route.body_limit);
      spool.path = fmt::format("{}/body-{}-{}", entry.spool_folder, ::getpid(), next_spool.fetch_add(1));
      to_file.get().body().open(spool.path.c_str(), beast::file_mode::write_new, ec);
      if (ec) {
        log.warn("http body spool failed", {{"server", opts.name}, {"error", http_error_text(ec)}});
        spool.path.clear();
        co_await write_simple(c, 500, "500 Internal Server Error");
        co_return false;
      }
      co_await bhttp::async_read(c.stream, buf, to_file, asio::redirect_error(kHttpAwait, ec));
      to_file.get().body().close();
      req.body_file = spool.path;
    } else {
      co_await bhttp::async_read(c.stream, buf, parser, asio::redirect_error(kHttpAwait, ec));
    }
    if (ec == bhttp::error::body_limit) {
      Response res = Response::error(413, "413 Request Entity Too Large");
      co_await write_response(c, req, res, false);
      co_await linger_close(c);
      co_return false;
    }
    // A body the parser refuses (a malformed chunk size or trailer) gets a status line, not
    // a silent close; a body that merely stopped arriving does not.
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await write_simple(c, 400, "400 Bad Request");
      co_return false;
    }
    if (ec) co_return false;
  }
  c.stream.expires_never();
  if (req.body_file.empty()) req.body = std::move(parser.get().body());
  co_return true;
}

// 5. A WebSocket route: the acceptor's decision on a worker, then the WebSocket, which takes the
// connection over.
asio::awaitable<HttpNext, Strand> HttpServer::Impl::upgrade_websocket(std::shared_ptr<HttpConn>& c, std::uint64_t id,
                                                                      HttpParser& parser, RequestHead& head,
                                                                      const RouteChoice& route) {
  Request& req = head.req;
  if (!bws::is_upgrade(parser.get())) {
    Response res = Response::error(400, "Bad Request");
    if (!co_await write_response(*c, req, res, head.keep_alive)) co_return HttpNext::kClose;
    co_return HttpNext::kNextRequest;
  }
  req.ctx = root.with_cancel();
  auto ws_route = route.entry.ws;
  using Decision = std::variant<WebSocketCallbacks, Response>;
  std::function<Decision()> decide = [ws_route, &req]() -> Decision { return ws_route->acceptor(req); };
  Decision unavailable(Response::error(503, "Service Unavailable"));
  Decision decision = co_await on_worker<Decision>(decide, unavailable);
  if (auto* refusal = std::get_if<Response>(&decision)) {
    req.ctx.cancel();
    co_await write_response(*c, req, *refusal, false);
    co_return HttpNext::kClose;
  }
  bhttp::request<bhttp::string_body> upgrade = parser.release();
  co_await serve_websocket(c, id, upgrade, req, std::get<WebSocketCallbacks>(decision), ws_route->options);
  co_return HttpNext::kHandedOver;  // serve_websocket removed the connection
}

// 6. The answer: the handler's, on a worker (meanwhile a read-readiness wait notices a client that
// goes away), or the table's 404 or 405.
asio::awaitable<Response, Strand> HttpServer::Impl::answer(const std::shared_ptr<HttpConn>& c, Request& req,
                                                           const RouteChoice& route) {
  req.ctx = root.with_cancel();
  const RouteTable::Match& m = route.match;
  if (m.kind == RouteTable::Match::Kind::kNotFound) {
    Response res = Response::error(404, "404 page not found");
    co_return res;
  }
  if (m.kind == RouteTable::Match::Kind::kMethodNotAllowed) {
    Response res = Response::error(405, "Method Not Allowed");
    if (!m.allow.empty()) res.headers.set("Allow", m.allow);
    co_return res;
  }
  Context watch_ctx = req.ctx;
  c->stream.socket().async_wait(asio::socket_base::wait_read, [c, watch_ctx](beast::error_code wec) {
    if (wec) return;
    char b;
    ssize_t n = ::recv(c->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) watch_ctx.cancel();
  });
  Handler handler = route.entry.handler;
  std::function<Response()> job = [this, handler, &req] { return run_handler(handler, req); };
  Response unavailable = Response::error(503, "Service Unavailable");
  Response res = co_await on_worker<Response>(job, unavailable);
  co_return res;
}

asio::awaitable<void, Strand> HttpServer::Impl::serve_http(std::shared_ptr<HttpConn> c, std::uint64_t id) {
  beast::flat_buffer buf;
  bool first_request = true;
  for (;;) {
    if (stopping) break;
    HttpParser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    // The route decides the limit once the header is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    if (!co_await read_head(*c, buf, parser, first_request)) break;
    first_request = false;
    RequestHead head = request_head(parser.get(), c->remote);
    Request& req = head.req;
    const HttpNext checked = co_await check_head(*c, head, parser);
    if (checked == HttpNext::kClose) break;
    if (checked == HttpNext::kNextRequest) continue;

    RouteChoice route = choose_route(req);
    HttpBodySlot body_slot;
    if (!co_await admit_body(*c, req, route, parser, body_slot)) break;
    HttpSpoolFile spool;
    if (!co_await read_body(*c, buf, parser, req, route, spool)) break;

    if (route.entry.ws) {
      const HttpNext next = co_await upgrade_websocket(c, id, parser, head, route);
      if (next == HttpNext::kHandedOver) co_return;
      if (next == HttpNext::kClose) break;
      continue;
    }
    Response res = co_await answer(c, req, route);
    const bool again = co_await write_response(*c, req, res, head.keep_alive);
    req.ctx.cancel();
    if (!again) break;
  }
  if (!c->upgraded) c->close_socket();
  remove_conn(id);
}

// ---- WebSocket --------------------------------------------------------------------------------

namespace {

struct WsFrame {
  bool close = false;
  int code = 0;
  std::string text;
  bool binary = false;
};

// The memory of a connection's frame writes. A WebSocket writes one frame at a time, so the
// operation of every write takes this one block instead of the heap: a broadcast starts a write on
// every page at once, and heap blocks taken and given back by the thousand made the allocator
// return pages to the system after each broadcast and fault them in again on the next. A request
// that does not fit, or comes while the block is taken, goes to the heap.
class FrameWriteMemory {
 public:
  static constexpr std::size_t kBlockSize = 2048;

  void* allocate(std::size_t size) {
    if (size <= kBlockSize && !taken_.exchange(true, std::memory_order_acquire)) return block_;
    return ::operator new(size);
  }
  void deallocate(void* p) noexcept {
    if (p == static_cast<void*>(block_)) {
      taken_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char block_[kBlockSize];
  std::atomic<bool> taken_{false};
};

template <typename T>
struct FrameWriteAllocator {
  using value_type = T;
  FrameWriteMemory* memory;

  explicit FrameWriteAllocator(FrameWriteMemory* m) noexcept : memory(m) {}
  template <typename U>
  FrameWriteAllocator(const FrameWriteAllocator<U>& other) noexcept : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
  template <typename U>
  bool operator==(const FrameWriteAllocator<U>& other) const noexcept {
    return memory == other.memory;
  }
  template <typename U>
  bool operator!=(const FrameWriteAllocator<U>& other) const noexcept {
    return memory != other.memory;
  }
};

// A completion handler whose operations take their memory from a connection's FrameWriteMemory.
// The handler holds the connection, and Asio gives an operation's memory back before the handler
// it moved out goes, so the block outlives every use.
template <typename Handler>
struct WithFrameWriteMemory {
  using allocator_type = FrameWriteAllocator<char>;
  FrameWriteMemory* memory;
  Handler handler;

  allocator_type get_allocator() const noexcept { return allocator_type(memory); }
  template <typename... Args>
  void operator()(Args&&... args) {
    handler(std::forward<Args>(args)...);
  }
};

}  // namespace

struct WsConn final : WebSocket, HttpLiveConn, std::enable_shared_from_this<WsConn> {
  WsConn(TcpStream&& s, Request r, WebSocketOptions o) : ws(std::in_place, std::move(s)), req(std::move(r)), options(o) {}

  Status send(std::string text) override { return queue_frame(std::move(text), false); }
  Status send_binary(std::string data) override { return queue_frame(std::move(data), true); }

  Status queue_frame(std::string text, bool binary) {
    // When all queues together are full, the connection with the most bytes waiting (the one whose
    // peer reads least) is cut off to make room, once; it may be this one.
    for (int attempt = 0;; ++attempt) {
      {
        std::lock_guard lock(mu);
        if (closing) return fail("websocket: connection closed", Errc::kClosed);
        const std::size_t n = text.size();
        if (queued + n > options.max_queued_bytes) {
          drop_locked();
          return fail("websocket: send queue full", Errc::kClosed);
        }
        // Reserve first, so that concurrent senders on other connections cannot overshoot together.
        const bool total_full = total_cap > 0 && total->fetch_add(n) + n > total_cap;
        if (total_cap == 0) total->fetch_add(n);
        if (!total_full) {
          queued += n;
          frames.push_back(WsFrame{false, 0, std::move(text), binary});
          kick_locked();
          return ok();
        }
        total->fetch_sub(n);
        if (attempt > 0) {
          drop_locked();
          return fail("websocket: send queue full", Errc::kClosed);
        }
      }
      // Outside our own lock: shedding locks the other connections one at a time.
      auto srv = server.lock();
      if (!srv) continue;
      srv->shed_largest_websocket();
    }
  }
  // Cuts the connection off (see drop_locked).
  void drop() {
    std::lock_guard lock(mu);
    if (!dead) drop_locked();
  }
  void close(int code, std::string reason) override {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
    frames.push_back(WsFrame{true, code, std::move(reason)});
    kick_locked();
  }
  bool is_open() const override {
    std::lock_guard lock(mu);
    return !closing;
  }
  const Request& request() const override { return req; }
  std::size_t queued_bytes() const override {
    std::lock_guard lock(mu);
    return queued;
  }

  void on_stop() override { close(1001, "server stopping"); }
  void force_close() override {
    asio::post(ws->get_executor(), [self = shared_from_this()] { self->close_socket(); });
  }
  // Strand only.
  void close_socket() {
    if (!ws) return;
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(*ws).socket().close(ec);
  }
  // Cuts the connection off: nothing more is queued or written, the socket closes (which ends the
  // read loop and so calls on_close). REQUIRES: mu held.
  void drop_locked() {
    dead = true;
    closing = true;
    clear_queue_locked();
    if (ws) asio::post(ws->get_executor(), [self = shared_from_this()] { self->close_socket(); });
  }
  // REQUIRES: mu held.
  void clear_queue_locked() {
    frames.clear();
    total->fetch_sub(queued);
    queued = 0;
  }

  // REQUIRES: mu held.
  void kick_locked() {
    if (writing || !accepted) return;
    writing = true;
    asio::post(ws->get_executor(), [self = shared_from_this()] { self->write_next(); });
  }
  // Starts writing after the handshake (frames sent from on_open wait until then).
  void mark_accepted() {
    std::lock_guard lock(mu);
    accepted = true;
    if (!frames.empty()) kick_locked();
  }
  // Runs on the strand: writes the next queued frame, one at a time.
  void write_next() {
    {
      std::lock_guard lock(mu);
      if (frames.empty() || dead) {
        writing = false;
        return;
      }
      current = std::move(frames.front());
      frames.pop_front();
      if (!current.close) {
        queued -= current.text.size();
        total->fetch_sub(current.text.size());
      }
    }
    auto self = shared_from_this();
    if (current.close) {
      ws->async_close(bws::close_reason(static_cast<bws::close_code>(current.code), current.text),
                     [self](beast::error_code) {
                       {
                         std::lock_guard lock(self->mu);
                         self->writing = false;
                         self->clear_queue_locked();
                       }
                       // The closing handshake is over (or failed): end a read that still waits.
                       beast::error_code ignore;
                       beast::get_lowest_layer(*self->ws).socket().close(ignore);
                     });
      return;
    }
    ws->text(!current.binary);
    write_started = std::chrono::steady_clock::now();
    write_pending = true;
    if (write_timeout.count() > 0 && !timer_armed) arm_write_timer(write_started + write_timeout);
    auto written = [self](beast::error_code ec, std::size_t) {
      self->write_pending = false;
      // The written frame is not kept (a history frame is large, and the connection may live on).
      self->current = WsFrame{};
      if (ec) {
        std::lock_guard lock(self->mu);
        self->dead = true;
        self->closing = true;
        self->writing = false;
        self->clear_queue_locked();
        return;
      }
      self->write_next();
    };
    ws->async_write(asio::buffer(current.text),
                    WithFrameWriteMemory<decltype(written)>{&write_memory, std::move(written)});
  }
  // One timer per connection, armed while frames are being written, rather than one per frame
  // (a broadcast writes a frame to every page): when it fires it ends a write that has taken
  // longer than the time-out, or waits for the current write's own deadline. Strand only.
  void arm_write_timer(std::chrono::steady_clock::time_point due) {
    if (!write_timer) write_timer.emplace(ws->get_executor());
    timer_armed = true;
    write_timer->expires_at(due);
    write_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      self->timer_armed = false;
      if (ec || !self->write_pending || !self->ws) return;  // idle: the next write arms it again
      const auto deadline = self->write_started + self->write_timeout;
      if (std::chrono::steady_clock::now() >= deadline) {
        self->close_socket();  // the peer stopped reading
      } else {
        self->arm_write_timer(deadline);
      }
    });
  }
  // The read loop ended: nothing more goes out. Strand only (it also stops the write timer, whose
  // wait would keep the connection alive until the time-out).
  void mark_dead() {
    {
      std::lock_guard lock(mu);
      dead = true;
      closing = true;
      clear_queue_locked();
    }
    if (write_timer) write_timer->cancel();
  }
  // The server's I/O context is about to go: the stream belongs to it and must go first, even
  // while handlers still hold this connection. Calls on the handle keep answering kClosed.
  void release_stream() {
    std::lock_guard lock(mu);
    dead = true;
    closing = true;
    clear_queue_locked();
    write_timer.reset();
    ws.reset();
  }

  // Reset only by release_stream(), under mu, once no I/O thread runs; send() and close() never
  // touch it after `closing`.
  std::optional<WsStream> ws;
  Request req;
  WebSocketOptions options;
  // Bytes queued on every WebSocket of the server, and their cap (0: none); shared with the server.
  std::shared_ptr<std::atomic<std::size_t>> total = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t total_cap = 0;
  std::weak_ptr<HttpServer::Impl> server;  // for shedding when all queues are full
  std::chrono::milliseconds write_timeout{0};  // 0: frame writes are not timed
  // Strand only: the write timer, whether it waits, when the current frame's write started and
  // whether it is still on its way.
  std::optional<asio::steady_timer> write_timer;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point write_started{};
  bool write_pending = false;
  mutable std::mutex mu;          // guards the fields below
  std::deque<WsFrame> frames;
  std::size_t queued = 0;
  bool writing = false;   // a write_next chain is running
  bool accepted = false;  // the handshake is done
  bool closing = false;   // close() called or the connection failed: no more sends
  bool dead = false;      // the connection is gone
  WsFrame current;        // the frame being written; strand only
  FrameWriteMemory write_memory;
};

asio::awaitable<void, Strand> HttpServer::Impl::serve_websocket(std::shared_ptr<HttpConn> c, std::uint64_t id,
                                                                bhttp::request<bhttp::string_body>& upgrade,
                                                                Request& req, WebSocketCallbacks& callbacks,
                                                                const WebSocketOptions& options) {
  c->stream.expires_never();
  c->upgraded = true;
  auto conn = std::make_shared<WsConn>(std::move(c->stream), std::move(req), options);
  conn->total = ws_queued_total;
  conn->total_cap = opts.max_queued_bytes_total;
  conn->server = weak_from_this();
  conn->write_timeout = options.write_timeout.count() > 0 ? options.write_timeout : opts.write_timeout;
  {
    std::lock_guard lock(websockets_mu);
    std::erase_if(websockets, [](const std::weak_ptr<WsConn>& w) { return w.expired(); });
    websockets.push_back(conn);
  }
  replace_conn(id, conn);
  WebSocketPtr handle = conn;

  bws::stream_base::timeout to{};
  to.handshake_timeout = opts.read_timeout;
  to.idle_timeout = options.idle_timeout;
  to.keep_alive_pings = true;
  conn->ws->set_option(to);
  // Messages over the limit that the handler wants to hear of are read through (up to the skip
  // limit) without being kept; the rest end the connection.
  const bool skip_big = callbacks.on_too_big && options.max_message_size != 0;
  conn->ws->read_message_max(skip_big ? std::max(options.max_message_size, options.max_skipped_size)
                                      : options.max_message_size);

  beast::error_code ec;
  co_await conn->ws->async_accept(upgrade, asio::redirect_error(kHttpAwait, ec));
  if (ec) {
    log.warn("websocket handshake failed", {{"server", opts.name}, {"error", http_error_text(ec)}});
    conn->mark_dead();
    conn->req.ctx.cancel();
    remove_conn(id);
    co_return;
  }
  if (stopping) conn->close(1001, "server stopping");

  if (callbacks.on_open) {
    std::function<bool()> job = [&callbacks, handle] {
      callbacks.on_open(handle);
      return true;
    };
    bool refused = false;
    co_await on_worker<bool>(job, refused);
  }
  conn->mark_accepted();

  WebSocketClose why;
  for (;;) {
    beast::flat_buffer msg;
    std::size_t size = 0;
    do {
      size += co_await conn->ws->async_read_some(msg, kWebSocketReadPiece, asio::redirect_error(kHttpAwait, ec));
      if (skip_big && size > options.max_message_size) msg.clear();
    } while (!ec && !conn->ws->is_message_done());
    if (ec) {
      // A close frame from the peer (also the answer to our own close) gives the code.
      if (const auto& r = conn->ws->reason(); r.code != bws::close_code::none) {
        why.code = r.code;
        why.reason = std::string(r.reason.data(), r.reason.size());
      } else {
        why.error = http_error_text(ec);
      }
      break;
    }
    if (skip_big && size > options.max_message_size) {
      std::function<bool()> job = [&callbacks, handle, size] {
        callbacks.on_too_big(handle, size);
        return true;
      };
      bool refused = false;
      co_await on_worker<bool>(job, refused);
    } else if (callbacks.on_message) {
      std::string text = beast::buffers_to_string(msg.data());
      std::function<bool()> job = [&callbacks, handle, t = std::move(text)]() mutable {
        callbacks.on_message(handle, std::move(t));
        return true;
      };
      bool refused = false;
      co_await on_worker<bool>(job, refused);
    }
  }
  conn->mark_dead();
  conn->req.ctx.cancel();
  {
    beast::error_code ignore;
    beast::get_lowest_layer(*conn->ws).socket().shutdown(asio::socket_base::shutdown_both, ignore);
    beast::get_lowest_layer(*conn->ws).socket().close(ignore);
  }
  if (callbacks.on_close) {
    std::function<bool()> job = [&callbacks, handle, &why] {
      callbacks.on_close(handle, why);
      return true;
    };
    bool refused = false;
    co_await on_worker<bool>(job, refused);
  }
  remove_conn(id);
}

void HttpServer::Impl::shed_largest_websocket() {
  std::shared_ptr<WsConn> largest;
  std::size_t most = 0;
  {
    std::lock_guard lock(websockets_mu);
    for (auto& w : websockets) {
      auto conn = w.lock();
      if (!conn) continue;
      if (std::size_t q = conn->queued_bytes(); q > most) {
        most = q;
        largest = std::move(conn);
      }
    }
  }
  if (largest) {
    log.warn("websocket dropped: send queues full", {{"server", opts.name}, {"queued", std::to_string(most)}});
    largest->drop();
  }
}

// Runs once the server was stopped (or never started) and no worker job holds it: no I/O thread
// runs, so the streams can be released here, before the members (the I/O context last) go.
HttpServer::Impl::~Impl() {
  std::vector<std::weak_ptr<WsConn>> all;
  {
    std::lock_guard lock(websockets_mu);
    all.swap(websockets);
  }
  for (auto& w : all) {
    if (auto conn = w.lock()) conn->release_stream();
  }
}

// ---- HttpServer ------------------------------------------------------------------------------

HttpServer::HttpServer(HttpServerOptions options, Logger& log)
    : impl_(std::make_shared<Impl>(std::move(options), log)) {}

HttpServer::~HttpServer() { (void)stop(); }

void HttpServer::route(std::string pattern, Handler handler, RouteOptions options) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->table.add(std::move(pattern), std::move(options.methods));
  RouteEntry entry;
  entry.handler = std::move(handler);
  entry.body_limit = options.body_limit;
  entry.admit = std::move(options.admit);
  entry.max_bodies = options.max_bodies;
  if (entry.max_bodies > 0) entry.bodies = std::make_shared<std::atomic<std::size_t>>(0);
  entry.spool_folder = std::move(options.spool_folder);
  impl_->entries.push_back(std::move(entry));
}

void HttpServer::route(std::string pattern, std::vector<std::string> methods, Handler handler) {
  RouteOptions o;
  o.methods = std::move(methods);
  route(std::move(pattern), std::move(handler), std::move(o));
}

void HttpServer::websocket(std::string path, WebSocketAcceptor acceptor, WebSocketOptions options) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->table.add(std::move(path), {"GET"});
  RouteEntry entry;
  entry.ws = std::make_shared<WsRoute>(WsRoute{std::move(acceptor), options});
  impl_->entries.push_back(std::move(entry));
}

Status HttpServer::start() {
  Impl& im = *impl_;
  std::lock_guard stop_lock(im.stop_mu);
  if (im.started.exchange(true)) return fail("http server: already started", Errc::kInvalidArgument);
  // Once stopped, no destructor would stop it again.
  if (im.stopped) return fail("http server: already stopped", Errc::kClosed);
  const std::string where = fmt::format("{}:{}", im.opts.host, im.opts.port);
  // A port is 16 bits: a larger number must not wrap silently to another port.
  if (im.opts.port < 0 || im.opts.port > 65535) return failf(Errc::kInvalidArgument, "listen {}: port outside 0-65535", where);
  beast::error_code ec;
  asio::ip::address addr = asio::ip::make_address(im.opts.host == "localhost" ? "127.0.0.1" : im.opts.host, ec);
  if (ec) return failf(Errc::kInvalidArgument, "listen {}: invalid host address", where);
  tcp::endpoint ep(addr, static_cast<std::uint16_t>(im.opts.port));
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignore;
    im.acceptor.close(ignore);
    im.stopped = true;
    return failf(Errc::kIo, "listen {}: {}", where, http_error_text(ec));
  }
  im.bound_port = im.acceptor.local_endpoint(ec).port();
  im.work.emplace(im.ioc.get_executor());
  asio::co_spawn(im.accept_strand, im.accept_loop(), asio::detached);
  int n = std::max(1, im.opts.io_threads);
  for (int i = 0; i < n; ++i) {
    im.io_threads.emplace_back([&im] {
      for (;;) {
        try {
          im.ioc.run();
          return;
        } catch (const std::exception& e) {
          im.log.error("http io thread error", {{"server", im.opts.name}, {"error", e.what()}});
        }
      }
    });
  }
  return ok();
}

int HttpServer::port() const { return impl_->bound_port; }

std::string HttpServer::address() const { return fmt::format("{}:{}", impl_->opts.host, impl_->bound_port.load()); }

Status HttpServer::stop(std::chrono::nanoseconds timeout) {
  Impl& im = *impl_;
  std::lock_guard stop_lock(im.stop_mu);
  if (im.stopped || !im.started) {
    im.stopped = true;
    return ok();
  }
  im.stopped = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // 1. No new connections; running requests learn through their context.
  im.stopping = true;
  {
    // Shared: the wait below is bounded and the closing job may run after it gave up.
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    asio::post(im.accept_strand, [&im, closed] {
      beast::error_code ec;
      im.acceptor.close(ec);
      closed->set_value();
    });
    fut.wait_for(std::chrono::seconds(1));
  }
  im.root.cancel();

  // 2. Idle connections close now, WebSockets get a close frame; busy ones finish their answer.
  for (auto& c : im.snapshot_conns()) c->on_stop();
  bool clean;
  {
    std::unique_lock lock(im.conns_mu);
    clean = im.conns_cv.wait_until(lock, deadline, [&] { return im.conns.empty(); });
  }

  // 3. What is left is closed hard; give the coroutines a moment to see it.
  if (!clean) {
    for (auto& c : im.snapshot_conns()) c->force_close();
    std::unique_lock lock(im.conns_mu);
    im.conns_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return im.conns.empty(); });
  }
  auto left = deadline - std::chrono::steady_clock::now();
  bool workers_done = im.workers.shutdown(std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10)));

  // 4. The I/O threads.
  im.work.reset();
  im.ioc.stop();
  for (auto& t : im.io_threads) {
    if (t.joinable()) t.join();
  }
  im.io_threads.clear();
  im.io_dead = true;

  if (!clean || !workers_done) {
    im.log.warn("http server stopped with handlers still running", {{"server", im.opts.name}});
    return fail(fmt::format("stop {}: handlers still running after {}", im.opts.name,
                            format_duration(std::chrono::duration_cast<Duration>(timeout))),
                Errc::kTimeout);
  }
  return ok();
}

}  // namespace zuvo::net
