/*
 * Holds the memory search tool to the exact text it hands the model. A test fills a fake searcher
 * with ranked rows or an error, calls the tool with JSON arguments, and compares the answer. The
 * fake is shared with the tool, so rows, the early-stop flag and the by-meaning flag can be
 * changed between calls without building a new tool. What the fake records on its side, and the
 * messages noted through the call's context, show effects that the answer text does not. Since
 * most answers are compared whole, a changed space or line break in the tool's output fails here
 * as well.
 */
#include "tools/memory_search.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/repeated_messages.h"
#include "memory/store/search_limit.h"
#include "service_fakes.h"
#include "support/time_zone.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using memory::retrieval::RankedResult;
using testing::FakeMemorySearcher;
using testing::run_tool;

// Builds one message hit as the store would rank it. The id stays unset, so a test that needs the
// message noted by id must set it afterwards.
RankedResult message(std::string content, double score, std::string role = "user", std::string chat = "c-1") {
  RankedResult r;
  r.content = std::move(content);
  r.score = score;
  r.source = "bm25";
  // An empty role or chat leaves its key out of the metadata rather than storing an empty value,
  // which lets a test cover a row that lacks the key.
  if (!role.empty()) r.metadata["role"] = role;
  if (!chat.empty()) r.metadata["chat_id"] = chat;
  return r;
}

// Builds one compressed memory. The default time stands for "not known": the tool then leaves out
// the "Time:" line instead of printing the epoch.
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
  // 1700000000 seconds is 2023-11-14 22:13:20 in UTC, and the expected row says 22:13. The zone is
  // fixed so that the result does not hang on the machine the test runs on.
  zuvo::testing::ScopedTimeZone tz("UTC");
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  // Scores such as 0.25 and 0.125 are exact in binary and need at most three decimals, so the
  // expected "0.250" and "0.125" involve no rounding.
  searcher->messages = std::vector<RankedResult>{message("I prefer FastAPI", 1.0), message("no meta", 0.25, "", "")};
  searcher->episodes = std::vector<RankedResult>{
      episode("Owner likes FastAPI", 0.5, Time{} + std::chrono::seconds(1700000000)), episode("untimed", 0.125)};

  // The second row has neither role nor chat: the tool must still print the row, with "[]" and an
  // empty chat, and not drop it or fail on the absent keys.
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework","scope":"messages"})"),
            "Found 2 matching messages:\n\n"
            "1. [user] (chat: c-1, via: bm25, score: 1.000)\n   I prefer FastAPI\n\n"
            "2. [] (chat: , via: bm25, score: 0.250)\n   no meta\n\n");
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework","scope":"episodes"})"),
            "Found 2 matching episodes (compressed memories):\n\n"
            "1. [preference] topics: fastapi,web (score: 0.500)\n   Summary: Owner likes FastAPI\n"
            "   Time: 2023-11-14 22:13\n\n"
            "2. [preference] topics: fastapi,web (score: 0.125)\n   Summary: untimed\n\n");
  // With no scope given both searches run, and the rows are shorter: message rows lose the chat
  // and the source, episode rows the category and the time. The blank line comes once after a
  // section here, not after each row as in the single scopes.
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework"})"),
            "=== Recent Messages (2 matches) ===\n\n"
            "1. [user] (score: 1.000) I prefer FastAPI\n"
            "2. [] (score: 0.250) no meta\n\n"
            "=== Long-term Memories (2 matches) ===\n\n"
            "1. (topics: fastapi,web, score: 0.500)\n   Owner likes FastAPI\n"
            "2. (topics: fastapi,web, score: 0.125)\n   untimed\n\n");
}

// The messages a result repeats are noted for whoever runs the call (so that a delete of one of
// them reaches the result), in both scopes that show messages; a result of episodes alone repeats
// no message by its id.
TEST(MemorySearchToolTest, NotesTheStoredMessagesItsResultRepeats) {
  // Two messages with ids and one episode are set once; the cases below differ only in the scope
  // they ask for.
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  RankedResult heron = message("the heron plan", 1.0, "user", "c-other");
  heron.id = "q-heron";
  RankedResult answer = message("noted", 0.5, "assistant", "c-other");
  answer.id = "a-heron";
  searcher->messages = std::vector<RankedResult>{heron, answer};
  searcher->episodes = std::vector<RankedResult>{episode("Owner likes herons", 0.5)};
  // The expected references stand in the order of the rows, and each pairs the row's id with the
  // chat from its metadata.
  const std::vector<memory::StoredRef> both = {{.id = "q-heron", .chat_id = "c-other"}, {.id = "a-heron", .chat_id = "c-other"}};
  struct Case {
    std::string args;
    std::vector<memory::StoredRef> noted;
  };
  const Case cases[] = {
      {R"({"query":"heron","scope":"messages"})", both},
      {R"({"query":"heron"})", both},
      {R"({"query":"heron","scope":"episodes"})", {}},
  };
  for (const Case& c : cases) {
    // A new collector for each case, since references left from an earlier case would make the
    // empty expectation for episodes fail.
    auto repeated = std::make_shared<memory::RepeatedMessages>();
    // The collector travels in the call's context, not in the arguments or the answer. Only
    // success is checked here; the wording of the answer is covered by the tests of each scope.
    ASSERT_TRUE(tool.execute(memory::with_repeated_messages(Context::background(), repeated), c.args));
    EXPECT_EQ(repeated->noted(), c.noted) << c.args;
  }
}

// The description says how the search matches as it runs: by meaning only with the vector side on.
TEST(MemorySearchToolTest, TheDescriptionSaysHowTheSearchMatches) {
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  // `says` must occur in the description and `never` must not, so a description that carried both
  // wordings at once would fail.
  struct Case {
    bool by_meaning;
    std::string says;
    std::string never;
  } cases[] = {
      {true, "so you can search by meaning, not just exact words.", "keywords only"},
      {false, "The search matches keywords only (BM25 full-text search, no semantic matching)", "by meaning"},
  };
  for (const Case& c : cases) {
    // The flag changes after the tool was built, and the same tool must then describe itself
    // differently. A description put together once in the constructor would fail one of the two
    // cases.
    searcher->by_meaning = c.by_meaning;
    const llm::FunctionDef def = tool.definition().function;
    EXPECT_TRUE(def.description.starts_with("Search your own long-term memory for past conversations")) << c.by_meaning;
    EXPECT_NE(def.description.find(c.says), std::string::npos) << def.description;
    EXPECT_EQ(def.description.find(c.never), std::string::npos) << def.description;
    // The parameters are JSON text and are parsed first. If a key on this path were missing, the
    // lookup would give null and get<std::string>() would throw, which also fails the test.
    const auto query = nlohmann::json::parse(def.parameters)["properties"]["query"]["description"].get<std::string>();
    // Comparing the two booleans checks both directions: the sentence must be there when the
    // search goes by meaning and absent when it does not.
    EXPECT_EQ(query.find("Semantic search is supported") != std::string::npos, c.by_meaning) << query;
  }
}

TEST(MemorySearchToolTest, LimitsCutsAndEmptyResults) {
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  // Scope names are matched with their case, so "Messages" is unknown. An empty result reads
  // differently by scope: the combined search says that nothing was found, while the episodes
  // scope keeps its heading with a count of 0.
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

  // The cases above have already left calls in the fake's record; without clearing it the exact
  // comparison below would fail.
  searcher->calls.clear();
  run_tool(tool, R"({"query":"q","scope":"messages","limit":0})");
  run_tool(tool, R"({"query":"q","scope":"messages","limit":50})");
  run_tool(tool, R"({"query":"q","scope":"messages","limit":7})");
  // The last number is the limit that reached the searcher: 0 became 5, 50 came down to 20, and 7
  // passed unchanged. The bound is therefore applied before the search, not by dropping rows
  // afterwards.
  EXPECT_EQ(searcher->calls, (std::vector<std::string>{"messages q 5", "messages q 20", "messages q 7"}));

  // 500 bytes: cut to 300 in one scope, to 200 in "all".
  const std::string long_text(500, 'a');
  searcher->messages = std::vector<RankedResult>{message(long_text, 1)};
  // The text in front of the letters and the dots behind them pin the length: a run of 301 letters
  // would not match, because the indent must touch the first of exactly 300.
  EXPECT_NE(run_tool(tool, R"({"query":"q","scope":"messages"})").find("   " + std::string(300, 'a') + "...\n"),
            std::string::npos);
  EXPECT_NE(run_tool(tool, R"({"query":"q"})").find(") " + std::string(200, 'a') + "...\n"), std::string::npos);

  // A tool without a searcher can still be built and called; it answers with a plain sentence
  // instead of touching the null pointer.
  MemorySearchTool none(nullptr);
  EXPECT_EQ(run_tool(none, R"({"query":"q"})"), "Memory search is not available.");
  // The limit is a string where a number is expected. The error comes back although this tool has
  // no searcher and the query is missing too, so the arguments are decoded before either of those
  // is looked at.
  auto bad = none.execute(Context::background(), R"({"limit":"5"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("invalid parameters: "));
}

// A search that could rank only part of the store says so after its rows, in each scope that
// searches messages; one that found nothing says so too (the rows it missed may exist).
TEST(MemorySearchToolTest, ASearchThatStoppedEarlySaysSoAfterItsRows) {
  auto searcher = std::make_shared<FakeMemorySearcher>();
  MemorySearchTool tool(searcher);
  searcher->messages_cut = true;
  searcher->messages = std::vector<RankedResult>{message("I prefer FastAPI", 1.0)};
  const std::string note =
      "Note: this search stopped before it had ranked the whole memory (its common words fill too many rows), so "
      "an older, better match may be missing. Search again with fewer, more distinctive words to cover all of it.\n";
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework","scope":"messages"})"),
            "Found 1 matching messages:\n\n1. [user] (chat: c-1, via: bm25, score: 1.000)\n   I prefer FastAPI\n\n" + note);
  // No episodes were set, so their section is left out whole, heading included, and the note
  // follows the message section directly.
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework"})"),
            "=== Recent Messages (1 matches) ===\n\n1. [user] (score: 1.000) I prefer FastAPI\n\n" + note);
  searcher->messages = std::vector<RankedResult>{};
  // Rows already end in a blank line, but this sentence has no line break of its own, so one is
  // put between it and the note.
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework"})"), "No matching memories found for this query.\n" + note);
  // The same empty result with the flag off shows that the note depends on the flag alone, not on
  // finding nothing.
  searcher->messages_cut = false;
  EXPECT_EQ(run_tool(tool, R"({"query":"web framework"})"), "No matching memories found for this query.");
}

// A search the memory could not make is never reported as an empty memory: each failed search is
// named with a short reason of its kind, in every scope, the failure of the whole search is a
// failure text, and "no matching memories" is said only when both searches were made and found
// nothing. The store's own error text (which may quote its statement) never reaches the model.
TEST(MemorySearchToolTest, ASearchThatCouldNotBeMadeSaysSo) {
  using Results = FakeMemorySearcher::Results;
  const Results none = std::vector<RankedResult>{};
  const Results one_message = std::vector<RankedResult>{message("I prefer FastAPI", 1.0)};
  const Results one_episode = std::vector<RankedResult>{episode("Owner likes FastAPI", 0.5)};
  // The error's code, not its text, decides the reason given: kTimeout here reads as a busy
  // database, kUnavailable below as one that cannot be reached.
  const Results locked = fail("search messages: database is locked", Errc::kTimeout);
  const Results down = fail("search episodes: SELECT id FROM episodes WHERE summary ILIKE $1: server closed the connection",
                            Errc::kUnavailable);
  // No code is given, so this stands for a failure of no known kind and gets the general reason,
  // "could not be searched". Its text quotes a statement that must not show up in the answer.
  const Results refused = fail("search messages: ERROR: permission denied for table messages (SELECT * FROM messages)");
  const Results stopped = fail("search messages: context deadline exceeded", Errc::kDeadlineExceeded);
  // The innermost cause is a kTimeout, the code `locked` has too, yet the answer must name the
  // 1000 ms limit and the index being built. The tool must recognise the limit error before it
  // falls back on the reason for a plain time-out.
  const Results past_limit = fail(Error::wrap(
      "search messages",
      memory::search_limit_error(std::chrono::milliseconds(1000), "its text index is still being built",
                                 Error("postgres: the server ended the statement at its time limit (statement timeout)",
                                       Errc::kTimeout))));
  // The store's statement-limit error outside a bounded search: a time-out whose cause is the limit.
  const Results statement_limit = fail(Error::wrap(
      "search episodes",
      Error::wrap("postgres", Error("the server ended the statement at its time limit (statement timeout)",
                                    Errc::kLimitReached))
          .with_code(Errc::kTimeout)));
  // In the single-scope cases the side that is not searched is set to `none`. `statement_limit`
  // carries the same outer code as `locked`, so only its kLimitReached cause can lead to the
  // different reason expected for it.
  struct Case {
    const char* name;
    const char* args;
    Results messages;
    Results episodes;
    // When nothing could be searched the answer starts with "Error:", and two reasons are labelled
    // and joined by a semicolon. When one of the two searches worked, its rows or its own "No
    // matching" line come first and the failure follows as a sentence.
    std::string answer;
  } cases[] = {
      {"messages fail", R"({"query":"q","scope":"messages"})", locked, none,
       "Error: the memory search failed: the memory database is busy (another program holds it), try again "
       "shortly."},
      {"messages past the time limit", R"({"query":"q","scope":"messages"})", past_limit, none,
       "Error: the memory search failed: the search ran past the memory database's time limit (1000 ms): its text "
       "index is still being built."},
      {"messages refused", R"({"query":"q","scope":"messages"})", refused, none,
       "Error: the memory search failed: the memory database could not be searched."},
      {"messages stopped", R"({"query":"q","scope":"messages"})", stopped, none,
       "Error: the memory search failed: it took too long and was stopped."},
      {"episodes fail", R"({"query":"q","scope":"episodes"})", none, down,
       "Error: the memory search failed: the memory database cannot be reached."},
      {"episodes past the statement limit", R"({"query":"q","scope":"episodes"})", none, statement_limit,
       "Error: the memory search failed: the memory database's server ended it at its statement time limit."},
      {"all: both fail", R"({"query":"q"})", locked, down,
       "Error: the memory search failed: messages: the memory database is busy (another program holds it), try "
       "again shortly; long-term memories: the memory database cannot be reached."},
      {"all: episodes fail, nothing in messages", R"({"query":"q"})", none, down,
       "No matching messages found for this query.\n"
       "The long-term memory search failed, so matching memories may exist that are not shown: the memory "
       "database cannot be reached"},
      {"all: messages fail, nothing in episodes", R"({"query":"q"})", locked, none,
       "No matching long-term memories found for this query.\n"
       "The message search failed, so matching messages may exist that are not shown: the memory database is "
       "busy (another program holds it), try again shortly"},
      {"all: episodes fail, a message found", R"({"query":"q"})", one_message, down,
       "=== Recent Messages (1 matches) ===\n\n1. [user] (score: 1.000) I prefer FastAPI\n\n"
       "The long-term memory search failed, so matching memories may exist that are not shown: the memory "
       "database cannot be reached"},
      {"all: messages fail, an episode found", R"({"query":"q"})", refused, one_episode,
       "=== Long-term Memories (1 matches) ===\n\n1. (topics: fastapi,web, score: 0.500)\n   Owner likes FastAPI\n\n"
       "The message search failed, so matching messages may exist that are not shown: the memory database could "
       "not be searched"},
      {"all: both made, nothing found", R"({"query":"q"})", none, none, "No matching memories found for this query."},
  };
  for (const Case& c : cases) {
    // A searcher and tool of its own for each case, so no result carries over from the case
    // before.
    auto searcher = std::make_shared<FakeMemorySearcher>();
    searcher->messages = c.messages;
    searcher->episodes = c.episodes;
    // The whole answer is compared, so any piece of the store's error text that slipped through
    // would fail the case.
    EXPECT_EQ(run_tool(MemorySearchTool(searcher), c.args), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace zuvo::tools
