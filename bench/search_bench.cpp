// The search router's costs. First, ranking and de-duplicating 1,000 hits (a fan-out of several
// channels at a high limit), with p50 and p99 in microseconds. Second, what the router adds over
// its slowest channel: three fake services on 127.0.0.1 answer after 5, 10 and 20 ms; each search
// is timed against the slowest channel called directly in the same run, alternating call by call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logger.h"
#include "bench_stats.h"
#include "reach/channels/arxiv_channel.h"
#include "reach/channels/channel_client.h"
#include "reach/channels/github_channel.h"
#include "reach/channels/web_channel.h"
#include "reach/search_router.h"
#include "support/fake_server.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using zuvo::reach::SearchResult;

std::vector<SearchResult> thousand_hits() {
  std::mt19937 rng(7);
  const char* words[] = {"json", "parser", "fast", "library", "rust", "protein", "folding", "model", "c++", "web"};
  const char* sources[] = {"web", "github", "arxiv"};
  std::vector<SearchResult> hits;
  for (int i = 0; i < 1000; ++i) {
    SearchResult r;
    r.title = std::string(words[rng() % 10]) + " " + words[rng() % 10] + " " + words[rng() % 10];
    r.snippet = r.title + " and a longer description of what this hit holds, number " + std::to_string(i);
    // One address in five repeats an earlier one in another spelling.
    const int id = i % 5 == 0 ? i / 2 : i;
    r.url = (i % 2 == 0 ? "https://www." : "http://") + std::string("example.com/item/") + std::to_string(id) +
            (i % 3 == 0 ? "/" : "");
    r.source = sources[i % 3];
    if (i % 2 == 0) r.published_at = std::chrono::system_clock::now() - std::chrono::hours(i);
    hits.push_back(std::move(r));
  }
  return hits;
}

void BM_RankThousand(benchmark::State& state) {
  const zuvo::reach::ResultRanker ranker;
  const std::vector<SearchResult> hits = thousand_hits();
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<SearchResult> copy = hits;
    const auto start = SteadyClock::now();
    auto ranked = ranker.rank(std::move(copy), "fast json parser library");
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    benchmark::DoNotOptimize(ranked);
  }
  state.counters["p50_us"] = zuvo::bench::percentile(us, 0.50);
  state.counters["p99_us"] = zuvo::bench::percentile(us, 0.99);
}
BENCHMARK(BM_RankThousand)->Iterations(2000)->Unit(benchmark::kMicrosecond);

std::string page_with(int n) {
  std::string html = "<html>";
  for (int i = 0; i < n; ++i) {
    html += "<a class=\"result__a\" href=\"https://example.org/" + std::to_string(i) + "\">Fast json " +
            std::to_string(i) + "</a><a class=\"result__snippet\">a fast json parser for c++</a>";
  }
  return html + "</html>";
}

void BM_RouterOverSlowestChannel(benchmark::State& state) {
  zuvo::testing::FakeServer web;
  zuvo::testing::FakeServer github;
  zuvo::testing::FakeServer arxiv;
  auto text = [](std::string type, std::string body) {
    return [type, body](zuvo::net::Request&) {
      zuvo::net::Response r;
      r.headers.set("Content-Type", type);
      r.body = body;
      return r;
    };
  };
  std::string repos = R"({"total_count":10,"items":[)";
  for (int i = 0; i < 10; ++i) {
    repos += std::string(i ? "," : "") + R"({"full_name":"o/json)" + std::to_string(i) +
             R"(","html_url":"https://github.com/o/r)" + std::to_string(i) +
             R"(","description":"json library","stargazers_count":5,"language":"C++","updated_at":"2024-01-01T00:00:00Z"})";
  }
  repos += "]}";
  std::string feed = R"(<feed xmlns="http://www.w3.org/2005/Atom">)";
  for (int i = 0; i < 10; ++i) {
    feed += "<entry><title>json paper " + std::to_string(i) + "</title><summary>research on json</summary>"
            "<published>2024-01-01T00:00:00Z</published><link href=\"http://arxiv.org/abs/" + std::to_string(i) +
            "\"/><author><name>A</name></author></entry>";
  }
  feed += "</feed>";
  web.on_slow("GET", "/html/", std::chrono::milliseconds(5), text("text/html", page_with(10)));
  github.on_slow("GET", "/search/repositories", std::chrono::milliseconds(10), text("application/json", repos));
  arxiv.on_slow("GET", "/api/query", std::chrono::milliseconds(20), text("application/atom+xml", feed));

  zuvo::Logger quiet(zuvo::LogLevel::kError);
  zuvo::reach::SearchRouter router(zuvo::reach::ResultRanker(), quiet);
  auto client = zuvo::reach::make_channel_client();
  router.register_channel(std::make_shared<zuvo::reach::WebChannel>(
      zuvo::reach::WebChannelOptions{.page_url = web.base_url()}, client));
  router.register_channel(std::make_shared<zuvo::reach::GitHubChannel>("", github.base_url(), client));
  auto slowest = std::make_shared<zuvo::reach::ArxivChannel>(arxiv.base_url(), client);
  router.register_channel(slowest);

  std::vector<double> direct_us;
  std::vector<double> routed_us;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto d = slowest->search(zuvo::Context::background(), "json code research", 10);
    direct_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    start = SteadyClock::now();
    auto r = router.search(zuvo::Context::background(), "json code research", 10);
    routed_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    if (!d || !r || r->size() != 10) state.SkipWithError("search failed");
  }
  const double d50 = zuvo::bench::percentile(direct_us, 0.50);
  const double d99 = zuvo::bench::percentile(direct_us, 0.99);
  const double r50 = zuvo::bench::percentile(routed_us, 0.50);
  const double r99 = zuvo::bench::percentile(routed_us, 0.99);
  state.counters["slowest_p50_us"] = d50;
  state.counters["router_p50_us"] = r50;
  state.counters["added_p50_us"] = r50 - d50;
  state.counters["added_p99_us"] = r99 - d99;
}
BENCHMARK(BM_RouterOverSlowestChannel)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
