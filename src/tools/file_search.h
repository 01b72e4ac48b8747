// file_search: finds files for the model by name (find), by content (grep), by name in the
// workspace and the usual folders of the home folder (locate), as an indented tree (tree) and by
// modification time (recent).
//
// All actions walk folders with one bounded walker (depth limit, result limit, the call's
// context) that skips version-control, dependency, build and hidden folders and never follows a
// link to a folder. grep runs the model's pattern on RE2 (linear time; a pattern that does not
// compile is searched for literally), reads no file over 2 MiB or with a binary extension, and
// passes over the agent's secret files and what the file guard refuses. Stateless: calls may run
// in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/file_access.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kFileSearchName = "file_search";

// "512 B", "1.5 KB", "2.0 MB", "1.1 GB".
std::string format_size(uint64_t bytes);

class FileSearchTool final : public Tool {
 public:
  FileSearchTool(std::filesystem::path work_dir, std::shared_ptr<const FileAccessPolicy> access);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kFileSearchName); }

 private:
  std::filesystem::path work_dir_;
  std::shared_ptr<const FileAccessPolicy> access_;
};

}  // namespace zuvo::tools
