// Telling a browser's request on behalf of another site from one of the server's own pages.
// Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "net/http_message.h"

namespace zuvo::net {

// True when `origin` ("http://host:port", or any URL) names the host and port of `host_header`.
bool same_origin(std::string_view origin, std::string_view host_header);

// Where a browser says a request comes from.
enum class RequestSite {
  kSameOrigin,  // a page of this very origin
  kTyped,       // the browser itself, for the person: an address typed, a bookmark
  kOther,       // any other page: another site, another port of this host, a sandboxed page
  kUnknown,     // nothing told: not a browser, or one that sends none of these headers
};

// From the browser's own headers, which no page can set: an Origin other than the request's host
// (an opaque "Origin: null" included) is another page's; then "Sec-Fetch-Site" decides
// ("same-origin", "none" for the browser itself, any other value another page); without it an
// Origin or Referer of this host is the page's own and any other Referer another page's.
RequestSite request_site(const Request& req);

// True when `req` asks for a page to be shown in a tab ("Sec-Fetch-Mode: navigate" to a
// document), not loaded into another page.
bool page_navigation(const Request& req);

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
