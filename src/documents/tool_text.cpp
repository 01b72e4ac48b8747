/*
 * Turns PDF, Excel, PowerPoint and Word files into plain text by way of the readers of this
 * folder. Each function opens its file, adds a header where its format has one, appends the
 * content piece by piece and trims the result. The .doc and .xls functions look at the content
 * first: a file that is really in the newer format goes to that format's function, and only others
 * get the byte scan.
 */
#include "documents/tool_text.h"

#include <fmt/format.h>

#include "base/text.h"
#include "documents/legacy_scan.h"
#include "documents/ooxml_text.h"
#include "documents/pdf_text.h"
#include "documents/xlsx_reader.h"
#include "documents/zip_archive.h"

namespace zuvo::documents::tool_text {

namespace {

constexpr std::string_view kLegacyDocHeader = "[Legacy .doc format - best effort extraction]";
constexpr std::string_view kLegacyXlsHeader = "[Legacy .xls format - best effort extraction]";

void append_table_row(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  out += join(cells, " | ");
  out += " |\n";
}

}  // namespace

Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
  auto pdf = PdfText::open(path);
  if (!pdf) return wrap("open pdf", pdf.error());
  int pages = pdf->page_count();
  if (pages <= 0) return fail("pdf has no pages");
  const std::string header = fmt::format("[PDF: {} pages]", pages);
  std::string out = header + "\n\n";
  for (int k = 1; k <= pages; ++k) {
    auto text = pdf->page_text(k);
    // Unreadable and blank pages are both left out without a marker. The numbers stay those of the
    // document, so a blank second page gives "Page 1" followed by "Page 3".
    if (!text || trim_space(*text).empty()) continue;
    out += fmt::format("--- Page {} ---\n", k);
    out += *text;
    out += '\n';
  }
  std::string result(trim_space(out));
  // The header has no blanks at its ends, so after trimming the two are equal exactly when no page
  // added text.
  if (result == header) return fail("pdf contains no extractable text (may be scanned/image-based)");
  return result;
}

Result<std::string> extract_xlsx_text(const std::filesystem::path& path) {
  auto book = XlsxReader::open(path);
  if (!book) return wrap("open xlsx", book.error());
  const auto& names = book->sheet_names();
  if (names.empty()) return fail("xlsx has no sheets");
  std::string out = fmt::format("[Excel: {} sheets]\n\n", names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto sheet = book->excerpt(i, kMaxSheetRows);
    if (!sheet) {
      out += fmt::format("=== Sheet: {} (error: {}) ===\n", names[i], sheet.error().text());
      continue;
    }
    const SheetRows& rows = sheet->rows;
    // A sheet without rows is left out here but still counted in the header.
    if (rows.empty()) continue;
    out += fmt::format("=== Sheet: {} ({} rows) ===\n", names[i], sheet->row_count);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      append_table_row(out, rows[r]);
      // Markdown needs this line after the first row to see a table, so the first row always
      // serves as the heading and sets the number of "---" cells.
      if (r == 0) append_table_row(out, std::vector<std::string>(rows[0].size(), "---"));
    }
    // row_count covers the whole sheet while rows stops at kMaxSheetRows: with 1000 rows, 200 are
    // shown and 800 reported.
    if (sheet->row_count > rows.size()) {
      out += fmt::format("\n... ({} more rows not shown)\n", sheet->row_count - rows.size());
    }
    out += '\n';
  }
  return std::string(trim_space(out));
}

Result<std::string> extract_pptx_text(const std::filesystem::path& path) {
  auto archive = ZipReader::open(path);
  if (!archive) return wrap("open pptx", archive.error());
  auto slides = slide_entries(*archive);
  if (slides.empty()) return fail("no slides found in pptx");
  std::string out = fmt::format("[PowerPoint: {} slides]\n\n", slides.size());
  for (std::size_t k = 0; k < slides.size(); ++k) {
    auto xml = archive->read(slides[k]);
    if (!xml) {
      out += fmt::format("--- Slide {} (error: {}) ---\n", k + 1, xml.error().text());
      continue;
    }
    append_slide_text(out, k + 1, *xml);
  }
  return std::string(trim_space(out));
}

Result<std::string> extract_docx_text(const std::filesystem::path& path) { return read_docx_text(path); }

Result<std::string> extract_doc_text(const std::filesystem::path& path) {
  // The content decides, not the file name, so a DOCX saved as .doc is still read in full.
  if (opens_as_zip(path)) return extract_docx_text(path);
  return extract_legacy_doc_text(path);
}

Result<std::string> extract_legacy_doc_text(const std::filesystem::path& path) {
  auto bytes = read_legacy_file(path);
  if (!bytes) return fail(bytes.error());
  // Tested before the scan, so that a file of some other kind gives an error instead of stray
  // characters.
  if (!has_ole2_magic(*bytes)) return fail("not a valid .doc file (missing OLE2 magic bytes)", Errc::kInvalidArgument);
  std::string out = std::string(kLegacyDocHeader) + "\n\n" + scan_doc_runs(*bytes);
  std::string result(trim_space(out));
  if (result == kLegacyDocHeader) return fail("could not extract text from .doc file");
  return result;
}

Result<std::string> extract_xls_text(const std::filesystem::path& path) {
  // This open is only a test; extract_xlsx_text opens the file again. Whatever the reason for a
  // failure here, the byte scan follows and the cause is not passed on.
  if (XlsxReader::open(path)) return extract_xlsx_text(path);
  auto bytes = read_legacy_file(path);
  if (!bytes) return fail(bytes.error());
  // Unlike the .doc function, a scan that finds nothing is no error here: the header is returned
  // alone.
  std::string out = std::string(kLegacyXlsHeader) + "\n\n" + scan_xls_runs(*bytes);
  return std::string(trim_space(out));
}

}  // namespace zuvo::documents::tool_text
