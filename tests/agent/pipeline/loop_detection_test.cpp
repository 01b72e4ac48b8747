/*
 * Checks two judgements made on a chat: whether the model keeps repeating its tool calls, and
 * whether an answer merely announces an action. For the first, get_recent_tool_calls flattens the
 * assistant turns into "name:arguments" signatures and is_tool_loop judges those strings alone, so
 * most rows feed it hand-written signatures and two tests run the pair chained.
 * is_lazy_tool_response stands apart from both and looks at the text of one answer.
 */
#include "agent/pipeline/loop_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::agent {
namespace {

// Every call gets the same id, as a signature holds just the name and the arguments.
llm::ToolCall call(std::string name, std::string args) {
  return llm::ToolCall{.id = "c", .type = "function", .function = {.name = std::move(name), .arguments = std::move(args)}};
}

llm::ChatMessage turn(std::vector<llm::ToolCall> calls) {
  return llm::ChatMessage{.role = "assistant", .content = "", .tool_calls = std::move(calls)};
}

TEST(RecentToolCalls, NewestTurnFirstAndOnlyAssistantTurnsWithCallsCount) {
  std::vector<llm::ChatMessage> history = {
      turn({call("old", "{}")}),
      {.role = "user", .content = "hi"},
      turn({call("a", "1"), call("b", "2")}),
      {.role = "tool", .content = "r", .tool_calls = {call("x", "ignored")}},
      {.role = "assistant", .content = "thinking aloud"},  // no calls: neither counts nor stops
      turn({call("c", "3")}),
  };
  // Turns run from newest to oldest, but the calls inside one turn keep their own order, so a:1
  // stays ahead of b:2.
  EXPECT_EQ(get_recent_tool_calls(history, 8), (std::vector<std::string>{"c:3", "a:1", "b:2", "old:{}"}));
  // A turn is not split to fit the limit: with 2, the two newest turns with calls come back whole,
  // which makes three signatures.
  EXPECT_EQ(get_recent_tool_calls(history, 2), (std::vector<std::string>{"c:3", "a:1", "b:2"}));
}

TEST(RecentToolCalls, ArgumentsCutAtOneHundredBytes) {
  const std::string base(100, 'x');
  std::vector<llm::ChatMessage> history = {turn({call("t", base + "AAA")}), turn({call("t", base + "BBB")}),
                                           turn({call("t", base + "CCC")})};
  const auto sigs = get_recent_tool_calls(history, 8);
  ASSERT_EQ(sigs.size(), 3u);
  // The cut applies to the arguments alone; the "t:" in front comes on top, giving 102 bytes.
  EXPECT_EQ(sigs[0], "t:" + base);
  EXPECT_TRUE(is_tool_loop(sigs));  // differ only after byte 100: identical
}

TEST(ToolLoop, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> sigs;
    bool loop;
  };
  // The arguments differ from call to call (q0, q1, ...), so a verdict of loop can only come from
  // the repeated tool name.
  auto same_tool = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("search:q" + std::to_string(i));
    return v;
  };
  // Identical calls need a run of three with nothing else in the list: four a:1 and a b:1 pass. In
  // the rows of pairs, A, B stands three times wherever the verdict is a loop and twice where it
  // is not. The repeats need not touch: A B C D A B A B has the pair at places 0, 4 and 6, while A
  // B C D E F A B has it at 0 and 6.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"two identical", {"a:1", "a:1"}, false},
      {"three identical", {"a:1", "a:1", "a:1"}, true},
      {"five with one different", {"a:1", "a:1", "a:1", "a:1", "b:1"}, false},
      {"seven calls of one tool", same_tool(7), false},
      {"eight calls of one tool", same_tool(8), true},
      {"ABABAB", {"A:", "B:", "A:", "B:", "A:", "B:"}, true},
      {"ABABCD", {"A:", "B:", "A:", "B:", "C:", "D:"}, false},
      {"ABAB five", {"A:", "B:", "A:", "B:", "A:"}, false},
      {"pair twice among eight", {"A:", "B:", "C:", "D:", "A:", "B:", "A:", "B:"}, true},
      {"pair once among eight", {"A:", "B:", "C:", "D:", "E:", "F:", "A:", "B:"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tool_loop(c.sigs), c.loop) << c.name;
}

TEST(ToolLoop, OneTurnOfEightParallelCallsOfOneTool) {
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(call("read_file", "{\"path\":\"f" + std::to_string(i) + "\"}"));
  EXPECT_TRUE(is_tool_loop(get_recent_tool_calls({turn(calls)}, 8)));
}

TEST(LazyAnswer, Table) {
  // The limit counts characters, not bytes: the two Chinese characters take six bytes in UTF-8, so
  // at_limit is 204 bytes long and must still be judged lazy.
  const std::string long_text = "让我" + std::string(199, 'a');  // 201 characters
  const std::string at_limit = "让我" + std::string(198, 'a');   // 200 characters
  struct Case {
    std::string text;
    bool lazy;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"   \n\t ", false},
      {"LET ME check that for you.", true},
      {"Let me", true},
      {"Sure, I'll", false},  // the phrase needs its blank
      {"I'll look it up now", true},
      {"I will search.", true},
      {"i'm going to open the file", true},
      {"好的，让我看看", true},
      {"好的,让我", true},  // "让我" alone is a phrase
      {"我先确认一下", true},
      {"Here is the answer: 42.", false},
      {long_text, false},
      {at_limit, true},
      {"让我们一起庆祝吧", true},  // any mention counts, whatever it means
      // What shows is judged: a thinking block announces nothing, nor does markup.
      {"<think>let me think</think>\u200b", false},
      {"<think>让我想想</think>", false},
      {"<thinking>I'll search</thinking>\u2060 ** **", false},
      {"<think>hm</think>Let me check.", true},
      {"**Let me** check", true},
      {"<think>" + std::string(300, 'a') + "</think>让我查", true},  // the thinking is not counted
  };
  for (const auto& c : cases) EXPECT_EQ(is_lazy_tool_response(c.text), c.lazy) << c.text;
}

}  // namespace
}  // namespace zuvo::agent
