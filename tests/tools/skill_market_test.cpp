/*
 * Runs the skill market tool against a fake market and compares its answers. Browse, catalog and
 * search hand back the market's own text, install and publish only acknowledge the id they were
 * given, and missing values or unknown actions are answered in words. The test keeps its own
 * pointer to the fake, so it can read afterwards which searches arrived.
 */
#include "tools/skill_market.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service_fakes.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::FakeMarket;
using testing::run_tool;

TEST(SkillMarketToolTest, AnswersEachAction) {
  auto market = std::make_shared<FakeMarket>();
  SkillMarketTool tool(market);
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"action":"browse"})", market->catalog},
      {R"({"action":"browse","category":"tool"})", market->catalog},
      {R"({"action":"catalog"})", market->catalog},
      {R"({"action":"search"})", "Please provide a search query."},
      {R"({"action":"search","query":"nothing"})", "null"},
      {R"({"action":"search","query":"pdf"})", market->catalog},
      {R"({"action":"install"})", "Please provide a gene_id to install."},
      {R"({"action":"install","gene_id":"g1"})", "Install request received for: g1 (marketplace integration pending)"},
      {R"({"action":"publish"})", "Please provide a skill_id to publish."},
      {R"({"action":"publish","skill_id":"s1"})", "Publish request received for: s1 (marketplace integration pending)"},
      {R"({"action":"earnings"})", "Earnings: No marketplace transactions yet."},
      {R"({"action":"sell"})", "Unknown action: sell. Available: browse, search, install, publish, earnings, catalog"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.answer) << c.args;
  // Of the three search calls, the one without a query was answered by the tool itself and did not
  // reach the market.
  EXPECT_EQ(market->searched, (std::vector<std::string>{"nothing", "pdf"}));
  // A null market is allowed and yields an ordinary answer.
  EXPECT_EQ(run_tool(SkillMarketTool(nullptr), R"({"action":"browse"})"), "Skill marketplace is not configured.");
  // An action of the wrong type fails in decoding, so the result itself fails instead of carrying
  // an "Unknown action" answer.
  auto bad = tool.execute(Context::background(), R"({"action":1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("invalid parameters: "));
}

}  // namespace
}  // namespace zuvo::tools
