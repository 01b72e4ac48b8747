// Rules for clients that fetch addresses chosen by the model or found on the web.
//
// A redirect is refused when the chain has already made `max_requests` requests ("too many
// redirects"), when it leads to the console's own address, and when it leads to a loopback or
// link-local address (127.0.0.0/8, ::1, localhost, 169.254.0.0/16, fe80::/10, the unspecified
// address) unless the chain's first request named an address of that same kind. URLs are read as
// the HTTP client reads them (percent-encoded hosts decoded, IPv4 in any numeric form) and host
// names are resolved to judge them.
//
// What holds whatever a URL's spelling or a name's DNS answer is the connection rule: no request
// is sent on a connection to the console's port at an address of this host (a loopback or the
// unspecified address, or one of its interfaces' addresses; a console listening on 0.0.0.0 or ::
// answers on all of them). Through a proxy the connection is the proxy's, and the URL rule is what
// applies. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace zuvo::net {

struct RedirectRules {
  // Requests a chain may make before the next redirect is refused (the first one included).
  int max_requests = 5;
  // The console's own listening address; a port of 0 means no console to protect.
  std::string console_host{};
  int console_port = 0;
};

// The kind of address a URL's host names: a public one, a loopback one or a link-local one.
enum class AddressKind { kPublic, kLoopback, kLinkLocal };
AddressKind address_kind(std::string_view url);

RedirectCheck redirect_guard(RedirectRules rules);

// Refuses a connection to the console's port at an address of this host ("connection to
// <ip>:<port> refused: the console's own address", Errc::kInvalidArgument).
PeerCheck console_peer_guard(const RedirectRules& rules);

// Sets both checks of a client that follows addresses from the model or the web: its redirects
// by `rules`, and every connection of every hop away from the console.
void guard_client(HttpOptions& options, RedirectRules rules);
// The same, with the redirect limit `options` already has (`max_redirects`) in place of the rules'.
void guard_client_keeping_limit(HttpOptions& options, RedirectRules rules);

// Refuses a request (a first hop as much as a redirect) that names the console's own address: an
// address of this host, or the console's configured host, on the console's port ("<url> refused:
// the console's own address", Errc::kInvalidArgument). Gives the clearer error before anything is
// sent; the connection rule above is what holds.
Status check_console_address(const RedirectRules& rules, std::string_view url);

}  // namespace zuvo::net
