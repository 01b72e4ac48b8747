#include "base/repeated_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo {
namespace {

// A long text of distinct words, so that no run of it stands twice.
std::string long_text(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "word" + std::to_string(i * 7919 % 100003) + " ";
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
      {"one byte fewer", {long_one}, around + long_one.substr(333, kLongRun - 1) + around, false},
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
  };
  for (const Case& c : cases) {
    const RepeatedText repeated(c.given);
    EXPECT_EQ(repeated.found_in(c.text), c.found) << c.name;
  }
  EXPECT_TRUE(RepeatedText({"ok", "  ", ""}).empty());
}

}  // namespace
}  // namespace zuvo
