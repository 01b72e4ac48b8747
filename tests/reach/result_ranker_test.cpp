/*
 * Fixes the numbers behind the ranking of search hits. Hits are scored against a constant time, so
 * the expected values can be worked out by hand from term matches, age, source and snippet length.
 * The later tests check that rank sorts by that score and keeps one hit per normalised address,
 * and which spellings of an address count as the same.
 */
#include "reach/result_ranker.h"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "base/text.h"
#include "reach_fixture.h"

namespace zuvo::reach {
namespace {

using testing::hit;
using namespace std::chrono_literals;

// A fixed point 54 years of 365 days after Time{}. Passing it in keeps the freshness part
// independent of the clock.
const Time kNow = Time{} + std::chrono::hours(24 * 365 * 54);
// At 25 bytes this is past the 20-byte mark for short snippets, and it contains none of the query
// words used with it, so matches come from the title alone.
constexpr std::string_view kLongSnippet = "twenty bytes or more here";

// A term found in the title is worth 0.7 divided by the number of terms, one found just in the
// snippet 0.5 divided by it. "fast thing" matches one of the two terms of "fast json": 0.7 / 2 =
// 0.35. Source weight and the 0.7 factor for snippets under 20 bytes multiply the result: 0.7 *
// 0.7 = 0.49. These hits are undated and gain nothing for freshness.
TEST(ResultRankerTest, ScoresByRelevanceFreshnessSourceAndSnippetLength) {
  const ResultRanker ranker;
  struct Case {
    const char* name;
    SearchResult r;
    std::string query;
    double want;
  } cases[] = {
      {"every term in the title", hit("fast json parser", "u1", std::string(kLongSnippet), "web"), "fast json", 0.7},
      {"terms only in the snippet", hit("other", "u2", "about fast json things", "web"), "fast json", 0.5},
      {"half the terms, in the title", hit("fast thing", "u3", std::string(kLongSnippet), "web"), "fast json", 0.35},
      {"a term counts once", hit("json json json", "u4", std::string(kLongSnippet), "web"), "json fast", 0.35},
      {"a repeated query word counts twice", hit("json", "u5", std::string(kLongSnippet), "web"), "json json", 0.7},
      {"github weight", hit("fast json", "u6", std::string(kLongSnippet), "github"), "fast json", 0.7 * 0.95},
      {"arxiv weight", hit("fast json", "u7", std::string(kLongSnippet), "arxiv"), "fast json", 0.7 * 0.9},
      {"unknown source unweighted", hit("fast json", "u8", std::string(kLongSnippet), "gopher"), "fast json", 0.7},
      {"19-byte snippet", hit("fast json", "u9", "nineteen bytes here", "web"), "fast json", 0.7 * 0.7},
      {"20-byte snippet", hit("fast json", "u10", "twenty bytes here!!!", "web"), "fast json", 0.7},
      {"query of spaces, undated", hit("fast json", "u11", std::string(kLongSnippet), "web"), "   ", 0},
      {"upper-case query and title", hit("FAST Json", "u12", std::string(kLongSnippet), "web"), "Fast JSON", 0.7},
  };
  for (const Case& c : cases) {
    // The terms are lowered and split here, before score sees them; the upper-case title in the
    // last case shows that score lowers the hit's text itself.
    const std::vector<std::string> terms = fields(to_lower(c.query));
    EXPECT_NEAR(ranker.score(c.r, terms, kNow), c.want, 1e-9) << c.name;
  }
}

TEST(ResultRankerTest, FreshnessDecaysOverAYear) {
  const ResultRanker ranker;
  SearchResult today = hit("x", "u", std::string(kLongSnippet), "web");
  today.published_at = kNow;
  SearchResult year_old = today;
  year_old.published_at = kNow - std::chrono::hours(24 * 365);
  SearchResult future = today;
  future.published_at = kNow + std::chrono::hours(24 * 365);
  // With no terms the relevance part is 0, which leaves freshness alone: 0.15 * exp(-age / 365
  // days), so 0.15 today and about 0.055 after a year.
  EXPECT_NEAR(ranker.score(today, {}, kNow), 0.15, 1e-9);
  EXPECT_NEAR(ranker.score(year_old, {}, kNow), 0.15 * std::exp(-1.0), 1e-9);
  // A date in the future is not capped at today's value, so such a hit scores higher.
  EXPECT_GT(ranker.score(future, {}, kNow), 0.15);
  // The best possible hit: dated now, every term in the title, a long snippet.
  EXPECT_NEAR(ranker.score(today, {"x"}, kNow), 0.85, 1e-9);
}

TEST(ResultRankerTest, RanksBestFirstAndKeepsTheBestOfEachAddress) {
  const ResultRanker ranker;
  std::vector<SearchResult> in = {
      hit("weak", "https://www.Example.com/page/", "nothing relevant in here at all", "web"),
      hit("rust json", "https://example.com/other", "rust json crate with long text", "github"),
      hit("json", "http://example.com/page", "json parsing library for you", "web"),
      hit("json parsing", "example.com/PAGE", "json parsing library for you", "web"),
      hit("query stays", "https://example.com/page?x=1", "json parsing library for you", "web"),
  };
  // Three of the five hits share one normalised address and score 0, 0.35 + 0.25 = 0.6 and 0.7, so
  // the last one stays. "query stays" has both terms in its snippet for 0.5, and "rust json" gets
  // 0.35 * 0.95 = 0.3325.
  const std::vector<SearchResult> out = ranker.rank(in, "json parsing", kNow);
  ASSERT_EQ(out.size(), 3u);
  // example.com/page in four spellings: only the best ("json parsing" in the title) stays.
  EXPECT_EQ(out[0].title, "json parsing");
  EXPECT_NEAR(out[0].score, 0.7, 1e-9);
  EXPECT_EQ(out[1].title, "query stays");
  EXPECT_EQ(out[2].title, "rust json");
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i - 1].score, out[i].score);
  EXPECT_TRUE(ranker.rank({}, "x", kNow).empty());
}

TEST(ResultRankerTest, NormalisesAddressesForDeDuplication) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://www.Example.com/A/", "example.com/a"},
      {"http://example.com/a", "example.com/a"},
      {"HTTPS://example.com/a", "https://example.com/a"},  // the prefixes compare case-sensitively
      {"https://http://x", "x"},                           // each prefix once, in order
      {"example.com/a//", "example.com/a/"},               // one trailing slash
      {"https://example.com/a#frag", "example.com/a#frag"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_url(c.url), c.key) << c.url;
}

}  // namespace
}  // namespace zuvo::reach
