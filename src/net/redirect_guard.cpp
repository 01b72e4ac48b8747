#include "net/redirect_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::net {
namespace {

AddressKind ipv4_kind(const in_addr& a) {
  const uint32_t v = ntohl(a.s_addr);
  if ((v >> 24) == 127 || v == 0) return AddressKind::kLoopback;
  if ((v >> 16) == 0xA9FE) return AddressKind::kLinkLocal;  // 169.254.0.0/16
  return AddressKind::kPublic;
}

AddressKind ipv6_kind(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return AddressKind::kLoopback;
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return AddressKind::kLinkLocal;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ipv4_kind(v4);
  }
  return AddressKind::kPublic;
}

// The most sensitive kind among the host's addresses; a name that does not resolve is public
// (the request itself will then fail).
AddressKind host_kind(const std::string& host) {
  if (host.empty()) return AddressKind::kPublic;
  const std::string lower = to_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return AddressKind::kLoopback;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return ipv4_kind(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return ipv6_kind(v6);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return AddressKind::kPublic;
  AddressKind kind = AddressKind::kPublic;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    AddressKind k = AddressKind::kPublic;
    if (ai->ai_family == AF_INET) k = ipv4_kind(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (ai->ai_family == AF_INET6) k = ipv6_kind(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (k != AddressKind::kPublic) kind = k;
  }
  freeaddrinfo(found);
  return kind;
}

// The port a URL names, or the scheme's default.
int url_port(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return 0;
  const std::string scheme = to_lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    authority = close == std::string_view::npos ? std::string_view() : authority.substr(close + 1);
  }
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    int port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9' || port > 65535) return -1;
      port = port * 10 + (c - '0');
    }
    if (colon + 1 < authority.size()) return port;
  }
  return scheme == "https" ? 443 : 80;
}

std::string_view kind_word(AddressKind k) { return k == AddressKind::kLinkLocal ? "link-local" : "loopback"; }

}  // namespace

AddressKind address_kind(std::string_view url) { return host_kind(url_host(url)); }

Status check_console_address(const RedirectRules& rules, std::string_view url) {
  if (rules.console_port <= 0 || url_port(url) != rules.console_port) return ok();
  const bool console = address_kind(url) == AddressKind::kLoopback ||
                       (!rules.console_host.empty() && equal_fold(url_host(url), rules.console_host));
  if (!console) return ok();
  return fail(Error(fmt::format("{} refused: the console's own address", redact_url(url)), Errc::kInvalidArgument));
}

RedirectCheck redirect_guard(RedirectRules rules) {
  return [rules = std::move(rules)](const RedirectHop& hop) -> Status {
    if (hop.requests_made >= rules.max_requests) return fail(Error("too many redirects"));
    const std::string lower = to_lower(hop.next_url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return fail(Error(fmt::format("redirect to {} refused: only http and https", redact_url(hop.next_url)),
                        Errc::kInvalidArgument));
    }
    if (auto st = check_console_address(rules, hop.next_url); !st) {
      return fail(Error("redirect to " + st.error().message(), Errc::kInvalidArgument));
    }
    const AddressKind kind = address_kind(hop.next_url);
    if (kind != AddressKind::kPublic && address_kind(hop.first_url) != kind) {
      return fail(Error(fmt::format("redirect to {} refused: {} address", redact_url(hop.next_url), kind_word(kind)),
                        Errc::kInvalidArgument));
    }
    return ok();
  };
}

}  // namespace zuvo::net
