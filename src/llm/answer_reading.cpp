#include "llm/answer_reading.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "base/unicode_text.h"

namespace zuvo::llm {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kReasoningPairs = {{
    {"<think>", "</think>"},
    {"<thinking>", "</thinking>"},
    {"<reasoning>", "</reasoning>"},
}};

// Finish reasons that say the answer's token budget was spent.
constexpr std::array<std::string_view, 2> kBudgetSpent = {"length", "max_tokens"};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string without_reasoning(std::string_view input) {
  std::string text(input);
  for (const auto& [opener, closer] : kReasoningPairs) {
    for (;;) {
      const std::string lower = lower_ascii(text);
      const std::size_t open = lower.find(opener);
      if (open == std::string::npos) break;
      const std::size_t close = lower.find(closer, open + opener.size());
      if (close == std::string::npos) {
        text.erase(open);
        break;
      }
      text.erase(open, close + closer.size() - open);
    }
  }
  return std::string(trim_space(text));
}

bool text_shows(std::string_view text) { return has_visible_char(without_reasoning(text)); }

bool budget_spent(std::string_view finish_reason) {
  return std::find(kBudgetSpent.begin(), kBudgetSpent.end(), finish_reason) != kBudgetSpent.end();
}

bool is_no_answer(const CompletionResponse& answer) {
  return !text_shows(answer.content) && answer.tool_calls.empty() && answer.tool_calls_dropped == 0 &&
         !budget_spent(answer.finish_reason);
}

}  // namespace zuvo::llm
