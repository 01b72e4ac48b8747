#include "net/url_join.h"

namespace zuvo::net {

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  if (path.empty()) return out;
  out += '/';
  out += path;
  return out;
}

}  // namespace zuvo::net
