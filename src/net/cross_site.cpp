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

bool cross_site_request(const Request& req) {
  if (const std::optional<std::string> origin = req.headers.get("Origin"); origin) {
    if (!same_origin(*origin, req.header("Host"))) return true;  // "null" names no host either
  }
  return header_is(req, "Sec-Fetch-Site", "cross-site");
}

bool cross_site_load(const Request& req) {
  const bool as_page = header_is(req, "Sec-Fetch-Mode", "navigate") && header_is(req, "Sec-Fetch-Dest", "document");
  return cross_site_request(req) && !as_page;
}

bool own_navigation(const Request& req) {
  const bool own_site = header_is(req, "Sec-Fetch-Site", "none") || header_is(req, "Sec-Fetch-Site", "same-origin");
  return own_site && header_is(req, "Sec-Fetch-Mode", "navigate") && header_is(req, "Sec-Fetch-Dest", "document");
}

}  // namespace zuvo::net
