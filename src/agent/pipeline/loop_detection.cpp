/*
 * Judges from the recent history and the answer text whether the model is stuck. Tool calls are
 * first reduced to short signatures, which is_tool_loop() then tests from the strictest pattern to
 * the loosest; the lazy-answer test works on the cleaned text alone. No state is kept between
 * calls.
 */
#include "agent/pipeline/loop_detection.h"

#include <algorithm>
#include <array>

#include "agent/pipeline/output_cleaning.h"
#include "base/text.h"

namespace zuvo::agent {

namespace {

constexpr std::size_t kSignatureArgBytes = 100;
constexpr std::size_t kLazyMaxChars = 200;
constexpr std::size_t kSameToolMinCalls = 8;
constexpr std::size_t kPairCheckMinCalls = 6;

// Phrases with which a model announces work it then does not do. "i'll " and "i will " keep their
// trailing blank: a text that merely ends with the word is not an announcement.
constexpr std::array<std::string_view, 27> kLazyPhrases = {
    "让我",     "我来",     "我帮你",       "我马上",    "我现在就", "让我先",     "我去",
    "让我研究", "让我查",   "让我搜索",     "让我获取",  "让我创建", "让我生成",   "让我看看",
    "我来帮",   "好的，让我", "好的，我来",   "好的喵",    "让我试试", "我来试试",   "让我帮",
    "我先",     "let me",   "i'll ",        "i will ",   "i'm going to", "i need to first",
};

// Without a colon find() gives npos, and the minimum makes the whole signature the name.
std::string_view tool_name_of(std::string_view signature) {
  return signature.substr(0, std::min(signature.find(':'), signature.size()));
}

}  // namespace

std::vector<std::string> get_recent_tool_calls(const std::vector<llm::ChatMessage>& history, int n) {
  std::vector<std::string> out;
  int turns = 0;
  for (auto it = history.rbegin(); it != history.rend() && turns < n; ++it) {
    // Turns without tool calls are skipped before the count, so they don't use up `n`.
    if (it->role != "assistant" || it->tool_calls.empty()) continue;
    ++turns;
    for (const auto& call : it->tool_calls) {
      // Calls whose arguments differ only after the cut get equal signatures and count as
      // identical.
      out.push_back(call.function.name + ":" + cut_bytes(call.function.arguments, kSignatureArgBytes));
    }
  }
  return out;
}

bool is_tool_loop(const std::vector<std::string>& s) {
  // Also guards the reads of s[0] and s[1] below against short input.
  if (s.size() < 3) return false;
  if (std::all_of(s.begin(), s.end(), [&](const std::string& x) { return x == s[0]; })) return true;
  const std::string_view first_tool = tool_name_of(s[0]);
  if (s.size() >= kSameToolMinCalls &&
      std::all_of(s.begin(), s.end(), [&](const std::string& x) { return tool_name_of(x) == first_tool; })) {
    return true;
  }
  if (s.size() < kPairCheckMinCalls) return false;
  const std::string pair = s[0] + "|" + s[1];
  int matches = 0;
  // Steps by whole pairs, so a last unpaired signature is ignored. For A B A B A B the pairs at j
  // = 2 and j = 4 both match, giving 2 and a loop; A B A B A C gives 1 and none.
  for (std::size_t j = 2; j + 1 < s.size(); j += 2) {
    if (s[j] + "|" + s[j + 1] == pair) ++matches;
  }
  return matches > 1;
}

bool is_lazy_tool_response(std::string_view text) {
  const std::string shown = sanitize_response(text);
  // The limit counts characters, not bytes, so Chinese text, with several bytes to a character,
  // gets the same room as English.
  if (!answer_shows(shown) || rune_count(shown) > kLazyMaxChars) return false;
  const std::string lower = to_lower(shown);
  return std::any_of(kLazyPhrases.begin(), kLazyPhrases.end(),
                     [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

}  // namespace zuvo::agent
