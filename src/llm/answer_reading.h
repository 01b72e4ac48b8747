// What a model's reply gives its asker: the one reading of a reply that every door uses (the live
// stream filter, the stored answer, the checks of a provider, the router's failover, the record of
// what questions met, titles and reviews).
//
// A reply's text may hold, beside its answer, text of kinds that are never an answer: reasoning
// (closed, unclosed, or opened by the chat template: a closer with no opener before it sets aside
// all that precedes it), tool-call markup, JSON tool calls and markup that draws nothing of its own.
// One table (reply_markup) names the blocks; the cleaning (output_cleaning.h) and the live filter
// both read it, and read_reply tells which kind of reply a whole reply is.
//
// Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace zuvo::llm {

// What a block of a reply's text is.
enum class MarkupKind {
  kReasoning,  // never bounded: however long, it is set aside; text before a lone closer is reasoning
  kToolCall,   // tagged tool-call markup: one that never closes runs to the end of the text
  kJsonCall,   // a bare {"name": …, "arguments": …} object: it ends where the object closes
};

struct MarkupBlock {
  std::string_view opener;  // matched with ASCII letter case ignored
  std::string_view closer;  // empty for kJsonCall (the object's closing brace ends it)
  MarkupKind kind;
  bool holds_call;  // its body is one JSON tool call (extract_text_tool_calls reads it)
};

// The blocks, in the order a reader tries them.
std::span<const MarkupBlock> reply_markup();

// `text` without its reasoning (<think>…</think>, <thinking>…</thinking>, <reasoning>…</reasoning>,
// letter case ignored), trimmed: an opener without its closer cuts the text off there (the reasoning
// ran to the end); a closer without an opener before it drops all the text up to it (the opener was
// in the chat template).
std::string without_reasoning(std::string_view text);

// True when `text` shows something once reasoning, tool-call markup and JSON tool calls are set
// aside: a character that is not white space, invisible (zero-width, format, default-ignorable), the
// blank Braille cell, or markup that draws nothing of its own ("*", "_", "~", "`", "#", ">").
bool text_shows(std::string_view text);

// True when the finish reason says the answer's token budget was spent ("length", "max_tokens").
bool budget_spent(std::string_view finish_reason);

// The kinds of reply. Every kind but kAnswer, kToolCalls and kBudgetSpent gives its asker nothing.
enum class ReplyKind {
  kAnswer,         // text that shows
  kToolCalls,      // a structured call, or a text call of an offered tool
  kBudgetSpent,    // nothing shows, but the budget was spent (a reasoning model may think it whole)
  kEmpty,          // no text at all (an empty choice or content list included)
  kBlank,          // white space, invisible characters or blank Braille cells only
  kReasoningOnly,  // reasoning only (closed, unclosed or template-opened)
  kMarkupOnly,     // markup that draws nothing ("** **", an empty code fence)
  kStrayToolCall,  // only a text tool call of a tool that was not offered
};

// The kind of `answer` to a request that offered `offered`.
ReplyKind read_reply(const CompletionResponse& answer, const std::vector<ToolDef>& offered = {});

// A short English name of a kind, for logs and the health record ("reasoning only").
std::string_view reply_kind_name(ReplyKind kind);

// True when `answer` gives its asker nothing (read_reply says a kind that is no answer).
bool is_no_answer(const CompletionResponse& answer, const std::vector<ToolDef>& offered = {});

}  // namespace zuvo::llm
