/*
 * Turns raw model text into text fit to show, and separately reads tool calls that a model wrote
 * as text. Cleaning passes one string through steps that shorten it in place: reasoning blocks,
 * tool markup, invoke blocks, JSON calls, lenient tags, then surplus newlines. Extraction leaves
 * its input alone and keeps calls to offered tools. Cleaning removes the very tags extraction
 * reads, so a caller that needs both must extract from the uncleaned text.
 */
#include "agent/pipeline/output_cleaning.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::agent {

namespace {

using TagPair = std::pair<std::string_view, std::string_view>;

constexpr std::array<TagPair, 3> kThinkingPairs = {{
    {"<think>", "</think>"},
    {"<thinking>", "</thinking>"},
    {"<reasoning>", "</reasoning>"},
}};

constexpr std::array<TagPair, 7> kToolMarkupPairs = {{
    {"<minimax:tool_call>", "</minimax:tool_call>"},
    {"<tool_call>", "</tool_call>"},
    {"<function_call>", "</function_call>"},
    {"<tool_use>", "</tool_use>"},
    {"<tool_calls>", "</tool_calls>"},
    {"<tools>", "</tools>"},
    {"<|tool_call|>", "<|/tool_call|>"},
}};

// Exact-case pairs whose opener stays in place when no closer follows.
constexpr std::array<TagPair, 3> kLenientPairs = {{
    {"<parameters>", "</parameters>"},
    {"<tool_input>", "</tool_input>"},
    {"<function>", "</function>"},
}};

// Order matters: calls are collected tag by tag, so a tool_call body precedes a function_call body
// even when it stands later in the text.
constexpr std::array<TagPair, 6> kTextToolCallPairs = {{
    {"<minimax:tool_call>", "</minimax:tool_call>"},
    {"<tool_call>", "</tool_call>"},
    {"<function_call>", "</function_call>"},
    {"<tool_use>", "</tool_use>"},
    {"<tool_calls>", "</tool_calls>"},
    {"<|tool_call|>", "<|/tool_call|>"},
}};

constexpr std::string_view kTextToolCallIdFormat = "text_tc_";

std::size_t find_in(std::string_view text, std::string_view needle, std::size_t from, bool fold) {
  if (!fold) return text.find(needle, from);
  // Lowering ASCII keeps the length, so an offset found in the lowered copy is valid in the
  // original.
  return ascii_lower(text).find(ascii_lower(needle), from);
}

// Removes every opener…closer block; an opener without a closer cuts the text off there (trimmed).
void remove_blocks(std::string& text, TagPair pair, bool fold) {
  for (;;) {
    const std::size_t open = find_in(text, pair.first, 0, fold);
    if (open == std::string::npos) return;
    const std::size_t close = find_in(text, pair.second, open + pair.first.size(), fold);
    if (close == std::string::npos) {
      text = std::string(trim_space(std::string_view(text).substr(0, open)));
      return;
    }
    // For a think block holding only x between a and b, open is 1 and close is 9, so 9 + 8 - 1 =
    // 16 characters go and ab remains.
    text.erase(open, close + pair.second.size() - open);
  }
}

void remove_invoke_blocks(std::string& text) {
  constexpr std::string_view kCloser = "</invoke>";
  for (;;) {
    // The trailing space matches an opener with attributes; the bare form is looked for only when
    // none of those is left.
    std::size_t open = text.find("<invoke ");
    if (open == std::string::npos) open = text.find("<invoke>");
    if (open == std::string::npos) return;
    const std::size_t close = text.find(kCloser, open);
    if (close == std::string::npos) {
      text = std::string(trim_space(std::string_view(text).substr(0, open)));
      return;
    }
    text.erase(open, close + kCloser.size() - open);
  }
}

// Removes JSON tool-call objects from the first one on; stops at the first candidate that is not a
// tool call, or that does not close.
void remove_json_tool_calls(std::string& text) {
  for (;;) {
    std::size_t open = text.find(R"({"name":)");
    if (open == std::string::npos) open = text.find(R"({"tool":)");
    if (open == std::string::npos) return;
    const std::size_t end = json_object_end(text, open);
    if (end == std::string::npos) return;
    const std::string_view object = std::string_view(text).substr(open, end + 1 - open);
    // An object opening with the tool key must still hold a name key to be removed. Returning is
    // needed here, since another round would find this same object again and never end.
    if (object.find(R"("arguments")") == std::string_view::npos || object.find(R"("name")") == std::string_view::npos) {
      return;
    }
    text.erase(open, end + 1 - open);
  }
}

void remove_lenient_blocks(std::string& text, TagPair pair) {
  for (;;) {
    const std::size_t open = text.find(pair.first);
    if (open == std::string::npos) return;
    const std::size_t close = text.find(pair.second, open + pair.first.size());
    if (close == std::string::npos) return;
    text.erase(open, close + pair.second.size() - open);
  }
}

// The call written in one tag body, or nothing.
std::optional<llm::ToolCall> parse_text_tool_call(std::string_view body) {
  auto parsed = json_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string name;
  json_read(*parsed, "name", name);
  if (name.empty()) return std::nullopt;
  std::string arguments = "{}";
  // The first key with a non-null value wins: arguments null and input {"a":1} give {"a":1}. With
  // none of the three, the empty object stays.
  for (std::string_view key : {"arguments", "input", "params"}) {
    const Json* value = json_find(*parsed, key);
    if (value != nullptr && !value->is_null()) {
      arguments = json_dump(*value, {.indent = -1, .escape_html = false});
      break;
    }
  }
  llm::ToolCall call;
  call.type = "function";
  call.function = {.name = std::move(name), .arguments = std::move(arguments)};
  return call;
}

}  // namespace

std::string ascii_lower(std::string_view haystack) {
  std::string out(haystack);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts nesting from open, which must be the index of an opening brace, and returns the index of
// its closer: for {"a":{}} from 0, the brace at 6 lowers the depth to 1 and the one at 7 is
// returned. Gives npos when the text ends first.
std::size_t json_object_end(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

std::string sanitize_response(std::string_view input) {
  if (input.empty()) return {};
  std::string text(input);
  // Reasoning goes first so that an unclosed tool opener inside it disappears with its block; were
  // tool markup removed first, that opener would cut off the answer after the block.
  for (const auto& pair : kThinkingPairs) remove_blocks(text, pair, true);
  text = std::string(trim_space(text));
  if (text.empty()) return {};
  for (const auto& pair : kToolMarkupPairs) remove_blocks(text, pair, true);
  remove_invoke_blocks(text);
  remove_json_tool_calls(text);
  for (const auto& pair : kLenientPairs) remove_lenient_blocks(text, pair);
  while (text.find("\n\n\n") != std::string::npos) text = replace_all(text, "\n\n\n", "\n\n");
  return std::string(trim_space(text));
}

std::vector<llm::ToolCall> extract_text_tool_calls(std::string_view text, const std::vector<llm::ToolDef>& offered) {
  std::vector<llm::ToolCall> calls;
  if (text.empty()) return calls;
  // Tags are searched in this lowered copy while bodies are cut from the original, which keeps the
  // case of names and arguments.
  const std::string lower = ascii_lower(text);
  int counter = 0;
  for (const auto& [opener, closer] : kTextToolCallPairs) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t open = lower.find(opener, pos);
      if (open == std::string::npos) break;
      const std::size_t start = open + opener.size();
      const std::size_t close = lower.find(closer, start);
      if (close == std::string::npos) break;
      // Moving on before parsing means a rejected body is skipped, not read again.
      pos = close + closer.size();
      auto call = parse_text_tool_call(trim_space(text.substr(start, close - start)));
      if (!call) continue;
      const bool known = std::any_of(offered.begin(), offered.end(),
                                     [&](const llm::ToolDef& def) { return def.function.name == call->function.name; });
      if (!known) continue;
      // The counter grows only for kept calls, so ids run text_tc_0, text_tc_1 without gaps. It
      // restarts at 0 on every extraction, so ids are unique within one result only.
      call->id = std::string(kTextToolCallIdFormat) + std::to_string(counter++);
      calls.push_back(std::move(*call));
    }
  }
  return calls;
}

std::string fmt_tool_call_names(const std::vector<llm::ToolCall>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& call : calls) names.push_back(call.function.name);
  return join(names, ", ");
}

}  // namespace zuvo::agent
