/*
 * Checks the text SelfStatsTool gives for each of its actions, with FakeUsageStats as the data
 * source. The source is shared with the tool and asked again at each call, so the tests change its
 * fields after the tool is built and see the next answer change. An empty table and an absent one
 * lead to different answers, and both are covered, as is a tool with no source at all.
 */
#include "tools/self_stats.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service_fakes.h"
#include "support/time_zone.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::FakeUsageStats;
using testing::run_tool;

// Each record has exactly one error, so requests must be at least 1; with 1 the success count is
// 0, as for qwen.
llm::ProviderStats stats_of(std::string id, int64_t requests, int64_t in, int64_t out, double cost,
                            std::string currency) {
  llm::ProviderStats s;
  s.provider_id = std::move(id);
  s.total_requests = requests;
  s.success_count = requests - 1;
  s.error_count = 1;
  s.total_input_tokens = in;
  s.total_output_tokens = out;
  s.total_cost = cost;
  s.cost_currency = std::move(currency);
  // Printed as 1235 ms, which shows rounding and not truncation to 1234.
  s.avg_latency_ms = 1234.6;
  s.last_used = Time{} + std::chrono::seconds(1700000000);
  return s;
}

TEST(SelfStatsToolTest, SummaryGivesOneTotalPerCurrency) {
  // Fixes the zone so that the expected time stamps, 2023-11-14T22:13:20Z for 1700000000 seconds,
  // hold on any machine.
  zuvo::testing::ScopedTimeZone tz("UTC");
  auto source = std::make_shared<FakeUsageStats>();
  SelfStatsTool tool(source);
  EXPECT_EQ(run_tool(tool, R"({"action":"summary"})"), "No API calls recorded yet.");

  auto deepseek = stats_of("deepseek", 3, 100, 50, 0.5, "CNY");
  deepseek.last_error = "429 rate limit";
  (*source->stats)["deepseek"] = deepseek;
  (*source->stats)["local"] = stats_of("local", 2, 10, 5, 0, "");
  (*source->stats)["openai"] = stats_of("openai", 4, 1000, 500, 0.25, "USD");
  (*source->stats)["qwen"] = stats_of("qwen", 1, 1, 1, 0.125, "CNY");
  // Costs are added only within a currency: 0.5 + 0.125 gives 0.6250 CNY beside 0.2500 USD. The
  // local provider, with no cost and no currency, gets no cost line, but its tokens count: 100 +
  // 10 + 1000 + 1 = 1111 input.
  EXPECT_EQ(run_tool(tool, R"({"action":"summary"})"),
            "📊 API Usage Summary\n\n"
            "Provider: deepseek\n  Requests: 3 (success: 2, errors: 1)\n  Tokens: 100 input + 50 output = 150 total\n"
            "  Cost: 0.5000 CNY\n  Avg Latency: 1235 ms\n  Last Used: 2023-11-14T22:13:20Z\n"
            "  Last Error: 429 rate limit\n\n"
            "Provider: local\n  Requests: 2 (success: 1, errors: 1)\n  Tokens: 10 input + 5 output = 15 total\n"
            "  Avg Latency: 1235 ms\n  Last Used: 2023-11-14T22:13:20Z\n\n"
            "Provider: openai\n  Requests: 4 (success: 3, errors: 1)\n  Tokens: 1000 input + 500 output = 1500 total\n"
            "  Cost: 0.2500 USD\n  Avg Latency: 1235 ms\n  Last Used: 2023-11-14T22:13:20Z\n\n"
            "Provider: qwen\n  Requests: 1 (success: 0, errors: 1)\n  Tokens: 1 input + 1 output = 2 total\n"
            "  Cost: 0.1250 CNY\n  Avg Latency: 1235 ms\n  Last Used: 2023-11-14T22:13:20Z\n\n"
            "─── Totals ───\nTotal Requests: 10\nTotal Tokens: 1111 input + 556 output = 1667\n"
            "Total Cost: 0.6250 CNY\nTotal Cost: 0.2500 USD\n");
}

TEST(SelfStatsToolTest, AnswersEveryOtherAction) {
  auto source = std::make_shared<FakeUsageStats>();
  (*source->stats)["p1"] = stats_of("p1", 1, 2, 3, 0, "");
  source->provider_list = std::vector<llm::ProviderInfo>{{.id = "p1", .name = "One", .enabled = true}};
  SelfStatsTool tool(source);
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"action":"provider_detail"})", "Please provide a provider_id."},
      {R"({"action":"provider_detail","provider_id":"p9"})", "No stats found for provider: p9"},
      {R"({"action":"routes"})", "{}"},
      {R"({"action":"stats"})", "Unknown action: stats. Available: summary, provider_detail, providers_list, routes"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.answer) << c.args;
  // Compares only the opening, which is enough to fix the indent and the order of the first keys.
  const std::string detail = run_tool(tool, R"({"action":"provider_detail","provider_id":"p1"})");
  EXPECT_TRUE(detail.starts_with("{\n  \"provider_id\": \"p1\",\n  \"total_requests\": 1,")) << detail;
  EXPECT_TRUE(run_tool(tool, R"({"action":"providers_list"})")
                  .starts_with("[\n  {\n    \"id\": \"p1\",\n    \"name\": \"One\""));
  // The map sorts its keys, so chat is printed before vision though it is listed second.
  source->route_table = std::map<std::string, std::string>{{"vision", "p2"}, {"chat", "p1"}};
  EXPECT_EQ(run_tool(tool, R"({"action":"routes"})"), "{\n  \"chat\": \"p1\",\n  \"vision\": \"p2\"\n}");

  // An empty optional means the source cannot supply the table, which the tool reports differently
  // from an empty one: the routes case above answers {} for an empty map.
  source->stats.reset();
  source->provider_list.reset();
  source->route_table.reset();
  EXPECT_EQ(run_tool(tool, R"({"action":"summary"})"), "Stats tracker not available.");
  EXPECT_EQ(run_tool(tool, R"({"action":"provider_detail","provider_id":"p1"})"), "Stats tracker not available.");
  EXPECT_EQ(run_tool(tool, R"({"action":"providers_list"})"), "Provider listing not available.");
  EXPECT_EQ(run_tool(tool, R"({"action":"routes"})"), "Route listing not available.");
  EXPECT_EQ(run_tool(SelfStatsTool(nullptr), R"({"action":"summary"})"),
            "LLM router not configured — unable to retrieve stats.");
}

}  // namespace
}  // namespace zuvo::tools
