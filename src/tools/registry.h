// The tool registry: every tool offered to the model, keyed by name.
//
// Filled once at start-up, then only read. Definitions and names are listed in name order (callers
// must not rely on any order). Thread-safety: a reader-writer lock guards the map, so concurrent
// reads are always safe and a late registration never tears a read. Tools are handed out as
// shared pointers: a tool replaced by a later registration stays alive for a call that holds it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"
#include "tools/tool.h"

namespace zuvo::tools {

using ToolPtr = std::shared_ptr<const Tool>;

class Registry {
 public:
  // Stores the tool under its name; a tool already registered under that name is replaced.
  // A null tool is ignored.
  void register_tool(ToolPtr tool);
  // The tool registered under exactly this name; null when none is (the "found" flag is the
  // pointer being set).
  ToolPtr get(std::string_view name) const;
  // One definition per registered tool. Every request offers them, so they are asked of the tools
  // and their schemas parsed once after each registration, then handed out from that copy.
  std::vector<llm::ToolDef> definitions() const;
  std::vector<std::string> names() const;
  std::size_t count() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolPtr, std::less<>> tools_;  // guarded by mu_
  // The definitions of the tools in tools_; null after a registration until the next read.
  mutable std::shared_ptr<const std::vector<llm::ToolDef>> definitions_;  // guarded by mu_
};

}  // namespace zuvo::tools
