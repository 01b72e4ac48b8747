/*
 * Checks how RouteTable picks a route for a method and path, and how clean_path normalizes a path.
 * Routes are added first, and the ids that add returns are compared with the ids that find
 * reports. The match kind decides which other fields of a result are checked.
 */
#include "net/route_table.h"

#include <gtest/gtest.h>

namespace zuvo::net {
namespace {

using RouteKind = RouteTable::Match::Kind;

// A pattern ending in a slash covers what lies below it, and the longest matching pattern wins. A
// route added without methods takes any.
TEST(RouteTableTest, MatchesExactSubtreeLongestAndMethods) {
  RouteTable t;
  const auto root = t.add("/");                              // 0
  const auto tasks = t.add("/api/tasks", {"GET", "PATCH"});  // 1
  const auto tasks_tree = t.add("/api/tasks/");              // 2
  const auto sched_get = t.add("/api/tasks/scheduled", {"GET"});   // 3
  const auto sched_post = t.add("/api/tasks/scheduled", {"POST"}); // 4
  const auto uploads = t.add("/api/uploads/", {"GET"});      // 5

  struct Case {
    const char* method;
    const char* path;
    RouteKind kind;
    std::size_t id;
    const char* rest;
    const char* allow;
  };
  // For a subtree, rest is what follows the pattern: "/api/tasks/123" under "/api/tasks/" leaves
  // "123". For an exact pattern it is the whole path. GET routes also answer HEAD. A refused
  // method does not fall back to a shorter pattern: DELETE on "/api/tasks" is not allowed although
  // "/" would take it. The allow list joins the methods of both routes on the same pattern.
  const Case cases[] = {
      {"GET", "/", RouteKind::kFound, root, "", ""},
      {"GET", "/index.html", RouteKind::kFound, root, "index.html", ""},
      {"GET", "/api/tasks", RouteKind::kFound, tasks, "/api/tasks", ""},
      {"HEAD", "/api/tasks", RouteKind::kFound, tasks, "/api/tasks", ""},
      {"DELETE", "/api/tasks", RouteKind::kMethodNotAllowed, 0, "", "GET, PATCH"},
      {"DELETE", "/api/tasks/123", RouteKind::kFound, tasks_tree, "123", ""},
      {"GET", "/api/tasks/scheduled", RouteKind::kFound, sched_get, "/api/tasks/scheduled", ""},
      {"POST", "/api/tasks/scheduled", RouteKind::kFound, sched_post, "/api/tasks/scheduled", ""},
      {"PUT", "/api/tasks/scheduled", RouteKind::kMethodNotAllowed, 0, "", "GET, POST"},
      // The exact pattern does not cover what lies below it.
      {"GET", "/api/tasks/scheduled/x", RouteKind::kFound, tasks_tree, "scheduled/x", ""},
      {"GET", "/api/uploads/a/b.png", RouteKind::kFound, uploads, "a/b.png", ""},
      {"POST", "/api/uploads/a.png", RouteKind::kMethodNotAllowed, 0, "", "GET"},
      // "/api/uploads" without the slash is not the subtree.
      {"GET", "/api/uploads", RouteKind::kFound, root, "api/uploads", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = t.find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    // The id 0 and empty rest in the refused cases are fillers and are not compared.
    if (c.kind == RouteKind::kFound) {
      EXPECT_EQ(m.id, c.id);
      EXPECT_EQ(m.rest, c.rest);
    }
    if (c.kind == RouteKind::kMethodNotAllowed) {
      EXPECT_EQ(m.allow, c.allow);
    }
  }
}

TEST(RouteTableTest, NothingMatchesWithoutARootRoute) {
  RouteTable t;
  t.add("/api/status");
  EXPECT_EQ(t.find("GET", "/api/other").kind, RouteKind::kNotFound);
  // An exact pattern does not match the same path with a slash added.
  EXPECT_EQ(t.find("GET", "/api/status/").kind, RouteKind::kNotFound);
  EXPECT_EQ(t.find("GET", "/api/status").kind, RouteKind::kFound);
}

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." at the root is dropped, so a path can't climb above it. A final "." or ".." leaves a
  // trailing slash: "/a/b/.." removes b and gives "/a/".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"a/b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zuvo::net
