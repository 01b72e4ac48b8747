// write_file: creates or overwrites a local file, or appends to a text file. The extension picks
// the format: ".docx", ".xlsx", ".pptx" and ".csv" go to the office document writers, everything
// else is written as plain text.
//
// Relative paths are taken from the workspace folder (they are not confined to it). The
// operating system's folders, the agent's secret files and what the file guard refuses are never
// written; these checks look at the canonical path, so a symbolic link cannot lead around them.
// An overwrite goes through a temporary file and a rename (readers see the old or the new file,
// never a torn one); an append stays an append. Content is capped at 1 MiB. The secrets the content
// names ("[secret:llm.api_key]") are put back, an overwrite's masks of the earlier form only where
// exactly one value can stand (base/hidden_values.h); otherwise the write is refused, the file
// unchanged. Stateless: calls may run in parallel; two calls writing one file are not coordinated.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/documents.h"
#include "tools/file_access.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kWriteFileName = "write_file";
inline constexpr std::size_t kWriteFileMaxBytes = 1u << 20;

// The system folder that `canonical` lies in, as listed (the test is a plain prefix of the text,
// case ignored); empty when it lies in none.
std::string system_folder_of(const std::filesystem::path& canonical);

class WriteFileTool final : public Tool {
 public:
  // `documents` null: office formats answer that their support is not available.
  WriteFileTool(std::filesystem::path work_dir, std::shared_ptr<const FileAccessPolicy> access,
                std::shared_ptr<const Documents> documents = nullptr);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kWriteFileName); }

 private:
  std::filesystem::path resolve(const std::filesystem::path& path) const;
  Result<std::string> seen_text(const std::filesystem::path& through, std::string_view ext) const;

  std::filesystem::path work_dir_;
  std::shared_ptr<const FileAccessPolicy> access_;
  std::shared_ptr<const Documents> documents_;
};

}  // namespace zuvo::tools
