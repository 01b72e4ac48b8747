#include "net/url_join.h"

namespace zuvo::net {

std::string join_url(std::string_view base, std::string_view path) {
  // A query of the base address (an API version, a deployment) belongs to every address made from it.
  std::string_view query;
  if (const std::size_t mark = base.find('?'); mark != std::string_view::npos) {
    query = base.substr(mark + 1);
    base = base.substr(0, mark);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  if (!path.empty()) {
    out += '/';
    out += path;
  }
  if (!query.empty()) {
    out += out.find('?') == std::string::npos ? '?' : '&';
    out += query;
  }
  return out;
}

}  // namespace zuvo::net
