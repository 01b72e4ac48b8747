#include "tools/memory_search.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service_fakes.h"
#include "support/time_zone.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using memory::retrieval::RankedResult;
using testing::FakeMemorySearcher;
using testing::run_tool;

RankedResult message(std::string content, double score, std::string role = "user", std::string chat = "c-1") {
  RankedResult r;
  r.content = std::move(content);
  r.score = score;
  r.source = "bm25";
  if (!role.empty()) r.metadata["role"] = role;
  if (!chat.empty()) r.metadata["chat_id"] = chat;
  return r;
}

RankedResult episode(std::string summary, double score, Time at = Time{}) {
  RankedResult r;
  r.content = std::move(summary);
  r.score = score;
  r.source = "hybrid";
  r.metadata = {{"key_topics", "fastapi,web"}, {"category", "preference"}};
  r.created_at = at;
  return r;
}

TEST(MemorySearchToolTest, WritesEachScope) {
  zuvo::testing::ScopedTimeZone tz("UTC");
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  searcher->messages = std::vector<RankedResult>{message("I prefer FastAPI", 1.0), message("no meta", 0.25, "", "")};
  searcher->episodes = std::vector<RankedResult>{
      episode("Owner likes FastAPI", 0.5, Time{} + std::chrono::seconds(1700000000)), episode("untimed", 0.125)};

  EXPECT_EQ(run_tool(tool, R"({"query":"web framework","scope":"messages"})"),
            "Found 2 matching messages:\n\n"
            "1. [user] (chat: c-1, via: bm25, score: 1.000)\n   I prefer FastAPI\n\n"
            "2. [] (chat: , via: bm25, score: 0.250)\n   no meta\n\n");
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework","scope":"episodes"})"),
            "Found 2 matching episodes (compressed memories):\n\n"
            "1. [preference] topics: fastapi,web (score: 0.500)\n   Summary: Owner likes FastAPI\n"
            "   Time: 2023-11-14 22:13\n\n"
            "2. [preference] topics: fastapi,web (score: 0.125)\n   Summary: untimed\n\n");
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework"})"),
            "=== Recent Messages (2 matches) ===\n\n"
            "1. [user] (score: 1.000) I prefer FastAPI\n"
            "2. [] (score: 0.250) no meta\n\n"
            "=== Long-term Memories (2 matches) ===\n\n"
            "1. (topics: fastapi,web, score: 0.500)\n   Owner likes FastAPI\n"
            "2. (topics: fastapi,web, score: 0.125)\n   untimed\n\n");
}

TEST(MemorySearchToolTest, LimitsCutsEmptyResultsAndFailures) {
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({})", "Error: query is required."},
      {R"({"query":"x","scope":"Messages"})", "Unknown scope: Messages. Use 'all', 'messages', or 'episodes'."},
      {R"({"query":"x"})", "No matching memories found for this query."},
      {R"({"query":"x","scope":"episodes"})", "Found 0 matching episodes (compressed memories):\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.answer) << c.args;

  searcher->calls.clear();
  run_tool(tool, R"({"query":"q","scope":"messages","limit":0})");
  run_tool(tool, R"({"query":"q","scope":"messages","limit":50})");
  run_tool(tool, R"({"query":"q","scope":"messages","limit":7})");
  EXPECT_EQ(searcher->calls, (std::vector<std::string>{"messages q 5", "messages q 20", "messages q 7"}));

  // 500 bytes: cut to 300 in one scope, to 200 in "all".
  const std::string long_text(500, 'a');
  searcher->messages = std::vector<RankedResult>{message(long_text, 1)};
  EXPECT_NE(run_tool(tool, R"({"query":"q","scope":"messages"})").find("   " + std::string(300, 'a') + "...\n"),
            std::string::npos);
  EXPECT_NE(run_tool(tool, R"({"query":"q"})").find(") " + std::string(200, 'a') + "...\n"), std::string::npos);

  // One failing side in "all" is silent; both failing are named.
  searcher->episodes = fail("episodes table locked");
  EXPECT_TRUE(run_tool(tool, R"({"query":"q"})").starts_with("=== Recent Messages (1 matches) ==="));
  EXPECT_EQ(run_tool(tool, R"({"query":"q","scope":"episodes"})"), "Search error: episodes table locked");
  searcher->messages = fail("database is closed");
  EXPECT_EQ(run_tool(tool, R"({"query":"q"})"),
            "Search failed: messages=database is closed, episodes=episodes table locked");

  MemorySearchTool none(nullptr);
  EXPECT_EQ(run_tool(none, R"({"query":"q"})"), "Memory search is not available.");
  auto bad = none.execute(Context::background(), R"({"limit":"5"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("invalid parameters: "));
}

}  // namespace
}  // namespace zuvo::tools
