#include "base/named_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo {
namespace {

constexpr std::string_view kCutKey = "sk-cutKEY-Bravo4412";

SecretsSource cut_secrets() {
  return [] {
    KnownSecrets s;
    s.add("llm.api_key", std::string(kCutKey));
    s.add(address_secrets("postgres://pg:Pg-secret-99@db/zuvo", "memory.postgres_url"));
    return s;
  };
}

// Each cut is that of the text named whole: a secret across the cut leaves no piece of itself (a
// name may be cut), a text that fits stays whole with its secrets named, and without secrets each
// is the plain cut.
TEST(NamedCut, CutsTheTextNamedWhole) {
  const std::string key(kCutKey);
  const std::string a199(199, 'a');
  struct Case {
    std::string text;
    std::size_t size;
    std::string truncated;  // truncate_named
    std::string cut;        // cut_named
    std::string runes;      // truncate_named_runes
  };
  const std::vector<Case> cases = {
      {std::string(190, 'a') + key + " tail", 200, std::string(190, 'a') + "[secret:ll...",
       std::string(190, 'a') + "[secret:ll", std::string(190, 'a') + "[secret:ll..."},
      {a199 + key, 200, a199 + "[...", a199 + "[", a199 + "[..."},
      {std::string(200, 'a') + key, 200, std::string(200, 'a') + "...", std::string(200, 'a'),
       std::string(200, 'a') + "..."},
      {"short " + key, 200, "short [secret:llm.api_key]", "short [secret:llm.api_key]", "short [secret:llm.api_key]"},
      {"pg postgres://pg:Pg-secret-99@db", 20, "pg postgres://pg:[se...", "pg postgres://pg:[se",
       "pg postgres://pg:[se..."},
      {"密钥" + key, 4, "密\xe9...", "密\xe9", "密钥[secr..."},
      {"", 5, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_named(cut_secrets(), c.text, c.size), c.truncated);
    EXPECT_EQ(cut_named(cut_secrets(), c.text, c.size), c.cut);
    EXPECT_EQ(truncate_named_runes(cut_secrets(), c.text, c.size + (c.text.starts_with("密") ? 3 : 0)), c.runes);
  }
  EXPECT_EQ(truncate_named({}, "abc" + key, 5), "abcsk...");
  EXPECT_EQ(cut_named({}, "abc" + key, 5), "abcsk");
  EXPECT_EQ(truncate_named_runes({}, "密钥" + key, 3), "密钥s...");
}

}  // namespace
}  // namespace zuvo
