// HttpClient: outgoing HTTP/HTTPS requests over libcurl, with time limits, cancellation through a
// Context, a streamed-body callback and redirect handling that never leaks credentials.
//
// Only http and https URLs are fetched. Redirects are followed by the client itself (up to
// `max_redirects`): never to another scheme except an upgrade from http to https, and the
// credential headers (Authorization, x-api-key, Cookie) are dropped when the host changes.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads them.
// Error texts name the method and the URL without its query or user part, never a header.
// Thread-safe: one HttpClient serves many threads at once; each request runs on the calling thread
// with a transfer handle of its own (idle handles are pooled and keep their connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http_message.h"

namespace zuvo::net {

struct HttpResponse;

// Receives body chunks as they arrive. `head` is the response so far (status, headers, URL; its
// body stays empty). Returning false ends the transfer cleanly: the request then succeeds with
// HttpResponse::stopped set, the callback sees no further chunk, and the rest of the answer is
// read and dropped for a few milliseconds so that an answer ending then keeps its connection.
using BodyCallback = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

// One redirect about to be followed: the chain's first URL, the URL it now leads to, and how many
// requests of the chain have been made so far (the first one included).
struct RedirectHop {
  std::string_view first_url;
  std::string_view next_url;
  int requests_made = 0;
};
// Asked before every redirect is followed; an error refuses it and ends the request with
// "<METHOD> <url>: <error text>".
using RedirectCheck = std::function<Status(const RedirectHop& hop)>;

// The far end of the connection a request is about to be sent on (new or reused): its IP address
// as text ("127.0.0.1", "::1") and its port. Through a proxy this is the proxy.
struct PeerAddress {
  std::string_view ip;
  int port = 0;
};
// Asked before every request of a chain is sent, redirects included, once its connection stands;
// an error ends the request with "<METHOD> <url>: <error text>" before any byte of it is sent.
using PeerCheck = std::function<Status(const PeerAddress& peer)>;

struct HttpOptions {
  // The whole exchange, redirects and body included; 0 = no limit (the Context may still end it).
  Duration timeout{0};
  // Establishing the connection (TCP and TLS); 0 = libcurl's default (300 s).
  Duration connect_timeout{std::chrono::seconds(30)};
  // Longest stretch without any byte sent or received; 0 = no limit.
  Duration idle_timeout{0};
  // Redirects followed; 0 returns the 3xx response itself.
  int max_redirects = 10;
  // Extra rules for redirect targets (scheme and credential rules apply regardless).
  RedirectCheck redirect_check{};
  // Rules for the addresses connected to, whatever the URL's spelling or a name's DNS answer.
  PeerCheck peer_check{};
  // Body bytes kept (or handed to the callback); the rest ends the transfer, which still succeeds
  // with body_truncated set. 0 = no cap.
  std::size_t max_body = 0;
  // PEM trust anchors for https used instead of the system's; "" = the system's.
  std::string ca_file{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Set to stream the body to the caller instead of collecting it in HttpResponse::body.
  BodyCallback on_body{};
  // Called once when the final response's head (status and headers) has arrived, before any body
  // byte: lets a caller tell "no answer" from "an answer that broke off".
  std::function<void(const HttpResponse& head)> on_head{};
  // Sent at most once, for a request that must not be carried out twice (a chat message). libcurl
  // sends a request again on a new connection when a reused one closes before any answer byte; such
  // a request instead ends with Errc::kOutcomeUnknown (the peer may have carried it out).
  bool at_most_once = false;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The body was cut at HttpOptions::max_body.
  bool body_truncated = false;
  // The body callback asked to stop.
  bool stopped = false;
  // The URL that gave this response (after redirects).
  std::string effective_url;
  Duration elapsed{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions defaults = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs `req`. Any status (404 and 500 included) is a response; errors are transport
  // failures: "POST http://host/path: connect: connection refused", "...: timeout after 30s"
  // (Errc::kTimeout), "...: context canceled" (the Context's code), "...: unexpected EOF" for a body
  // cut short. An exception thrown by the body callback ends the transfer and propagates.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) const;
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req, const HttpOptions& options) const;

  const HttpOptions& defaults() const { return defaults_; }

  struct Pool;

 private:
  HttpOptions defaults_;
  std::unique_ptr<Pool> pool_;
};

// Whether `req` can be built at all, before anything is sent: a method that is a token, header
// lines that cannot split, a URL that parses (any scheme; send() refuses all but http and https).
// Errc::kInvalidArgument with the same text send() would give.
Status check_request_form(const HttpRequest& req);

// "scheme://host[:port]/path" of a URL: no user part, query or fragment (safe for logs and errors).
std::string redact_url(std::string_view url);
// The host of a URL, without user part, port or the brackets of an IPv6 literal; "" without "://".
std::string url_host(std::string_view url);

// Where an http or https URL leads as send() reads it: the host decoded and in lower case (IPv4
// in dotted form, IPv6 without brackets) and the port named or the scheme's default.
// Errc::kInvalidArgument for a URL that does not parse or names no host.
struct UrlTarget {
  std::string host;
  int port = 0;
};
Result<UrlTarget> url_target(std::string_view url);

}  // namespace zuvo::net
