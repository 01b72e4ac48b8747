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
      // A query of the base address stays at the end.
      {"https://h.example/v1?api-version=2024-06-01", "/chat/completions",
       "https://h.example/v1/chat/completions?api-version=2024-06-01"},
      {"https://h.example/v1/?api-version=X", "/models", "https://h.example/v1/models?api-version=X"},
      {"https://h.example/v1?api-version=X&x=1", "embeddings", "https://h.example/v1/embeddings?api-version=X&x=1"},
      {"https://h.example/v1?api-version=X", "/api/show?name=m", "https://h.example/v1/api/show?name=m&api-version=X"},
      {"https://h.example/v1?api-version=X", "", "https://h.example/v1?api-version=X"},
      {"https://h.example/v1?", "/models", "https://h.example/v1/models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(join_url(c.base, c.path), c.want);
  }
}

}  // namespace
}  // namespace zuvo::net
