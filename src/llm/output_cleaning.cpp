#include "llm/output_cleaning.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "llm/answer_reading.h"

namespace zuvo::llm {

namespace {

using TagPair = std::pair<std::string_view, std::string_view>;

// Exact-case pairs whose opener stays in place when no closer follows.
constexpr std::array<TagPair, 3> kLenientPairs = {{
    {"<parameters>", "</parameters>"},
    {"<tool_input>", "</tool_input>"},
    {"<function>", "</function>"},
}};

constexpr std::string_view kTextToolCallIdFormat = "text_tc_";
// Markup that draws nothing of its own: emphasis, code, headings, quotes.
constexpr std::string_view kMarkupOnlyChars = "*_~`#>";

std::size_t find_in(std::string_view text, std::string_view needle, std::size_t from, bool fold) {
  if (!fold) return text.find(needle, from);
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
    text.erase(open, close + pair.second.size() - open);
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

// Index just past the JSON value that starts at `at` in `text` (a text that parses), or npos.
std::size_t skip_json_value(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object: a scalar ends here
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The top-level members of a JSON object text that parses, each as its decoded key and the raw
// text of its value (as the model wrote it), in order.
std::vector<std::pair<std::string, std::string_view>> raw_json_members(std::string_view object) {
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t i = object.find('{');
  if (i == std::string_view::npos) return out;
  ++i;
  const auto skip_space = [&] {
    while (i < object.size() && (object[i] == ' ' || object[i] == '\t' || object[i] == '\n' || object[i] == '\r')) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= object.size() || object[i] != '"') return out;
    const std::size_t key_end = skip_json_value(object, i);
    if (key_end == std::string_view::npos) return out;
    auto key = json_parse(object.substr(i, key_end - i));
    if (!key || !key->is_string()) return out;
    i = key_end;
    skip_space();
    if (i >= object.size() || object[i] != ':') return out;
    ++i;
    skip_space();
    const std::size_t value_end = skip_json_value(object, i);
    if (value_end == std::string_view::npos) return out;
    out.emplace_back(key->get<std::string>(), object.substr(i, value_end - i));
    i = value_end;
    skip_space();
    if (i >= object.size() || object[i] != ',') return out;
    ++i;
  }
}

// The raw text of the member json_find would pick (the exact key, the last of repeats, else the
// first equal under case folding).
std::optional<std::string_view> raw_member(const std::vector<std::pair<std::string, std::string_view>>& members,
                                           std::string_view key) {
  std::optional<std::string_view> exact;
  for (const auto& [k, v] : members) {
    if (k == key) exact = v;
  }
  if (exact) return exact;
  for (const auto& [k, v] : members) {
    if (equal_fold(k, key)) return v;
  }
  return std::nullopt;
}

// The call written in one tag body, or nothing. Its arguments are passed on as the model wrote
// them, not re-encoded.
std::optional<ToolCall> parse_text_tool_call(std::string_view body) {
  auto parsed = json_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string name;
  json_read(*parsed, "name", name);
  if (name.empty()) return std::nullopt;
  std::string arguments = "{}";
  const auto members = raw_json_members(body);
  for (std::string_view key : {"arguments", "input", "params"}) {
    const Json* value = json_find(*parsed, key);
    if (value != nullptr && !value->is_null()) {
      const auto raw = raw_member(members, key);
      arguments = raw ? std::string(*raw) : json_dump(*value, {.indent = -1, .escape_html = false});
      break;
    }
  }
  ToolCall call;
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
  std::string text = without_reasoning(input);
  if (text.empty()) return {};
  for (const MarkupBlock& block : reply_markup()) {
    if (block.kind == MarkupKind::kToolCall) remove_blocks(text, {block.opener, block.closer}, true);
  }
  remove_json_tool_calls(text);
  for (const auto& pair : kLenientPairs) remove_lenient_blocks(text, pair);
  while (text.find("\n\n\n") != std::string::npos) text = replace_all(text, "\n\n\n", "\n\n");
  return std::string(trim_space(text));
}

bool answer_shows(std::string_view cleaned) {
  std::string shown(cleaned);
  std::erase_if(shown, [](char c) { return kMarkupOnlyChars.find(c) != std::string_view::npos; });
  return has_visible_char(shown);
}

std::vector<ToolCall> extract_text_tool_calls(std::string_view text, const std::vector<ToolDef>& offered) {
  std::vector<ToolCall> calls;
  if (text.empty()) return calls;
  const std::string lower = ascii_lower(text);
  int counter = 0;
  for (const MarkupBlock& block : reply_markup()) {
    if (!block.holds_call) continue;
    const std::string_view opener = block.opener;
    const std::string_view closer = block.closer;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t open = lower.find(opener, pos);
      if (open == std::string::npos) break;
      const std::size_t start = open + opener.size();
      const std::size_t close = lower.find(closer, start);
      if (close == std::string::npos) break;
      pos = close + closer.size();
      auto call = parse_text_tool_call(trim_space(text.substr(start, close - start)));
      if (!call) continue;
      const bool known = std::any_of(offered.begin(), offered.end(),
                                     [&](const ToolDef& def) { return def.function.name == call->function.name; });
      if (!known) continue;
      call->id = std::string(kTextToolCallIdFormat) + std::to_string(counter++);
      calls.push_back(std::move(*call));
    }
  }
  return calls;
}

std::string fmt_tool_call_names(const std::vector<ToolCall>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& call : calls) names.push_back(call.function.name);
  return join(names, ", ");
}

}  // namespace zuvo::llm
