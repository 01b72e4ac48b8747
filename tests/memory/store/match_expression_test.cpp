#include "memory/store/match_expression.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvo::memory {
namespace {

TEST(MatchExpression, QuotesEveryWordSoNothingIsQuerySyntax) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"hello world", R"("hello" "world")"},
      {"  padded\tand\nsplit  ", R"("padded" "and" "split")"},
      {"cats AND dogs", R"("cats" "AND" "dogs")"},
      {"a OR b NOT c", R"("a" "OR" "b" "NOT" "c")"},
      {"NEAR(one two)", R"x("NEAR(one" "two)")x"},
      {"prefix*", R"("prefix*")"},
      {"content:secret", R"("content:secret")"},
      {"{content} : x", R"("{content}" ":" "x")"},
      {"^start", R"("^start")"},
      {R"(say"hi")", R"("sayhi")"},
      {R"("" word "")", R"("word")"},
      {R"(""")", ""},
      {"公园 散步", R"("公园" "散步")"},
      {"   ", "   "},  // no word: unchanged
      {"\t\n", "\t\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_match_expression(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zuvo::memory
