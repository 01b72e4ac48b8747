#include "net/redirect_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::net {
namespace {

// Addresses are compared in IPv6 form, an IPv4 address as its v4-mapped form.
in6_addr v4_mapped(const in_addr& a) {
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(out.s6_addr + 12, &a, 4);
  return out;
}

// An IP address in text ("127.0.0.1", "::1", "fe80::1%eth0"), nullopt for anything else.
std::optional<in6_addr> parse_ip(std::string_view text) {
  const std::string ip(text.substr(0, text.find('%')));
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return v4_mapped(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return v6;
  return std::nullopt;
}

std::optional<in6_addr> socket_ip(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return v4_mapped(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return std::nullopt;
}

AddressKind ip_kind(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    const uint32_t v = (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) |
                       (uint32_t{a.s6_addr[14]} << 8) | uint32_t{a.s6_addr[15]};
    if ((v >> 24) == 127 || v == 0) return AddressKind::kLoopback;
    if ((v >> 16) == 0xA9FE) return AddressKind::kLinkLocal;  // 169.254.0.0/16
    return AddressKind::kPublic;
  }
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return AddressKind::kLoopback;
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return AddressKind::kLinkLocal;
  return AddressKind::kPublic;
}

// The addresses a host name or literal stands for; "localhost" and its subdomains are loopback
// without asking (as the HTTP client treats them). A name that does not resolve has none (the
// request itself will then fail).
std::vector<in6_addr> host_addresses(const std::string& host) {
  if (host.empty()) return {};
  const std::string lower = to_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return {in6addr_loopback};
  if (auto ip = parse_ip(host)) return {*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<in6_addr> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto ip = socket_ip(ai->ai_addr)) out.push_back(*ip);
  }
  freeaddrinfo(found);
  return out;
}

// Whether `a` reaches this host: a loopback or the unspecified address, or an interface's own.
// The interfaces are read each time (addresses come and go while the program runs).
bool is_own_address(const in6_addr& a) {
  if (ip_kind(a) == AddressKind::kLoopback) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    const auto ip = socket_ip(i->ifa_addr);
    own = ip && std::memcmp(ip->s6_addr, a.s6_addr, sizeof a.s6_addr) == 0;
  }
  freeifaddrs(list);
  return own;
}

std::string_view kind_word(AddressKind k) { return k == AddressKind::kLinkLocal ? "link-local" : "loopback"; }

// The most sensitive kind among a URL's host's addresses.
AddressKind url_kind(const Result<UrlTarget>& target) {
  AddressKind kind = AddressKind::kPublic;
  if (!target) return kind;
  for (const in6_addr& a : host_addresses(target->host)) {
    if (const AddressKind k = ip_kind(a); k != AddressKind::kPublic) kind = k;
  }
  return kind;
}

}  // namespace

AddressKind address_kind(std::string_view url) { return url_kind(url_target(url)); }

Status check_console_address(const RedirectRules& rules, std::string_view url) {
  if (rules.console_port <= 0) return ok();
  // A URL that does not parse is refused by the client before anything is sent.
  auto target = url_target(url);
  if (!target || target->port != rules.console_port) return ok();
  std::string_view configured = rules.console_host;
  if (configured.starts_with('[') && configured.ends_with(']')) configured = configured.substr(1, configured.size() - 2);
  const std::vector<in6_addr> addresses = host_addresses(target->host);
  const bool console = (!configured.empty() && equal_fold(target->host, configured)) ||
                       std::any_of(addresses.begin(), addresses.end(), is_own_address);
  if (!console) return ok();
  return fail(Error(fmt::format("{} refused: the console's own address", redact_url(url)), Errc::kInvalidArgument));
}

PeerCheck console_peer_guard(const RedirectRules& rules) {
  return [port = rules.console_port](const PeerAddress& peer) -> Status {
    if (port <= 0 || peer.port != port) return ok();
    // An address that cannot be read is not let through to the console's port.
    if (auto ip = parse_ip(peer.ip); ip && !is_own_address(*ip)) return ok();
    const bool v6 = peer.ip.find(':') != std::string_view::npos;
    return fail(Error(fmt::format("connection to {}{}{}:{} refused: the console's own address", v6 ? "[" : "", peer.ip,
                                  v6 ? "]" : "", peer.port),
                      Errc::kInvalidArgument));
  };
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

void guard_client(HttpOptions& options, RedirectRules rules) {
  options.peer_check = console_peer_guard(rules);
  options.redirect_check = redirect_guard(std::move(rules));
}

void guard_client_keeping_limit(HttpOptions& options, RedirectRules rules) {
  rules.max_requests = options.max_redirects + 1;
  guard_client(options, std::move(rules));
}

}  // namespace zuvo::net
