/*
 * Follows the raw text of a model through three separate steps: sanitize_response strips thinking
 * and tool markup from what a person reads, answer_shows tells whether a text has anything visible
 * in it, and extract_text_tool_calls turns calls written as tagged JSON into real ones. The
 * extraction also takes the tools on offer and drops a call to any other name. The tests are
 * mostly tables, one input and its exact expected result per row.
 */
#include "agent/pipeline/output_cleaning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::agent {
namespace {

// Whole strings are compared, so blanks count. Only the ends are trimmed: a block taken from the
// middle leaves the blank on each side of it, which is why "Text  end" and "Before  after" hold
// two.
TEST(SanitizeResponse, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // An opener without its closer is treated by kind: thinking, tool_use and invoke cut everything
  // after them, while function and half-written JSON stay as text. A closer without its opener
  // drops what stands before it: in "<think>a</think>b</think>c" the pair goes first, then the
  // lone closer takes b, leaving c. JSON calls are removed up to the brace that matches the first
  // one, so nested arguments leave no stray braces. An object with a name but no arguments ends
  // that search, and the complete call after it stays too.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain prose trimmed", "  Hello there.  \n", "Hello there."},
      {"thinking block", "<think>plan</think>Answer", "Answer"},
      {"thinking in capitals", "<THINK>plan</THINK> Answer", "Answer"},
      {"thinking variants", "<thinking>a</thinking>X<reasoning>b</reasoning>Y", "XY"},
      {"unclosed thinking cuts the rest", "Answer first <think>and then", "Answer first"},
      {"only thinking", "<think>all of it</think>", ""},
      {"tool_call block", "Done.<tool_call>{\"name\":\"x\"}</tool_call>", "Done."},
      {"tools block", "A<tools>list</tools>B", "AB"},
      {"pipe tool call", "A<|tool_call|>x<|/tool_call|>B", "AB"},
      {"unclosed tool markup cuts", "Answer <tool_use>{\"name\":", "Answer"},
      {"invoke block", "Text <invoke name=\"x\">p</invoke> end", "Text  end"},
      {"invoke in capitals goes too, as the live filter hides it", "Text <INVOKE name=\"x\">p</INVOKE>", "Text"},
      {"reasoning opened by the template", "The user greets me.</think>\n\nHello!", "Hello!"},
      {"a later lone closer sets aside all before it", "<think>a</think>b</think>c", "c"},
      {"long unclosed reasoning cuts the rest", "Answer <think>" + std::string(10000, 'x'), "Answer"},
      {"unclosed invoke cuts", "Text <invoke name=\"x\"> more", "Text"},
      {"json tool call removed", "Before {\"name\": \"x\", \"arguments\": {\"a\": {\"b\": 1}}} after",
       "Before  after"},
      {"json without arguments stops the step",
       "{\"name\": \"x\"} then {\"name\": \"y\", \"arguments\": {}}",
       "{\"name\": \"x\"} then {\"name\": \"y\", \"arguments\": {}}"},
      {"json tool key", "A {\"tool\": \"x\", \"name\": \"n\", \"arguments\": 1} B", "A  B"},
      {"unclosed json stays", "A {\"name\": \"x\", \"arguments\": {", "A {\"name\": \"x\", \"arguments\": {"},
      {"function pair", "A<function>f</function>B", "AB"},
      {"unclosed function stays", "A <function>f", "A <function>f"},
      {"parameters and tool_input", "<parameters>p</parameters>A<tool_input>i</tool_input>", "A"},
      {"three line breaks become two", "a\n\n\nb\n\n\n\n\nc", "a\n\nb\n\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_response(c.in), c.out) << c.name;
}

// Definitions with nothing but a name, which is enough to tell an offered tool from an unknown
// one.
std::vector<llm::ToolDef> offered(std::vector<std::string> names) {
  std::vector<llm::ToolDef> defs;
  for (auto& n : names) defs.push_back(llm::ToolDef{.function = {.name = std::move(n)}});
  return defs;
}

// An answer shows something only with a character that is neither invisible nor markup alone.
TEST(AnswerShows, Table) {
  // U+200B, U+2060 and U+FE0F draw nothing of their own and U+2800 is the Braille cell without
  // dots, so such text looks empty although its length is not zero. A list dash or quote mark in
  // front of words does not hide the words.
  const struct {
    const char* text;
    bool shows;
  } cases[] = {
      {"", false},
      {"** **", false},
      {"*_~`#> \n", false},
      {"\u200b\u2060\ufe0f", false},
      {"** \u200b **", false},
      {"\u2800\u2800\u2800", false},
      {"**ok**", true},
      {"- item", true},
      {"> 引用", true},
      {"`x`", true},
      {"😀", true},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_shows(c.text), c.shows) << c.text;
}

TEST(ExtractTextToolCalls, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"arguments object", "<tool_call>{\"name\":\"shell_exec\",\"arguments\":{\"cmd\":\"ls\"}}</tool_call>",
       {{"shell_exec", "{\"cmd\":\"ls\"}"}}},
      {"tags in capitals, input key", "<TOOL_CALL> {\"name\":\"read_file\",\"input\":{\"path\":\"a<b\"}} </TOOL_CALL>",
       {{"read_file", "{\"path\":\"a<b\"}"}}},
      {"params key", "<function_call>{\"name\":\"read_file\",\"params\":[1]}</function_call>", {{"read_file", "[1]"}}},
      {"null arguments give {}", "<tool_use>{\"name\":\"read_file\",\"arguments\":null}</tool_use>",
       {{"read_file", "{}"}}},
      {"string arguments stay a string", "<tool_call>{\"name\":\"read_file\",\"arguments\":\"{}\"}</tool_call>",
       {{"read_file", "\"{}\""}}},
      {"unknown tool dropped", "<tool_call>{\"name\":\"rm_rf\",\"arguments\":{}}</tool_call>", {}},
      // Arguments are passed on as written: spacing, key order, number forms and escapes kept.
      {"arguments as written",
       "<tool_call>{\"name\":\"shell_exec\", \"arguments\" : { \"z\": 1.0, \"a\": \"\\u00e9}\" } }</tool_call>",
       {{"shell_exec", "{ \"z\": 1.0, \"a\": \"\\u00e9}\" }"}}},
      {"scalar arguments as written", "<tool_call>{\"name\":\"read_file\",\"arguments\":1e3}</tool_call>",
       {{"read_file", "1e3"}}},
      {"later repeat of the key wins", "<tool_call>{\"name\":\"read_file\",\"input\":[1],\"input\":[2]}</tool_call>",
       {{"read_file", "[2]"}}},
      {"list body not recognised", "<tool_call>[{\"name\":\"read_file\"}]</tool_call>", {}},
      {"bad json skipped, next one kept",
       "<tool_call>{oops</tool_call><tool_call>{\"name\":\"read_file\"}</tool_call>", {{"read_file", "{}"}}},
      {"empty name skipped", "<tool_call>{\"name\":\"\"}</tool_call>", {}},
      {"unclosed tag ends the pair", "<tool_call>{\"name\":\"read_file\"}", {}},
  };
  for (const auto& c : cases) {
    const auto calls = extract_text_tool_calls(c.text, offered({"shell_exec", "read_file"}));
    // Must stop the test on a mismatch, because the loop below indexes the expected calls by the
    // number found.
    ASSERT_EQ(calls.size(), c.calls.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].function.name, c.calls[i].first) << c.name;
      EXPECT_EQ(calls[i].function.arguments, c.calls[i].second) << c.name;
      EXPECT_EQ(calls[i].type, "function") << c.name;
    }
  }
}

TEST(ExtractTextToolCalls, OrderedByTagPairThenPlaceWithRunningIds) {
  // The tool_use call comes first in the text but last in the result, as the tool_call pair is
  // searched before it: b, c, then a. The ids number the finished order, not the place in the
  // text, so a gets text_tc_2.
  const std::string text =
      "<tool_use>{\"name\":\"a\"}</tool_use> <tool_call>{\"name\":\"b\"}</tool_call>"
      " <tool_call>{\"name\":\"c\"}</tool_call>";
  const auto calls = extract_text_tool_calls(text, offered({"a", "b", "c"}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function.name, "b");
  EXPECT_EQ(calls[0].id, "text_tc_0");
  EXPECT_EQ(calls[1].function.name, "c");
  EXPECT_EQ(calls[1].id, "text_tc_1");
  EXPECT_EQ(calls[2].function.name, "a");
  EXPECT_EQ(calls[2].id, "text_tc_2");
  EXPECT_EQ(fmt_tool_call_names(calls), "b, c, a");
}

TEST(ExtractTextToolCalls, ToolWithheldFromThisRoundIsNotExtracted) {
  // The markup is well formed and a call may leave out its arguments, so the result is empty only
  // because shell_exec is not among the offered tools.
  EXPECT_TRUE(extract_text_tool_calls("<tool_call>{\"name\":\"shell_exec\"}</tool_call>", offered({"self_stats"})).empty());
}

}  // namespace
}  // namespace zuvo::agent
