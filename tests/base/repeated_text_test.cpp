#include "base/repeated_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zuvo {
namespace {

// A long text of distinct words, so that no run of it stands twice; with no layout in it, its bytes
// are those compared.
std::string long_text(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "word" + std::to_string(i * 7919 % 100003) + "-";
  return out.substr(0, bytes);
}

TEST(RepeatedText, FindsWholeShortTextsAndLongRunsOfLongOnes) {
  const std::string long_one = long_text(1000);
  const std::string chinese = "我的苍鹭计划写在这里，" + std::string(20, 'x') + "周六早上七点在湖边集合，带上望远镜和雨衣，不要迟到。";
  const std::string around = "ls output\n";
  struct Case {
    std::string name;
    std::vector<std::string> given;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a whole short text", {"my heron plan for saturday"}, around + "my heron plan for saturday|" + around, true},
      {"spaces around it left aside", {"  my heron plan for saturday\n"}, "x my heron plan for saturday y", true},
      {"a short text in part", {"my heron plan for saturday"}, "my heron plan for saturda", false},
      {"too short to look for", {"ok thanks"}, "ok thanks", false},
      {"just long enough", {std::string(20, 'q')}, "..." + std::string(20, 'q'), true},
      {"a long text whole", {long_one}, around + long_one, true},
      {"kLongRun bytes of a long text", {long_one}, around + long_one.substr(333, kLongRun) + around, true},
      {"fewer bytes than any window kept", {long_one}, around + long_one.substr(333, 112) + around, false},
      {"kLongRun bytes of a long text, wrapped and upper-cased", {long_one},
       "WORD" + long_one.substr(333, 60) + "\n   " + long_one.substr(393, 68) + "\n", true},
      {"the long text's end", {long_one}, long_one.substr(long_one.size() - kLongRun), true},
      {"the long text's start", {long_one}, long_one.substr(0, kLongRun) + "!", true},
      {"a Chinese text whole", {chinese}, "结果：" + chinese, true},
      {"the second of two", {"an unrelated message text", long_one}, long_one.substr(700, 200), true},
      {"neither of two", {"an unrelated message text", long_one}, "nothing of either is here at all, really", false},
      {"an empty result", {long_one}, "", false},
      {"a short text as a JSON string", {"he said \"meet at 7\"\nbring the map"},
       R"({"content":"he said \"meet at 7\"\nbring the map"})", true},
      {"its markup escaped as the program's JSON writes it", {"<b>heron plan</b> on saturday"},
       R"({"text":"\u003cb\u003eheron plan\u003c/b\u003e on saturday"})", true},
      {"a Chinese text as json.dumps writes it", {"我的苍鹭计划：周六早上七点在湖边集合"},
       R"({"out": "\u6211\u7684\u82cd\u9e6d\u8ba1\u5212\uff1a\u5468\u516d\u65e9\u4e0a\u4e03\u70b9\u5728\u6e56\u8fb9\u96c6\u5408"})", true},
      {"a short text lower-cased, in a markdown table", {"Bring The Scope And The Tea"},
       "| what | who |\n|---|---|\n| bring the scope | and the tea |\n", true},
  };
  for (const Case& c : cases) {
    const RepeatedText repeated(c.given);
    EXPECT_EQ(repeated.found_in(c.text), c.found) << c.name;
    EXPECT_EQ(repeated.found_in(c.text, Context::background()), c.found) << c.name;
  }
  EXPECT_TRUE(RepeatedText({"ok", "  ", ""}).empty());
  EXPECT_TRUE(RepeatedText({"o k t h a n k s a g a i n"}).empty());  // short once the spaces go
}

// Many given texts sharing most of their pieces (code snippets, runs of spaces) are told apart:
// each is found whole, a text holding only their common pieces is not.
TEST(RepeatedText, TextsSharingPiecesStayApart) {
  std::vector<std::string> given;
  for (int i = 0; i < 300; ++i) given.push_back(fmt::format("for (int i = 0; i < n; ++i) {{\n        total += {};\n    }}", i * 37));
  for (int i = 0; i < 300; ++i) {
    given.push_back(fmt::format("#include <stdio.h>\n{}\nint main() {{ return {}; }}", std::string(200, ' '), i));
  }
  const RepeatedText repeated(given);
  EXPECT_TRUE(repeated.found_in("log: for (int i = 0; i < n; ++i) {\n  total += 370;\n}"));
  EXPECT_TRUE(repeated.found_in("#include <stdio.h>\nint main() { return 299; }"));
  EXPECT_FALSE(repeated.found_in("for (int i = 0; i < n; ++i) {\n total += 1;\n}\n#include <stdio.h>\nint main() { return 300; }"));
  const Context stopped = Context::background().with_cancel();
  stopped.cancel();
  EXPECT_TRUE(repeated.found_in(std::string(std::size_t{1} << 20, 'z'), stopped));  // what a stop left unchecked is not used
}

// A text the program cut keeps the start of a given text at its end: found when at least
// kShortestRepeated bytes of its form stand there, a broken character or escape after them included.
TEST(RepeatedText, FindsTheStartOfATextACutKept) {
  const std::string message = "the heron plan: we meet at the north lake at seven, Ada brings the scope and the tea";
  const RepeatedText repeated({message, std::string(300, 'k') + "-a long one"});
  struct Case {
    std::string name;
    std::string text;
    bool found;
  };
  const std::string before = "result of the search:\n";
  const std::vector<Case> cases = {
      {"its first 40 bytes, then the cut's mark", before + message.substr(0, 40) + "...", true},
      {"its first 20 bytes of form", before + "the heron plan: we meet a...", true},
      {"fewer", before + "the heron plan: we meet...", false},
      {"in a JSON string cut inside an escape", before + R"("the heron plan: we meet at the n\u00...)", true},
      {"in the middle, not at the end", before + message.substr(0, 40) + " and then other words...", false},
      {"a long text's start", before + std::string(150, 'k') + "...", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeated.found_in_cut(c.text), c.found) << c.name;
    // The index holds the cut text among the candidates for the texts.
    if (!c.found) continue;
    const std::vector<uint16_t> looked = RepeatedText::buckets_looked_at(c.text);
    EXPECT_TRUE(std::ranges::any_of(looked, [&](uint16_t b) { return std::ranges::binary_search(repeated.buckets(), b); })) << c.name;
  }
}

}  // namespace
}  // namespace zuvo
