#include "tools/registry.h"

#include <mutex>
#include <utility>

namespace zuvo::tools {

void Registry::register_tool(ToolPtr tool) {
  if (!tool) return;
  std::string name = tool->name();
  std::unique_lock lock(mu_);
  tools_[std::move(name)] = std::move(tool);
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
    for (const auto& [name, tool] : tools_) tools.push_back(tool);
  }
  // Asked outside the lock: a definition may take a moment to build.
  std::vector<llm::ToolDef> defs;
  defs.reserve(tools.size());
  for (const ToolPtr& tool : tools) defs.push_back(tool->definition());
  return defs;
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
