// read_file: the content of one local file as text for the model: a window of lines of a text
// file, the extracted text of an office document or a PDF, or the listing of a folder.
//
// Relative paths are taken from the workspace folder and may not leave it (canonical paths are
// compared, so a symbolic link inside the workspace cannot lead out); absolute paths may name any
// file the process can read. The agent's secret files and what the file guard refuses are never
// read. Files over 5 MiB and files that look binary are refused. Stateless: calls may run in
// parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/documents.h"
#include "tools/file_access.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kReadFileName = "read_file";
inline constexpr uint64_t kReadFileMaxBytes = 5u << 20;
inline constexpr int64_t kReadFileDefaultLines = 500;
inline constexpr int64_t kReadFileMaxLines = 2000;

class ReadFileTool final : public Tool {
 public:
  // `documents` null: office formats answer that their support is not available.
  ReadFileTool(std::filesystem::path work_dir, std::shared_ptr<const FileAccessPolicy> access,
               std::shared_ptr<const Documents> documents = nullptr);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kReadFileName); }

 private:
  std::string read_document(std::string_view ext, const std::string& shown, const std::filesystem::path& file,
                            uint64_t size) const;

  std::filesystem::path work_dir_;
  std::shared_ptr<const FileAccessPolicy> access_;
  std::shared_ptr<const Documents> documents_;
};

}  // namespace zuvo::tools
