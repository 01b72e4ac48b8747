#include "net/http_client.h"

#include "base/redact.h"
#include "net/secret_hosts.h"
#include "net/transfer_words.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::net {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle transfer handles kept for reuse (each keeps its connection cache).
constexpr std::size_t kMaxIdleHandles = 8;
// Longest single wait inside the transfer loop; cancellation wakes it earlier.
constexpr milliseconds kMaxPollWait{1000};
// After the body callback asked to stop, the rest of the answer is read (and dropped) for at most
// this long: an answer that ends by then leaves its connection open for the next request (a model
// stream stopped at its "[DONE]" would otherwise cost a new connection, a TLS handshake, per call).
constexpr milliseconds kStoppedDrainLimit{50};
// An at-most-once request whose reused connection closed before any answer byte.
constexpr std::string_view kClosedBeforeAnswer =
    "connection closed before any answer; not sent again (the request may have been carried out)";
// Headers that carry credentials: never sent to another place (host, port or scheme) on a redirect.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "x-api-key", "cookie"};

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long long clamp_ms(Duration d) {
  // libcurl reads 0 as "no limit": anything positive is at least 1 ms.
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return std::max<long long>(ms, 1);
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, decoded, IPv6 in brackets
  int port = 0;        // named or the scheme's default (http and https only)
};

Result<ParsedUrl> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("out of memory");
  ParsedUrl out;
  // Any scheme parses (and "file:///x" needs no host) so that the caller hears which scheme was
  // refused; http and https must name a host.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = to_lower(scheme);
    if (out.scheme == "http" || out.scheme == "https") {
      rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
      if (rc == CURLUE_OK) out.host = to_lower(host);
      // libcurl has checked the port: digits only, at most 65535.
      if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        for (const char* c = port; *c != '\0'; ++c) out.port = out.port * 10 + (*c - '0');
      }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return fail(Error(fmt::format("parse {}: {}", go_quote(redact_url(url)), curl_url_strerror(rc)),
                      Errc::kInvalidArgument));
  }
  return out;
}

}  // namespace

// Named, not anonymous: HttpClient::Pool (declared in the header) holds these.
namespace http_detail {

// One reusable transfer: an easy handle driven through its own multi handle, so that the calling
// thread can wait on it and be woken by a cancellation.
struct CurlSlot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  CurlSlot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~CurlSlot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  CurlSlot(const CurlSlot&) = delete;
  CurlSlot& operator=(const CurlSlot&) = delete;
};

}  // namespace http_detail

using http_detail::CurlSlot;

namespace {

// State shared with libcurl's callbacks during one hop.
struct Transfer {
  HttpResponse* resp = nullptr;
  const BodyCallback* on_body = nullptr;
  const std::function<void(const HttpResponse&)>* on_head = nullptr;
  const PeerCheck* peer_check = nullptr;
  std::optional<Error> peer_refused;  // why peer_check stopped the request
  bool at_most_once = false;
  int sends = 0;                 // times the request was about to go out (libcurl's own repeats included)
  bool resend_refused = false;  // an at-most-once request was stopped before going out again
  std::size_t max_body = 0;
  bool may_follow = false;  // a redirect answer's body is skipped
  bool head_done = false;
  bool discard = false;
  std::size_t delivered = 0;
  bool truncated = false;
  bool stopped = false;
  SteadyClock::time_point stopped_at;
  std::exception_ptr failure;
  SteadyClock::time_point last_activity;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

extern "C" size_t http_client_on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->last_activity = SteadyClock::now();
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new header block (after 1xx answers, each starts over).
      t->resp->headers = Headers();
      t->resp->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int status = 0;
        for (char c : rest.substr(0, 3)) {
          if (c < '0' || c > '9') break;
          status = status * 10 + (c - '0');
        }
        t->resp->status = status;
      }
      return len;
    }
    if (trim_ows(line).empty()) {
      // The end of a header block: tell the caller about a final answer (not 1xx, not a redirect
      // that will be followed).
      const int status = t->resp->status;
      const bool followed = t->may_follow && is_redirect_status(status) && t->resp->headers.has("location");
      if (status >= 200 && !followed && t->on_head != nullptr && *t->on_head) (*t->on_head)(*t->resp);
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      t->resp->headers.add(line.substr(0, colon), trim_ows(line.substr(colon + 1)));
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return len;
}

extern "C" size_t http_client_on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->last_activity = SteadyClock::now();
  if (!t->head_done) {
    t->head_done = true;
    t->discard = t->may_follow && is_redirect_status(t->resp->status) && t->resp->headers.has("location");
  }
  if (t->discard || t->stopped) return len;
  std::string_view chunk(data, len);
  bool cut = false;
  if (t->max_body != 0) {
    std::size_t room = t->max_body - std::min(t->max_body, t->delivered);
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      cut = true;
    }
  }
  t->delivered += chunk.size();
  try {
    if (t->on_body != nullptr && *t->on_body) {
      if (!chunk.empty() && !(*t->on_body)(*t->resp, chunk)) {
        t->stopped = true;
        t->stopped_at = SteadyClock::now();
        return len;
      }
    } else {
      t->resp->body.append(chunk);
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  if (cut) {
    t->truncated = true;
    return 0;  // ends the transfer; the request still succeeds
  }
  return len;
}

// Called each time the request is about to be sent, once its connection stands: libcurl's own
// repeat of a request on a new connection comes here again.
extern "C" int http_client_on_connected(void* user, char* peer_ip, char* /*local_ip*/, int peer_port,
                                        int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends > 1 && t->at_most_once) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->peer_check == nullptr || !*t->peer_check) return CURL_PREREQFUNC_OK;
  try {
    if (auto st = (*t->peer_check)(PeerAddress{peer_ip != nullptr ? peer_ip : "", peer_port}); !st) {
      t->peer_refused = st.error();
      return CURL_PREREQFUNC_ABORT;
    }
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// curl_slist with automatic cleanup.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

Status check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers.entries()) {
    if (!is_http_token(name)) {
      return fail(Error(fmt::format("invalid header field name {}", go_quote(name)), Errc::kInvalidArgument));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value may be a secret: only the name is shown.
      return fail(Error(fmt::format("invalid header field value for {}", go_quote(name)),
                        Errc::kInvalidArgument));
    }
  }
  return ok();
}

}  // namespace

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<CurlSlot>> idle;  // guarded by mu

  std::unique_ptr<CurlSlot> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<CurlSlot>();
    if (slot->easy == nullptr || slot->multi == nullptr) return nullptr;
    return slot;
  }
  void release(std::unique_ptr<CurlSlot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(slot));
  }
};

namespace {

// "scheme://", "host[:port]" without a user part, and the rest of a URL.
struct UrlParts {
  std::string_view scheme;  // with "://"; empty when the URL has none
  std::string_view authority;
  std::string_view rest;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts{.scheme = {}, .authority = {}, .rest = url};
  if (auto p = url.find("://"); p != std::string_view::npos) {
    parts.scheme = url.substr(0, p + 3);
    std::string_view tail = url.substr(p + 3);
    auto end = tail.find_first_of("/?#");
    parts.authority = tail.substr(0, end);
    if (auto at = parts.authority.rfind('@'); at != std::string_view::npos) parts.authority.remove_prefix(at + 1);
    parts.rest = end == std::string_view::npos ? std::string_view() : tail.substr(end);
  }
  return parts;
}

}  // namespace

std::string redact_url(std::string_view url) {
  // A user part whose password holds a "/", "?", "#" or "@" goes whole: up to its last "@".
  std::string bare;
  if (const std::size_t p = url.find("://"); p != std::string_view::npos) {
    // An address that is the whole text: its password runs to its last "@", whatever it holds.
    auto password = whole_address_password(url);
    if (!password) password = widest_address_password(url, p + 3);
    if (password) {
      bare = std::string(url.substr(0, p + 3)) + std::string(url.substr(password->end + 1));
      url = bare;
    }
  }
  const UrlParts parts = split_url(url);
  std::string out(parts.scheme);
  out.append(parts.authority);
  out.append(parts.rest.substr(0, parts.rest.find_first_of("?#")));
  return out;
}

std::string url_host(std::string_view url) {
  std::string_view host = split_url(url).authority;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

Result<UrlTarget> url_target(std::string_view url) {
  auto parsed = parse_url(std::string(url));
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return failf(Errc::kInvalidArgument, "{}: unsupported protocol scheme {}", redact_url(url), go_quote(parsed->scheme));
  }
  std::string_view host = parsed->host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return failf(Errc::kInvalidArgument, "{}: no host", redact_url(url));
  return UrlTarget{std::string(host), parsed->port};
}

HttpClient::HttpClient(HttpOptions defaults) : defaults_(defaults), pool_(std::make_unique<Pool>()) {
  curl_init_once();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  return send(ctx, req, defaults_);
}

namespace {

// What changes from one redirect hop to the next: the method, target, headers and body sent.
struct SendTarget {
  std::string method;
  std::string url;
  ParsedUrl parsed;
  Headers headers;
  std::string body;

  // "METHOD url" with the query left out, the prefix of every error of the request.
  std::string where() const { return fmt::format("{} {}", method, redact_url(url)); }
  bool sends_body() const { return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH"; }
};

// A method that is a token, header lines that cannot split and a URL that parses (any scheme).
Result<ParsedUrl> checked_form(const std::string& method, const Headers& headers, const std::string& url) {
  if (!is_http_token(method)) return failf(Errc::kInvalidArgument, "invalid method {}", go_quote(method));
  if (auto st = check_headers(headers); !st) return fail(st.error());
  return parse_url(url);
}

// The request as given, checked: its form, and an http or https URL.
Result<SendTarget> checked_target(const HttpRequest& req) {
  SendTarget target{.method = req.method.empty() ? std::string("GET") : req.method,
                    .url = req.url,
                    .parsed = {},
                    .headers = req.headers,
                    .body = req.body};
  auto parsed = checked_form(target.method, target.headers, target.url);
  if (!parsed) return fail(parsed.error());
  target.parsed = std::move(*parsed);
  if (target.parsed.scheme != "http" && target.parsed.scheme != "https") {
    return failf(Errc::kInvalidArgument, "{}: unsupported protocol scheme {}", target.where(),
                 go_quote(target.parsed.scheme));
  }
  return target;
}

// Sets up one hop on a reset handle. `header_list`, `t` and `errbuf` must outlive the transfer.
Status configure_hop(CURL* easy, const SendTarget& target, const HttpOptions& opt, Duration time_left,
                     HeaderList& header_list, Transfer& t, char* errbuf) {
  bool header_ok = true;
  for (const auto& [name, value] : target.headers.entries()) {
    header_ok &= header_list.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip; no form content type unless the caller set one.
  header_ok &= header_list.append("Expect:");
  const bool sends_body = target.sends_body();
  if (sends_body && !target.headers.has("content-type")) header_ok &= header_list.append("Content-Type:");
  if (!header_ok) return fail("out of memory");

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, http_client_on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, http_client_on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if ((t.peer_check != nullptr && *t.peer_check) || t.at_most_once) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, http_client_on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  }
  if (!target.headers.has("accept-encoding")) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (target.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (target.method == "GET" && target.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(target.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, target.body.data());
    }
    if (target.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, target.method.c_str());
  }
  if (!opt.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
  if (opt.connect_timeout > Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(clamp_ms(opt.connect_timeout)));
  }
  if (opt.timeout > Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(clamp_ms(time_left)));
  }
  return ok();
}

// Drives one hop until it ends, the context ends or the line goes idle. Success is the
// transfer's own result code (CURLE_OK when libcurl reported none).
Result<CURLcode> drive_transfer(const Context& ctx, const http_detail::CurlSlot& slot, const SendTarget& target,
                                const HttpOptions& opt, Transfer& t) {
  CURL* easy = slot.easy;
  CURLM* multi = slot.multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("cannot start the transfer");
  std::optional<CURLcode> result;
  std::optional<Error> error;
  curl_off_t last_up = 0;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      error = Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      break;
    }
    if (auto err = ctx.err()) {
      error = Error::wrap(target.where(), *err);
      break;
    }
    const auto now = SteadyClock::now();
    curl_off_t up = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    if (up != last_up) {
      last_up = up;
      t.last_activity = now;
    }
    milliseconds wait = kMaxPollWait;
    if (opt.idle_timeout > Duration::zero()) {
      Duration idle_left = t.last_activity + opt.idle_timeout - now;
      if (idle_left <= Duration::zero()) {
        error = Error(fmt::format("{}: timeout: no data for {}", target.where(), format_duration(opt.idle_timeout)),
                      Errc::kTimeout);
        break;
      }
      wait = std::min(wait, std::chrono::ceil<milliseconds>(idle_left));
    }
    if (t.stopped) {
      // The caller has what it wanted; an answer that does not end soon loses its connection.
      const auto drained = now - t.stopped_at;
      if (drained >= kStoppedDrainLimit) break;
      wait = std::min(wait, std::chrono::ceil<milliseconds>(kStoppedDrainLimit - drained));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  if (error) return fail(*error);
  return result.value_or(CURLE_OK);
}

// The error of a failed hop, in the words the rest of the system uses for network failures.
Error transfer_error(CURL* easy, CURLcode rc, const char* errbuf, const SendTarget& target, const HttpOptions& opt,
                     SteadyClock::time_point start) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  Errc code = Errc::kGeneric;
  std::string words;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      code = Errc::kTimeout;
      curl_off_t connect_us = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      // Either limit may have fired; the whole-request one once connected or when it is due.
      bool whole = opt.timeout > Duration::zero() &&
                   (connect_us > 0 || opt.connect_timeout <= Duration::zero() ||
                    SteadyClock::now() - start + milliseconds(10) >= opt.timeout);
      words = whole ? fmt::format("timeout after {}", format_duration(opt.timeout))
                    : fmt::format("connect timeout after {}", format_duration(opt.connect_timeout));
      break;
    }
    // Not reached: nothing of the request left (a chat send is surely not delivered).
    case CURLE_COULDNT_CONNECT:
      code = Errc::kUnavailable;
      words = os_errno != 0 ? "connect: " + errno_text(static_cast<int>(os_errno)) : detail;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      code = Errc::kUnavailable;
      words = fmt::format("lookup {}: no such host", target.parsed.host);
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      words = os_errno != 0 ? fmt::format("{}: {}", rc == CURLE_RECV_ERROR ? "read" : "write",
                                          errno_text(static_cast<int>(os_errno)))
                            : detail;
      break;
    case CURLE_PARTIAL_FILE:
      words = fmt::format("unexpected EOF ({})", detail);
      break;
    case CURLE_GOT_NOTHING:
      words = "EOF (empty reply from server)";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      words = fmt::format("{}: {}", kTlsHandshakeFailed, detail);
      break;
    default:
      words = detail;
  }
  return Error(fmt::format("{}: {}", target.where(), words), code);
}

// After a hop that answered: true when its redirect is to be followed (`target` now names the next
// hop), false when the answer is the response. Redirects are followed here so that credentials and
// scheme stay under our control.
Result<bool> follow_redirect(CURL* easy, const HttpResponse& resp, const HttpOptions& opt, const std::string& first_url,
                             int& redirects, SendTarget& target) {
  const char* location = nullptr;
  if (opt.max_redirects <= 0 || !is_redirect_status(resp.status) || !resp.headers.has("location") ||
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
    return false;
  }
  if (redirects >= opt.max_redirects) {
    return failf(Errc::kGeneric, "{}: stopped after {} redirects", target.where(), opt.max_redirects);
  }
  std::string next_url = location;
  auto next = parse_url(next_url);
  if (!next) return wrap(fmt::format("{}: redirect", target.where()), next.error());
  if (opt.redirect_check) {
    if (auto st = opt.redirect_check(RedirectHop{first_url, next_url, redirects + 1}); !st) {
      return fail(Error(fmt::format("{}: {}", target.where(), st.error().text()), st.error().code()));
    }
  }
  const bool upgrade = target.parsed.scheme == "http" && next->scheme == "https";
  if (next->scheme != target.parsed.scheme && !upgrade) {
    return failf(Errc::kGeneric, "{}: redirect to {} refused: scheme change", target.where(), redact_url(next_url));
  }
  // Another host, port or scheme is another place: the credentials stay behind, the body with them
  // (a token request carries its app secret there; a 307 or 308 would send it on).
  if (next->host != target.parsed.host || next->port != target.parsed.port || next->scheme != target.parsed.scheme) {
    for (std::string_view h : kCredentialHeaders) target.headers.remove(h);
    target.body.clear();
    target.headers.remove("content-type");
    target.headers.remove("content-length");
  }
  if ((resp.status == 301 || resp.status == 302 || resp.status == 303) && target.method != "GET" &&
      target.method != "HEAD") {
    target.method = "GET";
    target.body.clear();
    target.headers.remove("content-type");
    target.headers.remove("content-length");
  }
  ++redirects;
  target.url = std::move(next_url);
  target.parsed = std::move(*next);
  return true;
}

}  // namespace

Status check_request_form(const HttpRequest& req) {
  auto parsed = checked_form(req.method.empty() ? std::string("GET") : req.method, req.headers, req.url);
  if (!parsed) return fail(parsed.error());
  return ok();
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req,
                                      const HttpOptions& opt) const {
  const auto start = SteadyClock::now();
  auto checked = checked_target(req);
  if (!checked) return fail(checked.error());
  SendTarget& target = *checked;
  if (auto err = ctx.err()) return fail(Error::wrap(target.where(), *err));

  std::unique_ptr<CurlSlot> slot = pool_->acquire();
  if (!slot) return failf(Errc::kGeneric, "{}: cannot create a transfer handle", target.where());
  // Wakes the transfer loop when the context ends. Destroyed before the slot goes back.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(ctx.stop_token(), std::function<void()>([multi = slot->multi] { curl_multi_wakeup(multi); }));

  HttpResponse resp;
  int redirects = 0;
  std::optional<Error> error;
  std::exception_ptr thrown;
  for (;;) {
    const auto hop_start = SteadyClock::now();
    resp.status = 0;
    resp.headers = Headers();
    resp.body.clear();
    Transfer t;
    t.resp = &resp;
    t.on_body = &req.on_body;
    t.on_head = &req.on_head;
    t.peer_check = &opt.peer_check;
    t.at_most_once = req.at_most_once;
    t.max_body = opt.max_body;
    t.may_follow = opt.max_redirects > 0;
    t.last_activity = hop_start;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList header_list;

    // A known secret leaves only for a place it is bound to (checked again on each redirect hop).
    if (auto st = process_secret_hosts().check(target.parsed.host, target.parsed.port, target.url, target.headers,
                                               target.body);
        !st) {
      error = Error::wrap(target.where(), st.error());
      break;
    }
    Status configured = configure_hop(slot->easy, target, opt, opt.timeout - (hop_start - start), header_list, t, errbuf);
    if (!configured) {
      error = configured.error();
      break;
    }
    auto result = drive_transfer(ctx, *slot, target, opt, t);
    if (!result) {
      error = result.error();
      break;
    }
    if (t.failure) {
      thrown = t.failure;
      break;
    }
    if (t.resend_refused) {
      error = Error(fmt::format("{}: {}", target.where(), kClosedBeforeAnswer), Errc::kOutcomeUnknown);
      break;
    }
    if (t.peer_refused) {
      error = Error(fmt::format("{}: {}", target.where(), t.peer_refused->text()), t.peer_refused->code());
      break;
    }
    resp.body_truncated = t.truncated;
    resp.stopped = t.stopped;
    resp.effective_url = target.url;
    CURLcode rc = *result;
    if (rc == CURLE_WRITE_ERROR && (t.truncated || t.stopped)) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      error = transfer_error(slot->easy, rc, errbuf, target, opt, start);
      break;
    }
    auto follow = follow_redirect(slot->easy, resp, opt, req.url, redirects, target);
    if (!follow) {
      error = follow.error();
      break;
    }
    if (!*follow) break;
  }

  wake.reset();
  pool_->release(std::move(slot));
  if (thrown) std::rethrow_exception(thrown);
  if (error) return fail(*error);
  resp.elapsed = SteadyClock::now() - start;
  return resp;
}

}  // namespace zuvo::net
