/*
 * Classifies requests by comparing Origin or Referer with Host and by reading the Sec-Fetch
 * headers. The request_site function gives the finer answer, while the yes-or-no checks build on
 * cross_site_request and page_navigation.
 */
#include "net/cross_site.h"

#include "base/text.h"

namespace zuvo::net {

namespace {

bool header_is(const Request& req, std::string_view name, std::string_view value) {
  return equal_fold(trim_space(req.header(name)), value);
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host_header) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return !authority.empty() && equal_fold(authority, trim_space(host_header));
}

RequestSite request_site(const Request& req) {
  const std::optional<std::string> origin = req.headers.get("Origin");
  // A foreign Origin settles the matter before Sec-Fetch-Site is read, whatever that header says.
  if (origin && !same_origin(*origin, req.header("Host"))) return RequestSite::kOther;
  if (const std::optional<std::string> site = req.headers.get("Sec-Fetch-Site"); site) {
    const std::string_view value = trim_space(*site);
    if (equal_fold(value, "same-origin")) return RequestSite::kSameOrigin;
    if (equal_fold(value, "none")) return RequestSite::kTyped;
    // This includes "same-site", such as another port of this host.
    return RequestSite::kOther;
  }
  // An Origin still present here has already matched Host above.
  if (origin) return RequestSite::kSameOrigin;
  if (const std::optional<std::string> referer = req.headers.get("Referer"); referer) {
    return same_origin(*referer, req.header("Host")) ? RequestSite::kSameOrigin : RequestSite::kOther;
  }
  return RequestSite::kUnknown;
}

bool page_navigation(const Request& req) {
  return header_is(req, "Sec-Fetch-Mode", "navigate") && header_is(req, "Sec-Fetch-Dest", "document");
}

bool cross_site_request(const Request& req) {
  if (const std::optional<std::string> origin = req.headers.get("Origin"); origin) {
    if (!same_origin(*origin, req.header("Host"))) return true;  // "null" names no host either
  }
  // Narrower than request_site: "same-site" without a foreign Origin passes here, though
  // request_site calls it kOther.
  return header_is(req, "Sec-Fetch-Site", "cross-site");
}

bool cross_site_load(const Request& req) {
  return cross_site_request(req) && !page_navigation(req);
}

bool own_navigation(const Request& req) {
  const bool own_site = header_is(req, "Sec-Fetch-Site", "none") || header_is(req, "Sec-Fetch-Site", "same-origin");
  // Both parts are needed: a frame on the server's own page is same-origin, but its destination is
  // not "document".
  return own_site && page_navigation(req);
}

}  // namespace zuvo::net
