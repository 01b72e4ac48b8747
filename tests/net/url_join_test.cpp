#include "net/url_join.h"

#include <gtest/gtest.h>

namespace zuvo::net {
namespace {

TEST(JoinUrl, OneSlashBetweenBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/v1", "/chat/completions", "http://127.0.0.1:9/v1/chat/completions"},
      {"http://127.0.0.1:9/v1/", "/chat/completions", "http://127.0.0.1:9/v1/chat/completions"},
      {"http://127.0.0.1:9/v1//", "chat/completions", "http://127.0.0.1:9/v1/chat/completions"},
      {"http://127.0.0.1:9", "/v1/messages", "http://127.0.0.1:9/v1/messages"},
      {"http://127.0.0.1:9/", "//api/tags", "http://127.0.0.1:9/api/tags"},
      {"http://127.0.0.1:9/v1/", "", "http://127.0.0.1:9/v1"},
      {"", "/models", "/models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(join_url(c.base, c.path), c.want);
  }
}

}  // namespace
}  // namespace zuvo::net
