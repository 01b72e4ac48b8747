// Telling another site's browser request from the server's own pages.
#include <gtest/gtest.h>

#include "net/cross_site.h"

namespace zuvo::net {
namespace {

TEST(CrossSiteTest, OriginsAndFetchMetadata) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;           // under OpaqueOrigin::kRefuse
    bool refused_lenient;   // under OpaqueOrigin::kAllowOwnReferer
  };
  const Case cases[] = {
      {"no browser headers", {}, false, false},
      {"own origin", {{"Origin", "http://127.0.0.1:24088"}}, false, false},
      {"own origin, other case", {{"Origin", "http://LOCALHOST:24088"}, {"Host", "localhost:24088"}}, false, false},
      {"another site", {{"Origin", "http://evil.example"}}, true, true},
      {"another port", {{"Origin", "http://127.0.0.1:1"}}, true, true},
      {"opaque origin", {{"Origin", "null"}}, true, true},
      {"opaque origin, own referer", {{"Origin", "null"}, {"Referer", "http://127.0.0.1:24088/project/x/"}}, true, false},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, false, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true, true},
      {"cross-site, own referer", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:24088/"}}, true, false},
      {"cross-site, foreign referer", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/127.0.0.1:24088"}},
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.headers.set("Host", "127.0.0.1:24088");
    for (const auto& [k, v] : c.headers) req.headers.set(k, v);
    EXPECT_EQ(cross_site_request(req, OpaqueOrigin::kRefuse), c.refused);
    EXPECT_EQ(cross_site_request(req, OpaqueOrigin::kAllowOwnReferer), c.refused_lenient);
  }
}

}  // namespace
}  // namespace zuvo::net
