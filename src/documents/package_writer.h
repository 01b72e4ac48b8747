// Writing a finished package: the folder, then the bytes through a temporary file. Shared by the
// DOCX, PPTX and CSV writers. Thread-safe for different paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zuvo::documents {

inline constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Creates the folder of `path` (mode 0755; "mkdir: <cause>").
Status make_parent_folder(const std::filesystem::path& path);

// Zips `parts` (name, XML text) in order and writes the archive to `path` with mode 0644.
Status write_package(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace zuvo::documents
