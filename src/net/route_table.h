// RouteTable: maps a request's method and path to a registered route.
//
// A pattern ending in "/" covers its whole subtree ("/api/tasks/" matches "/api/tasks/123"); any
// other pattern matches exactly. The longest matching pattern wins; among the routes of that
// pattern the one that lists the method (or lists none, meaning any) is chosen, GET routes also
// answering HEAD. A path that matches but whose method is not listed is "method not allowed".
// Filled before the server starts, then only read: concurrent find() calls are safe, add() is not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::net {

class RouteTable {
 public:
  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    std::size_t id = 0;      // the route's id (kFound)
    std::string rest;        // the path below a subtree pattern, or the whole path
    std::string allow;       // "GET, POST" (kMethodNotAllowed)
  };

  // Registers a pattern; `methods` empty means any method. Returns the route's id, which counts
  // up from 0 in registration order.
  std::size_t add(std::string pattern, std::vector<std::string> methods = {});

  Match find(std::string_view method, std::string_view path) const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> methods;
    bool subtree = false;
  };
  std::vector<Route> routes_;
};

// The canonical form of a request path: rooted, "." and ".." resolved (never above "/"), runs of
// "/" folded; a trailing "/" is kept. "" becomes "/".
std::string clean_path(std::string_view path);

}  // namespace zuvo::net
