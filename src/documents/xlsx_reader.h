// XlsxReader: the sheets of an .xlsx workbook as rows of displayed cell texts.
//
// A small reader over the zip package and the XML parts: sheet names in workbook order, shared
// and inline strings, booleans, error values, and numbers shown through their number format
// (whole numbers without a fraction, the built-in fixed, thousands and percent formats, and dates
// and times as "2006-01-02", "15:04:05" or both). Rows come in sheet order; a missing row inside
// the used range is an empty row, trailing empty rows and trailing empty cells are left out.
// Archive reads are bounded by ZipLimits; cell references beyond the sheet grid are ignored.
// Not thread-safe; one object per thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "documents/zip_archive.h"

namespace zuvo::documents {

using SheetRows = std::vector<std::vector<std::string>>;

// The first rows of a sheet and how many it has.
struct SheetExcerpt {
  SheetRows rows;             // at most the rows asked for
  std::size_t row_count = 0;  // every row of the sheet, as rows() would give them
};

class XlsxReader {
 public:
  // Fails when the file is no zip archive or holds no workbook part.
  static Result<XlsxReader> open(const std::filesystem::path& path, ZipLimits limits = {});

  XlsxReader(XlsxReader&&) noexcept;
  XlsxReader& operator=(XlsxReader&&) noexcept;
  ~XlsxReader();

  const std::vector<std::string>& sheet_names() const;
  // Every row of sheet `index` (position in sheet_names()).
  Result<SheetRows> rows(std::size_t index);
  // The first `max_rows` rows of sheet `index` and its row count; the cells of later rows are
  // read for the count and the cap but their texts are not made.
  Result<SheetExcerpt> excerpt(std::size_t index, std::size_t max_rows);

 private:
  struct Impl;
  explicit XlsxReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text a spreadsheet shows for the stored number `raw` under number format `format_id` with
// format code `code` (custom formats); `date1904` selects the 1904 date system. Exposed for tests.
std::string display_number(std::string_view raw, int format_id, std::string_view code, bool date1904);

}  // namespace zuvo::documents
