// Cleaning of model answers. Many models write reasoning blocks or tool calls into their answer
// text instead of, or beside, the structured fields of the wire format; the blocks are those of the
// one table of a reply's markup (answer_reading.h):
// - sanitize_response strips reasoning, tool-call markup and JSON tool calls from a text before it
//   is shown or stored;
// - extract_text_tool_calls turns tool calls written as tagged JSON into real ToolCall records when
//   the model made no structured call;
// - fmt_tool_call_names lists the names of calls for logs.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace zuvo::llm {

std::string sanitize_response(std::string_view text);

// True when a cleaned answer (sanitize_response) shows something: a visible character
// (has_visible_char) other than the markup of emphasis, code, headings and quotes ("*", "_", "~",
// "`", "#", ">"). An answer of only markup ("** **"), blanks or invisible characters is no answer.
bool answer_shows(std::string_view cleaned);

// The tool calls written in tag pairs (<tool_call>…</tool_call> and its kin, letter case ignored)
// (the table's blocks that hold a call) whose JSON body names one of `offered`; ids "text_tc_0", "text_tc_1", … by tag pair first, then
// by place in the text. Bodies that do not parse as one object, or name an unknown tool, are
// skipped.
std::vector<ToolCall> extract_text_tool_calls(std::string_view text, const std::vector<ToolDef>& offered);

// The calls' function names joined with ", ".
std::string fmt_tool_call_names(const std::vector<ToolCall>& calls);

// ---- shared with the reply reading and the live stream filter ----

// `haystack` with ASCII letters lower-cased; byte positions stay those of the input.
std::string ascii_lower(std::string_view haystack);
// The position of the closing "}" of the JSON object that opens at `open` (a "{"), counting braces
// byte by byte; npos when the text ends first.
std::size_t json_object_end(std::string_view text, std::size_t open);

}  // namespace zuvo::llm
