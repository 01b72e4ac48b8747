// Telling a browser's request on behalf of another site from one of the server's own pages.
// Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "net/http_message.h"

namespace zuvo::net {

// True when `origin` ("http://host:port", or any URL) names the host and port of `host_header`.
bool same_origin(std::string_view origin, std::string_view host_header);

// True when a browser sent `req` for another site: an Origin other than the request's host (an
// opaque "Origin: null" included), or "Sec-Fetch-Site: cross-site". Requests without these
// headers (not from a browser, or from an old one) pass. A page in a CSP sandbox has an opaque
// origin and sends neither a Referer nor its address, so its loads look like any other site's.
bool cross_site_request(const Request& req);

// True when a browser loads `req` on behalf of another site other than as a page opened in a tab
// (a navigation to a document): a read by a script, an image, a style sheet, a script, a frame.
// A sandboxed page's loads (a project's preview) count as another site's.
bool cross_site_load(const Request& req);

// True when `req` is the person's own top-level navigation: an address typed or opened from a
// bookmark ("Sec-Fetch-Site: none") or a link of a page of this very origin, loaded as a
// document. No other site can make a browser send these headers; without them this is false.
bool own_navigation(const Request& req);

}  // namespace zuvo::net
