// Office document text in the form the agent shows the model for an attachment.
//
// One function per format, each taking a file path and giving plain text or an error. No header
// lines; pages, sheets and slides that cannot be read are left out without a trace. Sheets are
// rows of cells joined by " | ", at most 200 rows a sheet. The caller cuts the text to its limit.
// Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zuvo::documents::agent_text {

inline constexpr std::size_t kMaxSheetRows = 200;

// Errors: "open pdf: <cause>", "pdf has no pages". A PDF without text gives an empty text.
Result<std::string> extract_pdf_text(const std::filesystem::path& path);
// Errors: "open xlsx: <cause>".
Result<std::string> extract_xlsx_text(const std::filesystem::path& path);
// The XLSX text when the file reads as a non-empty workbook, else the error
// "legacy .xls format not fully supported".
Result<std::string> extract_xls_text(const std::filesystem::path& path);
// Errors: "open pptx: <cause>".
Result<std::string> extract_pptx_text(const std::filesystem::path& path);
// Errors: "open docx: <cause>", "open document.xml: <cause>", "word/document.xml not found in docx".
Result<std::string> extract_docx_text(const std::filesystem::path& path);
// A zip archive is read as DOCX; otherwise the byte scan. Errors: "read file: <cause>",
// "not a valid .doc file", "could not extract text from .doc file" and those of DOCX.
Result<std::string> extract_legacy_doc_text(const std::filesystem::path& path);

}  // namespace zuvo::documents::agent_text
