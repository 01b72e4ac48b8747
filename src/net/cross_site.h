// Telling a browser's request on behalf of another site from one of the server's own pages.
// Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "net/http_message.h"

namespace zuvo::net {

// True when `origin` ("http://host:port", or any URL) names the host and port of `host_header`.
bool same_origin(std::string_view origin, std::string_view host_header);

enum class OpaqueOrigin {
  kRefuse,          // an opaque origin ("Origin: null") counts as another site
  kAllowOwnReferer  // pages served in a CSP sandbox have an opaque origin: their loads of their own
                    // files come marked cross-site, but with a Referer of this host
};

// True when a browser sent `req` for another site: an Origin other than the request's host, or
// "Sec-Fetch-Site: cross-site" (or "Origin: null") without, under kAllowOwnReferer, a Referer of
// this host. Requests without these headers (not from a browser, or from an old one) pass.
bool cross_site_request(const Request& req, OpaqueOrigin opaque);

}  // namespace zuvo::net
