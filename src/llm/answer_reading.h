// What a model's answer gives its asker: the one reading of "no answer" that every caller uses
// (the checks of a provider, the router's failover, the record of what questions met, the
// console's notice), and the reasoning blocks a model may write into its text.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "llm/provider.h"

namespace zuvo::llm {

// `text` without its reasoning blocks (<think>…</think>, <thinking>…</thinking>,
// <reasoning>…</reasoning>, letter case ignored), trimmed; an opener without its closer cuts the
// text off there (the reasoning ran to the end).
std::string without_reasoning(std::string_view text);

// True when `text` shows something once its reasoning blocks are set aside: a character that is
// not white space, invisible (zero-width, format, default-ignorable) or the blank Braille cell.
bool text_shows(std::string_view text);

// True when the finish reason says the answer's token budget was spent ("length", "max_tokens").
bool budget_spent(std::string_view finish_reason);

// True when `answer` gives its asker nothing: no text that shows (text_shows), no tool call and no
// finish reason that says its budget was spent (a reasoning model may spend a whole budget
// thinking: it did answer). An empty choice ({"choices":[{}]}) or content list ({"content":[]}) is
// no answer.
bool is_no_answer(const CompletionResponse& answer);

}  // namespace zuvo::llm
