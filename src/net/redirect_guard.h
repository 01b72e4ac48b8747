// Redirect rules for clients that fetch addresses chosen by the model or found on the web.
//
// A redirect is refused when the chain has already made `max_requests` requests ("too many
// redirects"), when it leads to the console's own address, and when it leads to a loopback or
// link-local address (127.0.0.0/8, ::1, localhost, 169.254.0.0/16, fe80::/10, the unspecified
// address) unless the chain's first request named an address of that same kind. Host names are
// resolved to judge them. Stateless and thread-safe.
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

// Refuses a request (a first hop as much as a redirect) to the console's own address: a loopback
// address, or the console's configured host, on the console's port ("<url> refused: the console's
// own address", Errc::kInvalidArgument).
Status check_console_address(const RedirectRules& rules, std::string_view url);

}  // namespace zuvo::net
