#include "llm/provider.h"

#include "base/json.h"
#include "base/text.h"

namespace zuvo::llm {

namespace {
constexpr std::string_view kRequestSourceKey = "zuvo.llm.request_source";
constexpr std::string_view kRetryCounterKey = "zuvo.llm.retry_counter";
}  // namespace

Context with_retry_counter(const Context& ctx, RetryCounter counter) {
  return ctx.with_value(std::string(kRetryCounterKey), std::move(counter));
}

void count_retry(const Context& ctx) {
  if (const std::optional<RetryCounter> counter = ctx.value<RetryCounter>(kRetryCounterKey); counter && *counter) {
    ++**counter;
  }
}

Context with_request_source(const Context& ctx, RequestSource source) {
  return ctx.with_value(std::string(kRequestSourceKey), std::move(source));
}

Result<CompletionRequest> request_again(const Context& ctx, const CompletionRequest& sent) {
  const std::optional<RequestSource> source = ctx.value<RequestSource>(kRequestSourceKey);
  if (!source || !*source) return sent;
  return (*source)();
}

// By hand, not a field table: reading is deliberately wider (arguments sent as an object are kept
// as their JSON text) and the function part is a record of its own on the wire.
Json tool_call_to_json(const ToolCall& call) {
  Json j = Json::object();
  j["id"] = call.id;
  j["type"] = call.type;
  j["function"] = Json{{"name", call.function.name}, {"arguments", call.function.arguments}};
  return j;
}

ToolCall tool_call_from_json(const Json& j) {
  ToolCall call;
  json_read(j, "id", call.id);
  json_read(j, "type", call.type);
  if (const Json* f = json_find(j, "function"); f != nullptr && f->is_object()) {
    json_read(*f, "name", call.function.name);
    if (const Json* args = json_find(*f, "arguments"); args != nullptr && !args->is_null()) {
      // Some services send the arguments as an object instead of JSON text; keep them as text.
      call.function.arguments = args->is_string() ? args->get<std::string>() : json_dump(*args);
    }
  }
  return call;
}

Result<Json> raw_json_value(const std::string& text) {
  if (text.empty()) return Json(nullptr);
  return json_parse(text);
}

Result<Json> tool_parameters_value(const FunctionDef& def) {
  if (def.parsed_parameters) return *def.parsed_parameters;
  return raw_json_value(def.parameters);
}

bool is_valid_json(const std::string& text) { return json_parse(text).has_value(); }

Result<Json> tool_def_to_json(const ToolDef& def) {
  auto params = tool_parameters_value(def.function);
  if (!params) return wrap(fmt::format("parameters of tool {}", go_quote(def.function.name)), params.error());
  Json j = Json::object();
  j["type"] = def.type;
  Json f = Json::object();
  f["name"] = def.function.name;
  f["description"] = def.function.description;
  f["parameters"] = std::move(*params);
  j["function"] = std::move(f);
  return j;
}

}  // namespace zuvo::llm
