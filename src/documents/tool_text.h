// Office document text in the form the file reading tool shows the model.
//
// One function per format, each taking a file path and giving the document's text or an error.
// Every form except DOCX opens with a bracketed header line naming the format and a count; pages,
// sheets and slides that fail become marker lines and the extraction goes on. Sheets are shown as
// Markdown tables of at most 200 rows. The error texts are the ones the reading tool passes on.
// Stateless and thread-safe: calls for different files may run at the same time.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zuvo::documents::tool_text {

inline constexpr std::size_t kMaxSheetRows = 200;

// "[PDF: N pages]" then "--- Page k ---" blocks. Errors: "open pdf: <cause>", "pdf has no pages",
// "pdf contains no extractable text (may be scanned/image-based)".
Result<std::string> extract_pdf_text(const std::filesystem::path& path);
// "[Excel: N sheets]" then one "=== Sheet: name (R rows) ===" table per sheet with rows.
// Errors: "open xlsx: <cause>", "xlsx has no sheets".
Result<std::string> extract_xlsx_text(const std::filesystem::path& path);
// "[PowerPoint: N slides]" then "--- Slide k ---" blocks in archive order.
// Errors: "open pptx: <cause>", "no slides found in pptx".
Result<std::string> extract_pptx_text(const std::filesystem::path& path);
// The paragraphs, no header. Errors: "open docx: <cause>", "open document.xml: <cause>",
// "word/document.xml not found in docx".
Result<std::string> extract_docx_text(const std::filesystem::path& path);
// A zip archive is read as DOCX, anything else by extract_legacy_doc_text.
Result<std::string> extract_doc_text(const std::filesystem::path& path);
// "[Legacy .doc format - best effort extraction]" and the byte scan. Errors: "read file: <cause>",
// "not a valid .doc file (missing OLE2 magic bytes)", "could not extract text from .doc file".
Result<std::string> extract_legacy_doc_text(const std::filesystem::path& path);
// A file that opens as a workbook is read as XLSX; anything else gets
// "[Legacy .xls format - best effort extraction]" and the byte scan. Errors: "read file: <cause>"
// and those of extract_xlsx_text.
Result<std::string> extract_xls_text(const std::filesystem::path& path);

}  // namespace zuvo::documents::tool_text
