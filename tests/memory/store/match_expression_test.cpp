/*
 * Checks how search text becomes a full-text query. The text is split at blanks into words, each
 * quoted so that it is matched literally, and the words are joined so that all are required or any
 * may match. Text with more distinct words than the bound of 64 is a passage, cut down to its best
 * 64 words.
 */
#include "memory/store/match_expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zuvo::memory {
namespace {

TEST(MatchExpression, QuotesEveryWordSoNothingIsQuerySyntax) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Double quotes inside a word are removed, and a word made only of them disappears, so three
  // quotes give an empty expression while blank text comes back as it was. The x delimiter is
  // needed where the expected text itself holds a parenthesis followed by a quote.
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

// "w00 w01 ... w<n-1>": n distinct words of three letters.
std::string numbered_words(int n) {
  // Up to n = 100 the words are equally long, so length can't rank them and their order in the
  // text decides. The trailing blank lets a caller append another word directly.
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("w{:02} ", i);
  return out;
}

TEST(MatchExpression, APassageIsSearchedByItsMostTellingWordsOfWhichAnyMayMatch) {
  const std::string long_word(kMaxPassageWordBytes + 1, 'x');
  std::string echoes;
  // Two spellings that differ only in case count as one distinct word, and the first one seen,
  // "Echo", is kept.
  for (int i = 0; i < 100; ++i) echoes += i % 2 ? "echo " : "Echo ";
  struct Case {
    std::string name;
    std::string text;
    bool any;
    std::vector<std::string> first;  // the words chosen first, in order
    std::size_t count;
    std::vector<std::string> absent;
  };
  // With "ambiguity" there are 66 distinct words, so the last two, w63 and w64, drop out.
  // Repeating w00 leaves 65 distinct words but ranks it behind the 64 said once, so w00 is the one
  // dropped.
  const Case cases[] = {
      {"as many distinct words as the bound: all required", numbered_words(64), false, {"w00", "w01"}, 64, {}},
      {"one more: a passage", numbered_words(65), true, {"w00", "w01"}, 64, {"w64"}},
      {"the longest first", numbered_words(65) + "ambiguity", true, {"ambiguity", "w00"}, 64, {"w63", "w64"}},
      {"a repeated word after those said once", "w00 " + numbered_words(65), true, {"w01", "w02"}, 64, {"w00"}},
      {"a word over the byte bound is left out of a passage", numbered_words(65) + long_word, true, {"w00"}, 64,
       {long_word}},
      {"but kept among search words", "find " + long_word, false, {"find", long_word}, 2, {}},
      {"many words but few distinct ones stay search words", echoes, false, {"Echo"}, 1, {}},
  };
  for (const Case& c : cases) {
    const SearchWords words = search_words(c.text);
    EXPECT_EQ(words.any, c.any) << c.name;
    EXPECT_EQ(words.words.size(), c.count) << c.name;
    // The size checks above don't stop the test, so the loop is also bounded by the words actually
    // returned.
    for (std::size_t i = 0; i < c.first.size() && i < words.words.size(); ++i) {
      EXPECT_EQ(words.words[i], c.first[i]) << c.name;
    }
    for (const std::string& w : c.absent) {
      EXPECT_EQ(std::find(words.words.begin(), words.words.end(), w), words.words.end()) << c.name << ": " << w;
    }
  }
  // With any set the words are joined by OR; otherwise a blank joins them and all are required.
  EXPECT_EQ(build_match_expression(SearchWords{.words = {"a", "b"}, .any = true}), R"("a" OR "b")");
  EXPECT_EQ(build_match_expression(SearchWords{.words = {"a", "b"}, .any = false}), R"("a" "b")");
}

}  // namespace
}  // namespace zuvo::memory
