// Office documents as the file tools see them: text extraction for read_file and writers for
// write_file. The implementation lives with the document readers and writers and is handed in by
// the composition root; without one, the file tools answer that office formats are not available.
// Implementations must be safe for concurrent calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::tools {

class Documents {
 public:
  virtual ~Documents() = default;

  // The text of the document at `path`. `format` is the extension without its dot: "docx",
  // "doc", "xlsx", "xls", "pptx" or "pdf".
  virtual Result<std::string> extract_text(std::string_view format, const std::filesystem::path& path) const = 0;
  // Writes `content` (markdown-like text, a table, slides) as a new document at `path`, creating
  // missing parent folders. `format`: "csv", "docx", "pptx" or "xlsx".
  virtual Status write(std::string_view format, const std::filesystem::path& path,
                       std::string_view content) const = 0;
};

// The error the file tools report for an office format when no Documents were given.
inline constexpr std::string_view kNoDocumentSupport = "office document support is not available";

}  // namespace zuvo::tools
