/*
 * Sorts a model's reply into one ReplyKind, so that callers can tell an answer from reasoning,
 * bare markup or nothing at all. read_reply runs its tests from the strongest sign of an answer to
 * the weakest and stops at the first that holds; is_no_answer reduces its result to a yes or no.
 * The reasoning blocks of kReplyMarkup drive without_reasoning, which read_reply uses to tell the
 * kinds of empty reply apart. The table is constant and each call works on its own copies of the
 * text.
 */
#include "llm/answer_reading.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/unicode_text.h"
#include "llm/output_cleaning.h"

namespace zuvo::llm {

namespace {

constexpr std::array<MarkupBlock, 14> kReplyMarkup = {{
    {"<think>", "</think>", MarkupKind::kReasoning, false},
    {"<thinking>", "</thinking>", MarkupKind::kReasoning, false},
    {"<reasoning>", "</reasoning>", MarkupKind::kReasoning, false},
    {"<minimax:tool_call>", "</minimax:tool_call>", MarkupKind::kToolCall, true},
    {"<tool_call>", "</tool_call>", MarkupKind::kToolCall, true},
    {"<function_call>", "</function_call>", MarkupKind::kToolCall, true},
    {"<tool_use>", "</tool_use>", MarkupKind::kToolCall, true},
    {"<tool_calls>", "</tool_calls>", MarkupKind::kToolCall, true},
    {"<|tool_call|>", "<|/tool_call|>", MarkupKind::kToolCall, true},
    {"<tools>", "</tools>", MarkupKind::kToolCall, false},
    {"<invoke ", "</invoke>", MarkupKind::kToolCall, false},
    {"<invoke>", "</invoke>", MarkupKind::kToolCall, false},
    {R"({"name":)", "", MarkupKind::kJsonCall, false},
    {R"({"tool":)", "", MarkupKind::kJsonCall, false},
}};

// Finish reasons that say the answer's token budget was spent.
constexpr std::array<std::string_view, 2> kBudgetSpentReasons = {"length", "max_tokens"};

// Drops one reasoning pair from `text` (lower-cased copy `lower` kept in step); false when none is left.
bool drop_reasoning(std::string& text, std::string& lower, const MarkupBlock& block) {
  // Both positions are looked up in `lower` and used on `text`. That works because ASCII
  // lower-casing keeps every byte offset, and it is why each erase is made on both strings.
  const std::size_t close = lower.find(block.closer);
  const std::size_t open = lower.find(block.opener);
  if (open != std::string::npos && (close == std::string::npos || open < close)) {
    const std::size_t end = lower.find(block.closer, open + block.opener.size());
    if (end == std::string::npos) {
      // No closer follows, so the rest is reasoning. What stays in front holds neither opener nor
      // closer of this block, hence false: there is nothing left to drop.
      text.erase(open);
      lower.erase(open);
      return false;
    }
    // Only the pair and its body go: "a<think>b</think>c" becomes "ac". With nested openers the
    // first closer ends the pair, and the next round treats the outer closer as one without an
    // opener.
    text.erase(open, end + block.closer.size() - open);
    lower.erase(open, end + block.closer.size() - open);
    return true;
  }
  if (close == std::string::npos) return false;
  // A closer with no opener before it: the opener was in the template, all before it is reasoning.
  text.erase(0, close + block.closer.size());
  // "plan</think>Hi" becomes "Hi". Each round that returns true shortens the text by at least the
  // closer, so the loop in without_reasoning ends.
  lower.erase(0, close + block.closer.size());
  return true;
}

// A spent budget counts although nothing shows, so is_no_answer is false for it.
bool counts_as_answer(ReplyKind kind) {
  return kind == ReplyKind::kAnswer || kind == ReplyKind::kToolCalls || kind == ReplyKind::kBudgetSpent;
}

}  // namespace

std::span<const MarkupBlock> reply_markup() {
  return kReplyMarkup;
}

std::string without_reasoning(std::string_view input) {
  std::string text(input);
  std::string lower = ascii_lower(text);
  for (const MarkupBlock& block : reply_markup()) {
    if (block.kind != MarkupKind::kReasoning) continue;
    while (drop_reasoning(text, lower, block)) {
    }
  }
  return std::string(trim_space(text));
}

bool text_shows(std::string_view text) { return answer_shows(sanitize_response(text)); }

bool budget_spent(std::string_view finish_reason) {
  // The match is exact, letter case included. "length" is also what map_anthropic_stop_reason
  // makes of "max_tokens".
  return std::find(kBudgetSpentReasons.begin(), kBudgetSpentReasons.end(), finish_reason) != kBudgetSpentReasons.end();
}

ReplyKind read_reply(const CompletionResponse& answer, const std::vector<ToolDef>& offered) {
  // Structured calls come first, whatever the text holds. Calls that were dropped count too: the
  // model did ask for tools even if none was kept.
  if (!answer.tool_calls.empty() || answer.tool_calls_dropped > 0) return ReplyKind::kToolCalls;
  const std::string& text = answer.content;
  if (text_shows(text)) return ReplyKind::kAnswer;
  if (!extract_text_tool_calls(text, offered).empty()) return ReplyKind::kToolCalls;
  // Stands before the tests for empty and blank text, so an empty reply that ended with "length"
  // is reported as a spent budget and not as kEmpty.
  if (budget_spent(answer.finish_reason)) return ReplyKind::kBudgetSpent;
  if (text.empty()) return ReplyKind::kEmpty;
  if (!has_visible_char(text)) return ReplyKind::kBlank;
  const std::string thought_aside = without_reasoning(text);
  if (!has_visible_char(thought_aside)) return ReplyKind::kReasoningOnly;
  // text_shows has already said no, so a character still visible after cleaning, as in "** **",
  // can only be markup that draws nothing. If cleaning leaves nothing visible, what it removed was
  // tool-call text that yielded no offered call above.
  if (has_visible_char(sanitize_response(thought_aside))) return ReplyKind::kMarkupOnly;
  return ReplyKind::kStrayToolCall;
}

std::string_view reply_kind_name(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kAnswer:
      return "an answer";
    case ReplyKind::kToolCalls:
      return "tool calls";
    case ReplyKind::kBudgetSpent:
      return "its token budget spent";
    case ReplyKind::kEmpty:
      return "no text";
    case ReplyKind::kBlank:
      return "blank or invisible text only";
    case ReplyKind::kReasoningOnly:
      return "reasoning only";
    case ReplyKind::kMarkupOnly:
      return "markup only";
    case ReplyKind::kStrayToolCall:
      return "only a call of a tool not offered";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a name.
  return "unknown";
}

bool is_no_answer(const CompletionResponse& answer, const std::vector<ToolDef>& offered) {
  return !counts_as_answer(read_reply(answer, offered));
}

}  // namespace zuvo::llm
