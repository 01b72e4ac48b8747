/*
 * Turns a document on disk into one plain string, with a separate path for each format. For PDFs,
 * workbooks and slides, a failed open ends the call with an error, but a page, sheet or slide that
 * cannot be read is skipped, so a success may hold partial or even empty text. The legacy paths
 * first try the modern format, since an old extension can sit on a newer file.
 */
#include "documents/agent_text.h"

#include <fmt/format.h>

#include "base/text.h"
#include "documents/legacy_scan.h"
#include "documents/ooxml_text.h"
#include "documents/pdf_text.h"
#include "documents/xlsx_reader.h"
#include "documents/zip_archive.h"

namespace zuvo::documents::agent_text {

Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
  auto pdf = PdfText::open(path);
  if (!pdf) return wrap("open pdf", pdf.error());
  int pages = pdf->page_count();
  if (pages <= 0) return fail("pdf has no pages");
  std::string out;
  // Pages are numbered from 1, so the bound is inclusive.
  for (int k = 1; k <= pages; ++k) {
    auto text = pdf->page_text(k);
    if (!text || trim_space(*text).empty()) continue;
    out += *text;
    out += '\n';
  }
  return std::string(trim_space(out));
}

Result<std::string> extract_xlsx_text(const std::filesystem::path& path) {
  auto book = XlsxReader::open(path);
  if (!book) return wrap("open xlsx", book.error());
  const auto& names = book->sheet_names();
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto sheet = book->excerpt(i, kMaxSheetRows);
    if (!sheet || sheet->rows.empty()) continue;
    out += fmt::format("=== Sheet: {} ===\n", names[i]);
    for (const auto& row : sheet->rows) {
      out += join(row, " | ");
      out += '\n';
    }
    // The excerpt holds at most kMaxSheetRows rows; with 120 rows in the sheet and 100 returned,
    // the note says 20 more.
    if (sheet->row_count > sheet->rows.size()) {
      out += fmt::format("... ({} more rows)\n", sheet->row_count - sheet->rows.size());
    }
    out += '\n';
  }
  return std::string(trim_space(out));
}

Result<std::string> extract_xls_text(const std::filesystem::path& path) {
  auto text = extract_xlsx_text(path);
  // An empty workbook falls through to the error too, and the reader's own error is replaced by
  // the general one.
  if (text && !text->empty()) return text;
  return fail("legacy .xls format not fully supported");
}

Result<std::string> extract_pptx_text(const std::filesystem::path& path) {
  auto archive = ZipReader::open(path);
  if (!archive) return wrap("open pptx", archive.error());
  auto slides = slide_entries(*archive);
  std::string out;
  for (std::size_t k = 0; k < slides.size(); ++k) {
    auto xml = archive->read(slides[k]);
    if (!xml) continue;
    // The number follows the slide's place in the list: if the second cannot be read, the third is
    // still 3.
    append_slide_text(out, k + 1, *xml);
  }
  return std::string(trim_space(out));
}

Result<std::string> extract_docx_text(const std::filesystem::path& path) { return read_docx_text(path); }

Result<std::string> extract_legacy_doc_text(const std::filesystem::path& path) {
  // Must precede the OLE2 check, which would reject a zip-based file.
  if (opens_as_zip(path)) return extract_docx_text(path);
  auto bytes = read_legacy_file(path);
  if (!bytes) return fail(bytes.error());
  if (!has_ole2_magic(*bytes)) return fail("not a valid .doc file", Errc::kInvalidArgument);
  std::string result(trim_space(scan_doc_runs(*bytes)));
  if (result.empty()) return fail("could not extract text from .doc file");
  return result;
}

}  // namespace zuvo::documents::agent_text
