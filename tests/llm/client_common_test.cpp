/*
 * Checks two client helpers: one decides whether a host is the local machine, the other logs a
 * warning when an API key would travel over plain HTTP to any other host.
 */
#include "llm/client_common.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::llm {
namespace {

TEST(ClientCommon, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},
      {"[::1]", true},     {"10.0.0.1", false}, {"127.0.0.1.evil.com", false}, {"example.com", false}, {"", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(is_loopback_host(host), want) << host;
}

TEST(ClientCommon, KeyInClearWarnsOnlyForOutsideHttp) {
  struct Case {
    const char* url;
    const char* key;
    bool warns;
  };
  const Case cases[] = {
      {"http://api.example.com/v1", "sk-1", true},
      {"HTTP://10.1.2.3:8080", "sk-1", true},
      {"http://user@api.example.com/v1", "sk-1", true},
      {"https://api.example.com/v1", "sk-1", false},
      {"http://127.0.0.1:11434/v1", "sk-1", false},
      {"http://localhost:1234/v1", "sk-1", false},
      {"http://[::1]:8080/v1", "sk-1", false},
      {"http://api.example.com/v1", "", false},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    warn_if_key_in_clear(log.logger(), "openai_compat", c.url, c.key);
    const std::vector<std::string> lines = log.lines();
    // Asserted, not just expected, because lines[0] is read below.
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << c.url;
    if (c.warns) {
      EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
      // The warning itself must not leak secrets: neither the key nor the user part of the URL may
      // appear in it.
      EXPECT_EQ(lines[0].find("sk-1"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find("user@"), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace zuvo::llm
