// What the agent needs of the tool registry: the tool definitions offered to the model and a way to
// run a tool by name. The tools area's adapter implements ToolExecutor.
//
// Implementations must be safe for concurrent calls: the tool calls of one model turn run in
// parallel, and several requests run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"

namespace zuvo::agent {

// How a tool's result text that tells of a failure begins (the tools' own convention): the call is
// then shown and recorded as failed.
inline constexpr std::string_view kToolFailurePrefix = "Error: ";

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs the tool with its arguments as raw JSON text. Problems the model should read come back as
  // result text beginning "Error: "; an error is returned only when the arguments are not valid JSON.
  virtual Result<std::string> execute(const Context& ctx, const std::string& arguments) = 0;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // The definitions of every registered tool, in the registry's order.
  virtual std::vector<llm::ToolDef> definitions() const = 0;
  // The tool registered under `name`, or null.
  virtual std::shared_ptr<ToolRunner> get(const std::string& name) const = 0;
  // The registered names, in no fixed order.
  virtual std::vector<std::string> names() const = 0;
};

}  // namespace zuvo::agent
