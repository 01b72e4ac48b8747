/*
 * Picks the route for a method and path, and brings paths into canonical form. Registration
 * appends to a vector whose positions are the ids, so the earlier of two equally fitting routes
 * wins. Lookup scans that vector twice, first for the longest matching pattern, then for a route
 * of that pattern that takes the method. It compares the path as given, without cleaning it first.
 */
#include "net/route_table.h"

#include <utility>

namespace zuvo::net {

std::size_t RouteTable::add(std::string pattern, std::vector<std::string> methods) {
  Route r;
  r.subtree = !pattern.empty() && pattern.back() == '/';
  r.pattern = std::move(pattern);
  r.methods = std::move(methods);
  routes_.push_back(std::move(r));
  return routes_.size() - 1;
}

RouteTable::Match RouteTable::find(std::string_view method, std::string_view path) const {
  // 1. The longest pattern that matches the path.
  std::size_t best_len = 0;
  // Tells "nothing matched yet" from a match of length 0, since an empty pattern matches an empty
  // path.
  bool any = false;
  for (const Route& r : routes_) {
    bool hit = r.subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!any || r.pattern.size() > best_len)) {
      best_len = r.pattern.size();
      any = true;
    }
  }
  Match m;
  if (!any) return m;

  // 2. Among that pattern's routes, the first that takes the method.
  std::vector<std::string> allowed;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    // Length is enough to identify the pattern: two patterns of equal length that both match are
    // the same leading part of the path.
    if (r.pattern.size() != best_len) continue;
    bool hit = r.subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (!hit) continue;
    bool takes = r.methods.empty();
    for (const std::string& allowed_method : r.methods) {
      if (allowed_method == method || (method == "HEAD" && allowed_method == "GET")) takes = true;
    }
    if (takes) {
      m.kind = Match::Kind::kFound;
      m.id = i;
      m.rest = std::string(r.subtree ? path.substr(r.pattern.size()) : path);
      return m;
    }
    for (const std::string& a : r.methods) {
      bool seen = false;
      for (const std::string& b : allowed) seen = seen || a == b;
      if (!seen) allowed.push_back(a);
    }
  }
  m.kind = Match::Kind::kMethodNotAllowed;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) m.allow += ", ";
    m.allow += allowed[i];
  }
  return m;
}

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      // At the root there is nothing to pop, so "/../a//b/." becomes "/a/b/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // A trailing slash (or a final "." / "..", which name a folder) stays.
  bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..") || path == "." ||
                  path == "..";
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

}  // namespace zuvo::net
