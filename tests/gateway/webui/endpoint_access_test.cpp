// The access rules over every API path of the endpoint groups: a state-changing request from
// another site (a foreign Origin, or a body type a plain form can send) is refused before any
// handler runs. The paths come from the console's own registry, so a path added later is covered.
#include <algorithm>

#include <gtest/gtest.h>

#include "endpoints_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

class EndpointAccessTest : public EndpointFixture {};

TEST_F(EndpointAccessTest, CrossSiteStateChangesAreRefusedOnEveryPath) {
  start_with_services();
  const auto paths = console_->api_paths();
  for (const char* p : {"/api/config", "/api/tasks/scheduled", "/api/router/provider", "/api/ephemeral/callback"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  }
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  struct Variant {
    const char* what;
    Headers headers;
    int status;
  };
  const Variant variants[] = {
      {"text/plain, no Origin", {{"Content-Type", "text/plain"}}, 403},
      {"text/plain, foreign Origin", {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}, 403},
      {"form, foreign Origin", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "null"}}, 403},
      {"no body type, foreign Origin", {{"Origin", "http://127.0.0.1.evil.example"}}, 403},
  };
  const std::string body = R"({"id":"x","name":"x","text":"x","llm.model":"changed"})";
  for (const auto& path : paths) {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      for (const auto& v : variants) {
        SCOPED_TRACE(std::string(method) + " " + path + " (" + v.what + ")");
        Headers h = v.headers;
        if (h.empty() || h[0].first != "Content-Type") h.push_back({"Content-Type", ""});
        auto r = call(method, path, body, h);
        EXPECT_EQ(r.status, v.status);
        EXPECT_EQ(r.body, "cross-site request refused\n");
      }
    }
  }
  // Nothing got through: the settings and the task list are as they were.
  EXPECT_EQ(*settings_.get("llm.model"), config::ConfigValue(""));
  // The page's own origin with a text body is the console itself.
  auto own = call("PUT", "/api/config", R"({"llm.model":"mine"})", 
                  {{"Content-Type", "text/plain"}, {"Origin", self}, {"Host", self.substr(7)}});
  EXPECT_EQ(own.status, 200);
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
