#include "tools/registry.h"

#include <mutex>
#include <utility>

#include "base/json.h"

namespace zuvo::tools {

void Registry::register_tool(ToolPtr tool) {
  if (!tool) return;
  std::string name = tool->name();
  std::unique_lock lock(mu_);
  tools_[std::move(name)] = std::move(tool);
  definitions_.reset();
}

ToolPtr Registry::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<llm::ToolDef> Registry::definitions() const {
  std::vector<ToolPtr> tools;
  {
    std::shared_lock lock(mu_);
    if (definitions_) return *definitions_;
    for (const auto& [name, tool] : tools_) tools.push_back(tool);
  }
  // Built outside the lock: a definition may take a moment to build.
  auto defs = std::make_shared<std::vector<llm::ToolDef>>();
  defs->reserve(tools.size());
  for (const ToolPtr& tool : tools) {
    llm::ToolDef def = tool->definition();
    // A schema that does not parse stays text only: the request that offers it reports the error.
    if (auto parsed = llm::raw_json_value(def.function.parameters)) {
      def.function.parsed_parameters = std::make_shared<const llm::Json>(std::move(*parsed));
    }
    defs->push_back(std::move(def));
  }
  std::unique_lock lock(mu_);
  // Kept only when no registration came in meanwhile (it would have reset the slot, and the tools
  // read above would be out of date).
  bool current = tools.size() == tools_.size();
  if (current) {
    std::size_t i = 0;
    for (const auto& [name, tool] : tools_) current = current && tools[i++] == tool;
  }
  if (current) definitions_ = defs;
  return *defs;
}

std::vector<std::string> Registry::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) names.push_back(name);
  return names;
}

std::size_t Registry::count() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

}  // namespace zuvo::tools
