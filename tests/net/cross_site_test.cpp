// Telling another site's browser request from the server's own pages.
#include <gtest/gtest.h>

#include "net/cross_site.h"

namespace zuvo::net {
namespace {

// The default Host goes in first so that a case can replace it with its own, as the one with
// different letter case does.
Request request_with(const std::vector<std::pair<std::string, std::string>>& headers) {
  Request req;
  req.headers.set("Host", "127.0.0.1:24088");
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  return req;
}

// An Origin passes if it names the request's own host and port, whatever the letter case. The rows
// with an opaque origin or a cross-site mark are refused even when a Referer of this host comes
// along.
TEST(CrossSiteTest, OriginsAndFetchMetadata) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  // A request without any of these headers is let through, so clients other than browsers keep
  // working. The same-site rows pass here as well, although the site test below counts such
  // requests as coming from elsewhere.
  const Case cases[] = {
      {"no browser headers", {}, false},
      {"own origin", {{"Origin", "http://127.0.0.1:24088"}}, false},
      {"own origin, other case", {{"Origin", "http://LOCALHOST:24088"}, {"Host", "localhost:24088"}}, false},
      {"another site", {{"Origin", "http://evil.example"}}, true},
      {"another port", {{"Origin", "http://127.0.0.1:1"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
      // A Referer of this host proves nothing: a sandboxed page of another site may be anything.
      {"opaque origin, own referer", {{"Origin", "null"}, {"Referer", "http://127.0.0.1:24088/project/x/"}}, true},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"cross-site, own referer", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:24088/"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cross_site_request(request_with(c.headers)), c.refused);
  }
}

// Where a request comes from, by what browsers send (and what older ones leave out).
TEST(CrossSiteTest, RequestSites) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    RequestSite site;
  };
  using enum RequestSite;
  // Fetch metadata comes first, but a foreign or opaque Origin beside it still turns the answer to
  // kOther. Without metadata the Origin decides, and without that the Referer. A header that is
  // present but empty or not recognised counts as kOther; kUnknown is for a request that tells
  // nothing. The Referer must match by its host, since this host's name may also stand inside
  // another site's path.
  const Case cases[] = {
      {"nothing told", {}, kUnknown},
      {"the page's own fetch", {{"Sec-Fetch-Site", "same-origin"}}, kSameOrigin},
      {"the page's own post", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:24088"}}, kSameOrigin},
      {"other case", {{"Sec-Fetch-Site", "Same-Origin"}}, kSameOrigin},
      {"an address typed", {{"Sec-Fetch-Site", "none"}}, kTyped},
      {"another site", {{"Sec-Fetch-Site", "cross-site"}}, kOther},
      {"another port of this host", {{"Sec-Fetch-Site", "same-site"}}, kOther},
      {"a value not known", {{"Sec-Fetch-Site", "same-ish"}}, kOther},
      {"a sandboxed page", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, kOther},
      {"a foreign Origin beside same-origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       kOther},
      {"an opaque Origin beside none", {{"Sec-Fetch-Site", "none"}, {"Origin", "null"}}, kOther},
      {"an older browser: own Origin", {{"Origin", "http://127.0.0.1:24088"}}, kSameOrigin},
      {"an older browser: another port's Origin", {{"Origin", "http://127.0.0.1:8080"}}, kOther},
      {"an older browser: empty Origin", {{"Origin", ""}}, kOther},
      {"an older browser: own Referer", {{"Referer", "http://127.0.0.1:24088/#chat"}}, kSameOrigin},
      {"an older browser: another Referer", {{"Referer", "http://evil.example/"}}, kOther},
      {"an older browser: a Referer naming this host inside its path", {{"Referer", "http://evil.example/127.0.0.1:24088"}},
       kOther},
      {"fetch metadata wins over an own Referer", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:24088/"}},
       kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_site(request_with(c.headers)), c.site);
  }
}

// What Chromium sends for the loads of another site's page (a project's preview included, whose
// sandbox makes every load cross-site) and of the server's own.
TEST(CrossSiteTest, LoadsForAnotherSite) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool other;
  };
  // Builds the three headers in the order site, destination, mode. The module script below is
  // written out by hand because it has an Origin and no mode.
  auto load = [](const char* site, const char* dest, const char* mode) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}};
  };
  // A cross-site mark is not enough: following a link to a whole document is not counted as a
  // load, while a frame is, though both have the mode "navigate". The destination tells them
  // apart. Same-site requests and those without headers are not counted either.
  const Case cases[] = {
      {"a preview's style sheet", load("cross-site", "style", "no-cors"), true},
      {"a preview's script", load("cross-site", "script", "no-cors"), true},
      {"a preview's module script", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}, {"Origin", "null"}},
       true},
      {"another site's image", load("cross-site", "image", "no-cors"), true},
      {"another site's frame", load("cross-site", "iframe", "navigate"), true},
      {"another site's link", load("cross-site", "document", "navigate"), false},
      {"the console's own script", load("same-origin", "script", "no-cors"), false},
      {"a page on another port of this host", load("same-site", "style", "no-cors"), false},
      {"an address typed", load("none", "document", "navigate"), false},
      {"no browser headers", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cross_site_load(request_with(c.headers)), c.other);
  }
}

// What Chromium sends for each way a page is opened.
TEST(CrossSiteTest, OwnNavigations) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool own;
  };
  // The defaults describe opening a whole page, so a case that varies just the site passes one
  // argument.
  auto nav = [](const char* site, const char* dest = "document", const char* mode = "navigate") {
    return std::vector<std::pair<std::string, std::string>>{
        {"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}};
  };
  // The site must be "none" or "same-origin", and the page must open as a document: a frame of the
  // console's own page is no own navigation, although its site and mode fit. Letter case does not
  // matter. Missing headers give false, so an own navigation has to be shown by the request and is
  // not assumed, unlike in the first test, where silence is accepted.
  const Case cases[] = {
      {"an address typed", nav("none"), true},
      {"a link of the console's page", nav("same-origin"), true},
      {"upper case", nav("Same-Origin", "Document", "Navigate"), true},
      {"a link of another site", nav("cross-site"), false},
      {"a link of a sandboxed page", nav("cross-site"), false},
      {"a link of this host on another port", nav("same-site"), false},
      {"a frame of the console's page", nav("same-origin", "iframe"), false},
      {"a script of the console's page", nav("same-origin", "script", "no-cors"), false},
      {"a fetch of the console's page", nav("same-origin", "empty", "cors"), false},
      {"no browser headers", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own_navigation(request_with(c.headers)), c.own);
  }
}

}  // namespace
}  // namespace zuvo::net
