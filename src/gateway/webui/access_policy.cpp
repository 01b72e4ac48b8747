#include "gateway/webui/access_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/secret_equal.h"
#include "base/state_file_writer.h"
#include "base/text.h"
#include "net/cross_site.h"

namespace zuvo::gateway::webui {

namespace {

constexpr std::size_t kTokenBytes = 32;

// "Host:port", "[v6]:port", "host" → the host part in lower case, IPv6 in brackets.
std::string access_host_part(std::string_view authority) {
  std::string a = to_lower(trim_space(authority));
  if (a.starts_with('[')) {
    auto end = a.find(']');
    return end == std::string::npos ? a : a.substr(0, end + 1);
  }
  if (std::count(a.begin(), a.end(), ':') > 1) return "[" + a + "]";  // a bare IPv6 address
  auto colon = a.find(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

std::string access_random_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "";
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool access_token_shape(std::string_view t) { return is_lower_hex(t, kTokenBytes * 2); }

// The values of every cookie called `name` in a Cookie header, in the header's order. A browser
// sends several of one name when they differ in path or domain (the longest path first), and any
// page of this host, on any port, may set one: a single shadowing cookie must not hide the owner's.
std::vector<std::string> access_cookies(std::string_view header, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& part : split(header, ";")) {
    std::string_view p = trim_space(part);
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_space(p.substr(0, eq)) == name) out.emplace_back(trim_space(p.substr(eq + 1)));
  }
  return out;
}

// The addresses of this machine's network interfaces, IPv6 ones in brackets.
std::vector<std::string> access_own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;  // needs a zone; no browser sends one in Host
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) out.push_back("[" + std::string(text) + "]");
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = access_host_part(host);
  return h == "localhost" || h == "[::1]" || h.starts_with("127.");
}

Result<AccessPolicy> AccessPolicy::create(Options options, const Env& env) {
  AccessPolicy p;
  p.hosts_ = {"localhost", "127.0.0.1", "[::1]"};
  auto add = [&p](std::string_view h) {
    std::string part = access_host_part(h);
    if (part.empty() || part == "0.0.0.0" || part == "[::]") return;
    if (std::find(p.hosts_.begin(), p.hosts_.end(), part) == p.hosts_.end()) p.hosts_.push_back(part);
  };
  add(options.listen_host);
  for (const auto& h : options.allowed_hosts) add(h);
  // Listening on every address: the machine's own addresses name the console too.
  const std::string listen = access_host_part(options.listen_host);
  if (listen.empty() || listen == "0.0.0.0" || listen == "[::]") {
    for (const std::string& own : access_own_addresses()) add(own);
  }
  if (is_loopback_host(options.listen_host)) return p;

  const auto path = options.data_dir / kTokenFile;
  auto existing = read_state_file(path);
  if (!existing) return wrap("load access token", existing.error());
  // Declared before the writer, which may still write it when it closes.
  std::string token;
  StateFileWriter writer(StateFileOptions{.path = path, .what = "webui access token file", .mode = 0600},
                         [&token] { return token + "\n"; }, env);
  if (*existing) {
    token = std::string(trim_space(**existing));
    if (access_token_shape(token)) {
      p.token_ = token;
      // Tighten a file that was left readable by others.
      writer.mark_changed();
      (void)writer.flush();  // a failure is logged; the token is still good
      return p;
    }
    env.log.warn("webui access token file unusable, making a new one", {{"path", path.string()}});
  }
  token = access_random_token();
  if (token.empty()) return fail("load access token: no random source");
  writer.mark_changed();
  if (auto st = writer.flush(); !st) return wrap("load access token", st.error());
  p.token_ = token;
  return p;
}

bool AccessPolicy::host_allowed(std::string_view host_header) const {
  std::string h = access_host_part(host_header);
  return !h.empty() && std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

bool AccessPolicy::authorised(const net::Request& req) const {
  if (token_.empty()) return true;
  // Every one is compared: which of them holds the token tells nothing to the sender.
  bool found = false;
  for (const std::string& value : access_cookies(req.header("Cookie"), kTokenCookie)) {
    found = constant_time_equal(value, token_) || found;
  }
  return found;
}

bool AccessPolicy::same_origin(std::string_view origin, std::string_view host_header) {
  return net::same_origin(origin, host_header);
}

bool AccessPolicy::admitted(const net::Request& req, bool page_link) {
  const std::string& m = req.method;
  const bool reads = m == "GET" || m == "HEAD" || m == "OPTIONS";
  switch (net::request_site(req)) {
    case net::RequestSite::kSameOrigin:
      return true;
    case net::RequestSite::kTyped:
      return reads && net::page_navigation(req);
    case net::RequestSite::kOther:
      return page_link && reads && net::page_navigation(req);
    case net::RequestSite::kUnknown:
      break;
  }
  if (reads) return true;
  std::string type = to_lower(trim_space(req.header("Content-Type")));
  if (auto semi = type.find(';'); semi != std::string::npos) type = std::string(trim_space(type.substr(0, semi)));
  return type == "application/json";
}

std::optional<net::Response> AccessPolicy::exchange_token(const net::Request& req) const {
  auto given = req.query_param("token");
  if (!given) return std::nullopt;
  if (token_.empty()) return std::nullopt;  // nothing to trade on loopback
  if (!constant_time_equal(*given, token_)) return net::Response::error(401, "invalid access token");
  std::string_view raw_path = net::split_target(req.target).first;
  net::Response res = net::Response::redirect(303, raw_path.empty() ? "/" : raw_path);
  // Kept across browser restarts (400 days, the longest browsers keep one), so the link is needed
  // once per browser, not once per session.
  res.headers.add("Set-Cookie",
                  fmt::format("{}={}; Path=/; Max-Age=34560000; HttpOnly; SameSite=Strict", kTokenCookie, token_));
  res.headers.set("Cache-Control", "no-store");
  return res;
}

}  // namespace zuvo::gateway::webui
