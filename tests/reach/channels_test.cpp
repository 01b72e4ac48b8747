/*
 * Runs the arXiv, GitHub and web channels over real HTTP against a scripted FakeServer. A test
 * installs an answer for a path, points a channel at the server's address and searches, then
 * checks the hits or the error text, and in several cases the request the server recorded.
 * Requests are fetched by their number since the server started, so the order of searches within a
 * test matters. The last test joins the three channels through a SearchRouter and uses a second
 * server and a shorter client timeout to make one of them fail.
 */
#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/text.h"
#include "reach/channels/arxiv_channel.h"
#include "reach/channels/channel_client.h"
#include "reach/channels/github_channel.h"
#include "reach/channels/web_channel.h"
#include "reach/search_router.h"
#include "reach_fixture.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/waits.h"

namespace zuvo::reach {
namespace {

using testing::fixture;
using zuvo::testing::FakeServer;
using namespace std::chrono_literals;

using zuvo::testing::reply_body;

// gtest builds a new fixture object for each test, so request numbers start again at 1 and no
// handler carries over from another test.
class ChannelsTest : public ::testing::Test {
 protected:
  // The generous kWait timeout keeps a slow machine from turning an expected answer into a
  // timeout.
  std::shared_ptr<const net::HttpClient> client_ = make_channel_client(zuvo::testing::kWait);
  FakeServer server_;
};

// The limit of 0 passed here becomes max_results=10 in the request checked at the end.
TEST_F(ChannelsTest, ArxivReadsTheAtomFeed) {
  server_.on("GET", "/api/query", reply_body("application/atom+xml", fixture("arxiv_feed.xml")));
  ArxivChannel arxiv(server_.base_url(), client_);
  auto hits = arxiv.search(Context::background(), "protein folding", 0);
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  const SearchResult& first = (*hits)[0];
  // The title keeps the feed's line break and indent; the channel does not fold white space in it.
  EXPECT_EQ(first.title, "Protein Folding with\n  Deep Networks");
  EXPECT_EQ(first.url, "http://arxiv.org/abs/2401.00001v1");  // the abs/ link, though not the first
  // The snippet is the author list in brackets followed by the summary. Three names are written
  // out, and "et al." stands for the rest.
  EXPECT_EQ(first.snippet,
            "[Alice Ng, Bo Li, Chen Wu, et al.] We study protein folding & structure prediction with deep networks.");
  EXPECT_EQ(first.source, "arxiv");
  EXPECT_EQ(format_rfc3339_nano(first.published_at), "2024-01-02T10:00:00Z");
  const SearchResult& second = (*hits)[1];
  EXPECT_EQ(second.url, "http://arxiv.org/pdf/2402.00002v2");  // no match: the first link
  EXPECT_EQ(second.snippet, "Short.");
  // An entry without a usable date still counts as a hit; its time stays zero, which is_zero
  // recognises.
  EXPECT_TRUE(is_zero(second.published_at));

  auto req = server_.wait_for_request(1);
  ASSERT_TRUE(req.has_value());
  // The space in the query is sent as "+", while the colon after "all" stays unescaped.
  EXPECT_EQ(req->target, "/api/query?search_query=all:protein+folding&start=0&max_results=10&sortBy=relevance");
}

TEST_F(ChannelsTest, ArxivCutsLongSummariesAndRefusesWhatIsNoFeed) {
  AtomEntry e;
  // The limit is 300 bytes including the dots: 400 bytes become 297 plus "...", while exactly 300
  // pass through uncut.
  e.summary = std::string(400, 'a');
  EXPECT_EQ(arxiv_result(e).snippet, std::string(297, 'a') + "...");
  e.summary = std::string(300, 'b');
  EXPECT_EQ(arxiv_result(e).snippet, std::string(300, 'b'));

  // Three ways to be no feed: markup with another root element, a feed that stops inside a title,
  // and plain text. They must give an error, not an empty list that looks like a search without
  // hits.
  const char* bad[] = {"<html><body>Rate limited</body></html>", "<feed><entry><title>cut", "not xml at all"};
  for (const char* body : bad) {
    // Registering the same method and path again replaces the earlier answer, so each round sees
    // its own body.
    server_.on("GET", "/api/query", reply_body("text/html", body));
    auto r = ArxivChannel(server_.base_url(), client_).search(Context::background(), "x", 3);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().text().starts_with("arxiv parse: ")) << r.error().text();
  }
  // Nothing is expected to listen on port 1, so the request itself fails. The prefix is then
  // "arxiv search: ", which keeps transport failures apart from "arxiv parse: ".
  auto down = ArxivChannel("http://127.0.0.1:1", client_).search(Context::background(), "x", 3);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().text().starts_with("arxiv search: ")) << down.error().text();
}

TEST_F(ChannelsTest, GitHubReadsTheRepositorySearch) {
  server_.on("GET", "/search/repositories", reply_body("application/json", fixture("github_repos.json")));
  // The first argument is the token. It is empty here, so no Authorization header may be sent, as
  // checked below.
  GitHubChannel github("", server_.base_url(), client_);
  // A limit of 100 is cut to per_page=30. The two plus signs of "c++" must go out as %2B, because
  // a bare "+" in a query string stands for a space.
  auto hits = github.search(Context::background(), "json c++", 100);
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].title, "nlohmann/json");
  EXPECT_EQ((*hits)[0].url, "https://github.com/nlohmann/json");
  // The snippet is put together from the language in brackets, the description and the star count.
  EXPECT_EQ((*hits)[0].snippet, "[C++] JSON for Modern C++ (⭐ 1200)");
  EXPECT_EQ(format_rfc3339_nano((*hits)[0].published_at), "2024-03-01T12:00:00Z");
  EXPECT_EQ((*hits)[1].snippet, "");  // no language, null description
  auto req = server_.wait_for_request(1);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->target, "/search/repositories?q=json+c%2B%2B&per_page=30&sort=stars");
  EXPECT_EQ(req->header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(req->header("Authorization"), "");

  (void)github.search(Context::background(), "x", 0);
  // A limit of 0 falls back to 10 results, as in the arXiv channel.
  EXPECT_EQ(server_.wait_for_request(2)->query_value("per_page"), "10");
  GitHubChannel keyed("tok", server_.base_url(), client_);
  (void)keyed.search(Context::background(), "x", 5);
  EXPECT_EQ(server_.wait_for_request(3)->header("Authorization"), "Bearer tok");
}

TEST_F(ChannelsTest, GitHubNamesBadStatusesAndMalformedAnswers) {
  // The body is valid JSON, so the error has to come from the status. The text names the status
  // and leaves out the service's own message.
  server_.on("GET", "/search/repositories", reply_body("application/json", R"({"message":"rate limited"})", 403));
  GitHubChannel github("", server_.base_url(), client_);
  auto forbidden = github.search(Context::background(), "x", 5);
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().text(), "github search: status 403");
  // This answer ends inside the items array, so it gets past the status check and fails in the
  // parser.
  server_.on("GET", "/search/repositories", reply_body("application/json", R"({"items": [)"));
  auto cut = github.search(Context::background(), "x", 5);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text().starts_with("github parse: ")) << cut.error().text();

  // Members of the wrong type fail the answer instead of being left empty.
  const char* mistyped[] = {
      R"({"items":[{"full_name":"a/b","stargazers_count":"many"}]})",
      R"({"items":[{"full_name":42}]})",
      R"({"items":[{"full_name":"a/b","updated_at":"yesterday"}]})",
      R"({"items":{"full_name":"a/b"}})",
      R"({"items":["a/b"]})",
  };
  // The cases cover a text star count, a numeric name, a string that is no date, an object in
  // place of the array and an array element that is no object. One bad member fails the whole
  // answer.
  for (const char* body : mistyped) {
    server_.on("GET", "/search/repositories", reply_body("application/json", body));
    auto r = github.search(Context::background(), "x", 5);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().text().starts_with("github parse: ")) << r.error().text();
  }
  // Null members are simply absent.
  server_.on("GET", "/search/repositories",
             reply_body("application/json", R"({"items":[{"full_name":"a/b","description":null,"language":null}]})"));
  auto nulls = github.search(Context::background(), "x", 5);
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  ASSERT_EQ(nulls->size(), 1u);
  EXPECT_EQ(nulls->at(0).title, "a/b");
}

// A feed whose connection fails after the last byte (the answer announced more than it sent) is
// used as far as it came.
TEST_F(ChannelsTest, ArxivUsesABodyThatBrokeOff) {
  const std::string feed = fixture("arxiv_feed.xml");
  // The feed is captured by value in both lambdas because the inner one writes the body after the
  // handler has returned.
  server_.on("GET", "/api/query", [feed](net::Request&) {
    net::Response r = net::Response::stream("application/atom+xml", [feed](net::ResponseWriter& w) { (void)w.write(feed); });
    // Announcing 100 bytes more than the writer sends makes the client see the body end too early,
    // although the XML itself is complete.
    r.content_length = feed.size() + 100;
    return r;
  });
  ArxivChannel arxiv(server_.base_url(), client_);
  auto hits = arxiv.search(Context::background(), "protein folding", 0);
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  // Both entries survive because the document was whole. A feed cut inside an element is refused,
  // as the test of bad bodies shows.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(hits->at(0).url, "http://arxiv.org/abs/2401.00001v1");
}

TEST_F(ChannelsTest, WebScrapesTheSearchPage) {
  server_.on("GET", "/html/", reply_body("text/html", fixture("ddg_page.html")));
  WebChannel web(WebChannelOptions{.page_url = server_.base_url()}, client_);
  auto hits = web.search(Context::background(), "fast json", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 3u);  // the piece without a link is skipped
  EXPECT_EQ((*hits)[0].title, "Fast JSON parsing");
  EXPECT_EQ((*hits)[0].url, "https://example.com/fast-json?a=1");
  EXPECT_EQ((*hits)[0].snippet, "A fast");
  EXPECT_EQ((*hits)[1].title, "a &amp; b");  // references are not decoded
  EXPECT_EQ((*hits)[1].url, "https://plain.example.org/page");
  EXPECT_EQ((*hits)[1].snippet, "");
  EXPECT_EQ((*hits)[2].snippet, "Third snippet text that is long enough.");
  EXPECT_EQ(server_.wait_for_request(1)->target, "/html/?q=fast+json");
  EXPECT_EQ(server_.wait_for_request(1)->header("User-Agent"), "ZUVOLANT/1.0");

  // The page still holds three usable results, so the limit of 2 is what cuts the list.
  auto two = web.search(Context::background(), "fast json", 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);

  // Unlike the GitHub channel, a 500 is not reported as an error here: a page without result
  // markers gives an empty list.
  server_.on("GET", "/html/", reply_body("text/html", "<html>no results</html>", 500));
  auto none = web.search(Context::background(), "x", 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// extract_between runs to the end of the text when the closing marker is missing, but gives an
// empty string when the opening one is.
TEST(WebPageTextTest, ExtractsBetweenMarkersAndDropsTags) {
  EXPECT_EQ(extract_between("a[b]c", "[", "]"), "b");
  EXPECT_EQ(extract_between("a[bc", "[", "]"), "bc");
  EXPECT_EQ(extract_between("abc", "[", "]"), "");
  EXPECT_EQ(clean_html("  <b>Fast</b> <i>JSON</i>  "), "Fast JSON");
  // The byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The expected literal is
  // split in two because the "b" would otherwise be read as a further digit of the hex escape.
  EXPECT_EQ(clean_html("a\xff<x>b"), "a\xEF\xBF\xBD" "b");
  // A malformed escape keeps the link as found.
  auto hits = parse_search_page(R"(x result__a href="/l/?uddg=%zz&r=1">T</a>)", 5);
  // "zz" is not a pair of hex digits, so the uddg value cannot be decoded and the whole href is
  // kept.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].url, "/l/?uddg=%zz&r=1");
}

TEST_F(ChannelsTest, OneChannelTimingOutLeavesTheOthersAnswers) {
  // GitHub holds its answer until the search has returned (or a minute has passed): a search
  // that waited for it would see it answer.
  Context held = Context::background().with_cancel();
  // The flag is shared because the handler runs on the server's side and keeps its own copy of the
  // pointer. It turns true only if the sleep runs its full minute; a cancelled sleep leaves it
  // false.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  FakeServer slow;
  slow.on("GET", "/search/repositories", [held, answered](net::Request&) {
    *answered = held.sleep_for(std::chrono::minutes(1)).has_value();
    return net::Response::error(503, "released");
  });
  server_.on("GET", "/html/", reply_body("text/html", fixture("ddg_page.html")));
  server_.on("GET", "/api/query", reply_body("application/atom+xml", fixture("arxiv_feed.xml")));
  zuvo::testing::LogCapture log;
  SearchRouter router(ResultRanker(), log.logger());
  // The web and arXiv channels get the roomy timeout and GitHub 400 ms, so GitHub alone is meant
  // to time out.
  auto roomy_client = make_channel_client(zuvo::testing::kWait);
  router.register_channel(std::make_shared<WebChannel>(WebChannelOptions{.page_url = server_.base_url()}, roomy_client));
  router.register_channel(std::make_shared<GitHubChannel>("", slow.base_url(), make_channel_client(400ms)));
  router.register_channel(std::make_shared<ArxivChannel>(server_.base_url(), roomy_client));

  // The query needs its keywords: "code" brings in GitHub and "research" arXiv. Without them the
  // slow channel would not be asked and the test would prove nothing.
  auto hits = router.search(Context::background(), "json code research", 10);
  // The flag has to be read before the cancel below, while the handler may still be sleeping.
  EXPECT_FALSE(*answered) << "the search waited for the slow channel's answer";
  // Releases the handler, which would otherwise hold its connection for the rest of the minute.
  held.cancel();
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 5u);  // three from the page, two papers
  for (const SearchResult& r : *hits) EXPECT_NE(r.source, "github");
  EXPECT_TRUE(log.has({"channel search error", "github search"}));
}

}  // namespace
}  // namespace zuvo::reach
