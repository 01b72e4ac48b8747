// The contract every tool of the model fulfils, and the conventions all of them share.
//
// A tool is a named operation with an English description and a JSON schema of its arguments. It
// is offered to the model with every model call and run when the model calls it. Tools hold only
// what they were built with (a folder, a time-out, a service) and keep no mutable state between
// calls, so `execute` may run concurrently with itself and with other tools.
//
// Result conventions:
//  - `execute` returns an error only when the argument text does not decode into the tool's
//    argument record ("parse args: <decoder error>"). Every other outcome, failures of the file
//    system, of a child process or of the network included, is result text.
//  - Failure texts begin "Error: " and an English sentence; empty but successful outcomes do not.
//  - Texts cut for the model are cut by bytes and may end inside a multi-byte character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"

namespace zuvo::tools {

class Tool {
 public:
  virtual ~Tool() = default;

  // The definition offered to the model: type "function", the function named name(), its
  // description and its parameter schema as raw JSON text. A fresh value on each call.
  virtual llm::ToolDef definition() const = 0;
  // Runs the tool with the arguments exactly as the model produced them. Bounded by `ctx`: when it
  // ends, child processes and requests of the call end too.
  virtual Result<std::string> execute(const Context& ctx, std::string_view arguments) const = 0;
  // Lower case with underscores; the key the tool is registered under and the name the model calls.
  virtual std::string name() const = 0;
};

// ---- result texts ----------------------------------------------------------------------------

inline constexpr std::string_view kErrorPrefix = "Error: ";

// "Error: " followed by the formatted sentence.
template <typename... Args>
std::string error_text(fmt::format_string<Args...> f, Args&&... args) {
  return std::string(kErrorPrefix) + fmt::format(f, std::forward<Args>(args)...);
}

// ---- argument decoding -----------------------------------------------------------------------

// One field of a tool's argument record: the schema's property name and where its value goes.
struct ArgField {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*> target;
};

// Decodes the model's argument text into the given fields. Keys match field names without regard
// to case (an exact match wins; a later key for the same field overrides an earlier one); unknown
// keys are ignored; a missing key or a JSON null leaves the field as it is, and the text `null`
// decodes to nothing without error. Fails when the text is not JSON, is not an object, or a value
// has the wrong JSON type (a string for an integer, a fraction or a number out of range for an
// integer), or a string holds a NUL character (it would cut a path short after it was checked). The error text is the decoder's; callers wrap it with their step ("parse args").
Status decode_args(std::string_view arguments, const std::vector<ArgField>& fields);

// The step every tool with a literal schema wraps decoding errors in.
inline constexpr std::string_view kParseArgsStep = "parse args";
// The step the tools with schemas built per call wrap decoding errors in.
inline constexpr std::string_view kInvalidParametersStep = "invalid parameters";

// ---- schemas ---------------------------------------------------------------------------------

// A schema built as a value and encoded as compact JSON with the keys of every object in lexical
// (byte) order, so the text is the same on every call. Never fails.
std::string schema_text(const nlohmann::ordered_json& schema);

// One property of a built schema: {"type": type, "description": description}.
nlohmann::ordered_json schema_property(std::string_view type, std::string_view description);

// The schema a built schema falls back to when it cannot be encoded.
inline constexpr std::string_view kEmptyObjectSchema = R"({"type":"object","properties":{},"required":[]})";

// A ToolDef of type "function" with these parts.
llm::ToolDef make_tool_def(std::string name, std::string description, std::string parameters);

}  // namespace zuvo::tools
