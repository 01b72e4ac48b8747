/*
 * Checks how the router picks channels for a query, merges and ranks their hits, and writes
 * results and errors as JSON. Scripted channels stand in for the services: they return fixed hits
 * or errors, may wait first, and record the limits they were given. A search over several channels
 * drops those that fail or come too late and logs a failure, while a search of one named channel
 * reports its error to the caller. The JSON is compared as exact text.
 */
#include "reach/search_router.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "reach_fixture.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace zuvo::reach {
namespace {

using testing::hit;
using testing::ScriptedChannel;
using namespace std::chrono_literals;

class SearchRouterTest : public ::testing::Test {
 protected:
  // Returns the same object the router holds, so a test can change its error or delay after
  // registration and read its limits later.
  std::shared_ptr<ScriptedChannel> add(std::string name, std::vector<SearchResult> hits = {}, bool available = true) {
    auto c = std::make_shared<ScriptedChannel>(std::move(name), std::move(hits), available);
    router_.register_channel(c);
    return c;
  }
  // Keeps the router's order, so the comparisons check the order of the channels as well as the
  // choice.
  std::vector<std::string> chosen(std::string_view query) const {
    std::vector<std::string> names;
    for (const ChannelPtr& c : router_.select_channels(query)) names.push_back(c->name());
    return names;
  }

  // Must stay declared before router_: members are initialised in this order, and router_ takes
  // its logger from log_.
  zuvo::testing::LogCapture log_;
  SearchRouter router_{ResultRanker(), log_.logger()};
};

TEST_F(SearchRouterTest, ChoosesChannelsByKeywords) {
  add("web");
  add("github");
  add("arxiv");
  EXPECT_TRUE(log_.has({"registered search channel", "name=arxiv"}));
  struct Case {
    const char* query;
    std::vector<std::string> want;  // in table (name) order
  } cases[] = {
      {"find papers about protein folding", {"arxiv", "web"}},
      {"best json parsing library", {"github", "web"}},
      {"weather tomorrow", {"web"}},
      {"GitHub Repo", {"github", "web"}},
      {"a report on encoding", {"github", "web"}},  // plain substrings: "repo", "code"
      {"开源代码 论文", {"arxiv", "github", "web"}},
  };
  // Upper case in the query makes no difference, and a match inside a longer word counts: "repo"
  // within "report" is enough to choose github. In this table web is chosen whatever the query
  // says.
  for (const Case& c : cases) EXPECT_EQ(chosen(c.query), c.want) << c.query;
}

TEST_F(SearchRouterTest, OtherChannelsFillUpAndUnavailableOnesAreSkipped) {
  add("alpha");
  add("beta");
  add("gamma");
  // Being unavailable, delta uses up none of the three places; otherwise gamma, which follows it
  // by name, would be pushed out.
  add("delta", {}, false);
  add("zeta");
  // Walked in name order: alpha, beta, gamma fill three places; zeta comes too late; delta is off.
  EXPECT_EQ(chosen("anything"), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // A second router is needed because channels are added to a router and this case must have none
  // of the earlier ones.
  SearchRouter only_keyword_channels(ResultRanker(), log_.logger());
  only_keyword_channels.register_channel(std::make_shared<ScriptedChannel>("rss", std::vector<SearchResult>{}));
  only_keyword_channels.register_channel(std::make_shared<ScriptedChannel>("youtube", std::vector<SearchResult>{}));
  // No keyword matches: every available channel is asked.
  EXPECT_EQ(only_keyword_channels.select_channels("weather").size(), 2u);
}

TEST_F(SearchRouterTest, MergesRanksAndCutsTheChannelsHits) {
  auto web = add("web", {hit("json one", "https://a.example/1", "json text long enough here", "web"),
                         hit("nothing", "https://a.example/2", "unrelated words only here", "web"),
                         hit("json dup", "http://www.a.example/1/", "json text long enough here", "web")});
  auto github = add("github", {hit("json lib", "https://gh.example/x", "json library repo long text", "github"),
                               hit("json two", "https://gh.example/y", "short", "github"),
                               hit("other", "https://gh.example/z", "code code code code code", "github")});
  auto arxiv = add("arxiv", {hit("json paper", "https://ax.example/p", "json research long text here", "arxiv")});

  // "library" and "code" bring in github beside web. The two channels offer six hits, so the limit
  // of 3 has to cut the merged list.
  auto three = router_.search(Context::background(), "json library code", 3);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  // By the ranker's numbers "json lib" has one of three terms in the title and one in the snippet:
  // (0.7 + 0.5) / 3 * 0.95 = 0.38. "json one" has just the title match, 0.7 / 3 = 0.23.
  EXPECT_EQ((*three)[0].title, "json lib");
  for (std::size_t i = 1; i < three->size(); ++i) EXPECT_GE((*three)[i - 1].score, (*three)[i].score);
  EXPECT_TRUE(arxiv->limits().empty());  // no research word: arxiv not asked
  // The caller's limit is also handed to the channel; it is not applied to the merged list alone.
  EXPECT_EQ(web->limits(), std::vector<int64_t>{3});

  // Limits of 0 and below ask each channel for 10.
  for (int64_t limit : {0, -5}) {
    auto all = router_.search(Context::background(), "json library", limit);
    ASSERT_TRUE(all.has_value());
    // The count also shows that arxiv was left out again, since its paper would make six.
    EXPECT_EQ(all->size(), 5u);  // six hits, one a duplicate address
    EXPECT_EQ(github->limits().back(), 10);
  }
}

TEST_F(SearchRouterTest, FailingAndSlowChannelsAreLeftOut) {
  auto web = add("web", {hit("json", "https://w.example", "json text long enough here", "web")});
  auto github = add("github");
  // The error stays set until it is changed, so it is cleared further down before the slow case.
  github->fail_with("github search: status 403");
  auto ok = router_.search(Context::background(), "json code", 10);
  ASSERT_TRUE(ok.has_value());
  // One failing channel does not fail the search; web's hit still comes back and the failure goes
  // to the log.
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE(log_.has({"channel search error", "status 403"}));

  // A channel that answers only after the caller's deadline is left out; the search ends at the deadline.
  github->fail_with("");
  // The delay is twice the bound checked below, so a search that sat it out would fail the time
  // check even on a fast machine.
  github->delay(2 * zuvo::testing::kWait);
  const auto start = std::chrono::steady_clock::now();
  auto bounded = router_.search(Context::background().with_timeout(300ms), "json code", 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, zuvo::testing::kWait) << "the search waited for the slow channel";
  // Reaching the deadline is not an error for the caller: the hit that web delivered in time is
  // returned.
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->size(), 1u);

  web->fail_with("duckduckgo search: refused");
  // Without the delay the refusal comes at once, and this call has no deadline to cut a wait
  // short.
  github->delay(0ms);
  github->fail_with("github search: refused");
  // When the chosen channels all fail, the result is an empty list, written as null. The error
  // object is for a router that has no channel to ask.
  EXPECT_EQ(router_.search_json(Context::background(), "json code", 10), "null");
}

TEST_F(SearchRouterTest, SingleChannelSearchIsUnrankedAndNamesItsFailures) {
  // The second hit matches the query far better, so a ranked search would put it first. The order
  // and the zero scores below show that neither ranking nor scoring took place.
  add("web", {hit("b", "https://b", "", "web"), hit("a exact", "https://a", "a exact words here long", "web")});
  add("arxiv", {}, false);
  auto raw = router_.search_channel(Context::background(), "web", "a exact", 0);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[0].title, "b");
  EXPECT_EQ((*raw)[0].score, 0);

  // An unknown name and a channel that is switched off give different messages. Names are compared
  // with their case, so "Web" is not found although "web" is registered.
  EXPECT_EQ(router_.search_channel_json(Context::background(), "rss", "q", 5),
            R"({"error": "channel not found: rss"})");
  EXPECT_EQ(router_.search_channel_json(Context::background(), "arxiv", "q", 5),
            R"({"error": "channel not available: arxiv"})");
  EXPECT_EQ(router_.search_channel_json(Context::background(), "Web", "q", 5), R"({"error": "channel not found: Web"})");
}

TEST_F(SearchRouterTest, JsonFormsKeepTheirExactShape) {
  SearchRouter empty(ResultRanker(), log_.logger());
  EXPECT_EQ(empty.search_json(Context::background(), "x", 5), R"({"error": "no available search channels"})");

  // The title, address and snippet carry characters that need care in JSON: angle brackets, an
  // ampersand, quotes and the line separator U+2028.
  SearchResult dated = hit("<b>&", "https://x/\"q\"", "line\u2028sep", "web");
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and the extra 500 ms must print as ".5" without
  // trailing zeros.
  dated.published_at = Time{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(500);
  SearchResult undated = hit("t", "u", "s", "github");
  undated.score = 0.25;
  EXPECT_EQ(results_json({dated, undated}),
            R"([{"title":"\u003cb\u003e\u0026","url":"https://x/\"q\"","snippet":"line\u2028sep","source":"web",)"
            R"("score":0,"published_at":"2023-11-14T22:13:20.5Z"},)"
            R"({"title":"t","url":"u","snippet":"s","source":"github","score":0.25,)"
            R"("published_at":"0001-01-01T00:00:00Z"}])");
  EXPECT_EQ(results_json({}), "null");

  // An error that quotes an address still makes a valid object.
  const std::string err = error_json("Get \"http://x/?q=\\\"\": refused\n");
  // Parsing the text back and comparing the message shows that quotes, backslashes and the line
  // break survive. The error form has a space after its colon, unlike the result list.
  auto parsed = json_parse(err);
  ASSERT_TRUE(parsed.has_value()) << err;
  EXPECT_EQ((*parsed)["error"], "Get \"http://x/?q=\\\"\": refused\n");
  EXPECT_TRUE(err.starts_with("{\"error\": \""));
}

// The channels are registered out of order on purpose: both the list and the health report come
// back sorted by name.
TEST_F(SearchRouterTest, ListsChannelsAndTheirHealth) {
  add("web");
  add("github");
  add("arxiv");
  add("rss", {}, false);
  EXPECT_EQ(router_.available_channels(), (std::vector<std::string>{"arxiv", "github", "web"}));
  EXPECT_EQ(router_.doctor_json(), R"({"arxiv":"ok","github":"ok","rss":"unavailable","web":"ok"})");
  // channels() counts rss as well, although it is unavailable and missing from
  // available_channels().
  EXPECT_EQ(router_.channels().size(), 4u);
}

}  // namespace
}  // namespace zuvo::reach
