#include "net/cross_site.h"

#include "base/text.h"

namespace zuvo::net {

bool same_origin(std::string_view origin, std::string_view host_header) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return !authority.empty() && equal_fold(authority, trim_space(host_header));
}

bool cross_site_request(const Request& req, OpaqueOrigin opaque) {
  const std::string host = req.header("Host");
  const std::optional<std::string> origin = req.headers.get("Origin");
  const bool opaque_origin = origin && trim_space(*origin) == "null";
  if (origin && !opaque_origin && !same_origin(*origin, host)) return true;
  const bool marked = opaque_origin || equal_fold(trim_space(req.header("Sec-Fetch-Site")), "cross-site");
  if (!marked) return false;
  if (opaque == OpaqueOrigin::kRefuse) return true;
  const std::optional<std::string> referer = req.headers.get("Referer");
  return !referer || !same_origin(*referer, host);
}

}  // namespace zuvo::net
