// Office document writers: light Markdown text from the model turned into DOCX, PPTX, XLSX and
// CSV files.
//
// The model writes "#" headings, "- " bullets, "**" bold, "|" tables and "---" slide breaks; any
// other marker is written as text. DOCX and PPTX packages are assembled completely in memory and
// then written through a temporary file that replaces the target, so a failure never leaves a
// torn file. Input that gives nothing to write is refused before any file or folder is touched.
// The folder of the path is created (mode 0755) when missing. Stateless and thread-safe for
// different paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo::documents {

struct SlideContent {
  std::string title;
  std::string body;  // lines separated by "\n"
};

using TableRows = std::vector<std::vector<std::string>>;

// Writers. Errors: "create <entry>: <cause>", "close zip: <cause>", "mkdir: <cause>", a file write
// error; PPTX also "no slide content to write"; XLSX and CSV "no data to write", XLSX the
// workbook library's save error, CSV "create file: <cause>".
Status write_docx_file(const std::filesystem::path& path, std::string_view text);
Status write_pptx_file(const std::filesystem::path& path, std::string_view text);
Status write_xlsx_file(const std::filesystem::path& path, std::string_view text);
Status write_csv_file(const std::filesystem::path& path, std::string_view text);

// The steps, exposed for tests.

// Standard XML text escaping; invalid UTF-8 and characters outside the XML range become U+FFFD.
std::string xml_escape(std::string_view text);
// The w:p elements of a Word body for `text`.
std::string build_docx_body(std::string_view text);
// Slides split at "---" lines (and "--- Slide" markers); the first non-empty line is the title.
std::vector<SlideContent> parse_slides_content(std::string_view text);
// One slide part: a p:sld document with a title box and a bulleted content box.
std::string build_slide_xml(const SlideContent& slide);
// Table rows from pipe tables, comma-separated or tab-separated lines; separators and extractor
// header lines are skipped.
TableRows parse_table_content(std::string_view text);
// The cells of one trimmed line.
std::vector<std::string> parse_row_content(std::string_view line);
// One CSV record (no line end), quoting fields as the CSV writer does.
std::string csv_record(const std::vector<std::string>& fields);

}  // namespace zuvo::documents
