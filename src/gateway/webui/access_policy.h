// AccessPolicy: who may use the web console.
//
// Every request must name an allowed host in its Host header (localhost, 127.0.0.1, [::1], the
// configured listen host and the extra allowed names), which stops DNS rebinding. When the console
// listens on an address other than loopback, requests for the API, the live channel, previews and
// uploads also need the access token: a random token kept in the data folder (mode 0600), handed
// to the owner as a link "http://host:port/?token=...", which the console exchanges for an
// HttpOnly, SameSite=Strict cookie. No other page makes the console act or read: a browser's
// request on another page's behalf is refused, GET included (admitted).
//
// Immutable after construction apart from nothing: every method may be called from many threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "net/http_message.h"

namespace zuvo::gateway::webui {

// The cookie that carries the access token.
inline constexpr std::string_view kTokenCookie = "zuvo_console_token";
// The file in the data folder that keeps the token.
inline constexpr std::string_view kTokenFile = "webui_token";

class AccessPolicy {
 public:
  struct Options {
    std::string listen_host;                 // the configured listen address ("" is every interface)
    std::vector<std::string> allowed_hosts;  // extra names the Host header may carry
    std::filesystem::path data_dir;          // where the token file lives
  };

  // Loads or creates the token when the listen host is not loopback ("load access token: ...").
  static Result<AccessPolicy> create(Options options, const Env& env);

  // True when the listen host is a loopback address (then no token is needed).
  bool loopback() const { return token_.empty(); }
  // The token ("" on loopback). Secret: never logged.
  const std::string& token() const { return token_; }

  // True when the Host header names an allowed host (any port).
  bool host_allowed(std::string_view host_header) const;
  // True when a cookie of the token's name holds the token (always true on loopback): other
  // cookies of that name, set by another page of this host to shadow it, change nothing.
  bool authorised(const net::Request& req) const;
  // True when `origin` ("http://host:port") has the host and port of the request's Host header.
  static bool same_origin(std::string_view origin, std::string_view host_header);
  // True when a request may reach a path of the console, by where the browser says it comes from:
  // from the console's own page, anything; typed into the browser (or a bookmark), a page opened,
  // which only reads; from any other page (another site, another port of this host, a sandboxed
  // page), nothing, but a link opening the console's page in a tab when `page_link`; from a
  // client that tells nothing, reads, and changes with a JSON body (a type another page cannot
  // send without asking first, which the console never grants). A change whose source is not
  // known otherwise is refused: a multipart or form body proves nothing.
  static bool admitted(const net::Request& req, bool page_link);

  // The answer that trades a valid "?token=" for the cookie: a redirect to the same path without
  // the query. nullopt when the request carries no token parameter; a 401 for a wrong one.
  std::optional<net::Response> exchange_token(const net::Request& req) const;

 private:
  AccessPolicy() = default;
  std::vector<std::string> hosts_;  // lower case, IPv6 in brackets
  std::string token_;
};

// True for "localhost", "127.x.x.x" and "::1" (with or without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace zuvo::gateway::webui
