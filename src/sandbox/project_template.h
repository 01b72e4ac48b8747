// Project templates: the starter files of a new project by type ("go", "python", "web-react",
// "web-static"; every other type gets a README.md only). Files are written with mode 0644 and the
// folders made on the way with 0750.
//
// Free functions without state; safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::sandbox {

// Path relative to the project folder ("/" between folders) to the file's text.
using TemplateFiles = std::map<std::string, std::string>;

// The files of `type` for a project called `name`: inserted unchanged, except in the pages
// (index.html, src/App.jsx), where it is escaped for their markup.
TemplateFiles template_files(std::string_view type, std::string_view name);

// Writes the files of `type` into `dir`. The first failure ends the writing: "mkdir <folder>: ..."
// or "write <relative path>: ..."; files written before it stay.
Status apply_template(const std::filesystem::path& dir, std::string_view type, std::string_view name);

}  // namespace zuvo::sandbox
