/*
 * Turns loosely formatted table text into a CSV or XLSX file. Both writers first call
 * parse_table_content, which drops blank, separator and marker lines and lets parse_row_content
 * split the others at pipes, tabs or commas. Text that yields no rows is refused before any folder
 * or file is made. The XLSX file is built under a temporary name and renamed onto the target only
 * after the library has closed it without an error.
 */
#include <xlsxwriter.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "documents/office_writers.h"
#include "documents/package_writer.h"

namespace zuvo::documents {

namespace {

// The size of an XLSX sheet, 2^20 rows by 2^14 columns; the loops in write_xlsx_file stop there.
constexpr std::size_t kSheetMaxRows = 1'048'576;
constexpr std::size_t kSheetMaxColumns = 16'384;

// Stops at the first byte that is neither whitespace nor in the removed set. An empty string
// passes, so callers that care about blanks test for them separately.
bool only_space_after_removing(std::string_view s, std::string_view removed) {
  for (char ch : s) {
    if (removed.find(ch) != std::string_view::npos) continue;
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') continue;
    return false;
  }
  return true;
}

bool is_markdown_separator(std::string_view line) { return only_space_after_removing(line, "|-:"); }
bool is_markdown_separator_cell(std::string_view cell) { return only_space_after_removing(cell, "-:"); }

// One record of comma-separated values with standard double-quote quoting; nothing when the
// record is malformed (a bare quote in an unquoted field, text after a closing quote, an
// unterminated quote).
std::optional<std::vector<std::string>> read_csv_record(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  // Each pass reads one field, with i at its first byte. After a comma the loop runs again even at
  // the end of the line, so "a," gives "a" and an empty field, and an empty line gives one empty
  // field.
  for (;;) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote; a single one closes the
          // field.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != ',') return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') return std::nullopt;
        field += line[i++];
      }
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) return fields;
    ++i;  // the comma
  }
}

bool csv_needs_quotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // A leading blank is quoted so that readers which trim fields keep it: the line "a, b" parses to
  // "a" and " b" and is written as a," b".
  return is_space(decode_rune(field, 0).value);
}

// A temporary name beside `path`, so the finished file replaces the target in one rename.
std::filesystem::path temp_beside(const std::filesystem::path& path) {
  return path.parent_path() / fmt::format(".{}.tmp-{}", path.filename().string(), short_id());
}

}  // namespace

std::vector<std::string> parse_row_content(std::string_view line) {
  if (line.find('|') != std::string_view::npos) {
    std::vector<std::string> cells;
    for (const auto& piece : split(line, "|")) {
      std::string_view cell = trim_space(piece);
      if (!cell.empty() && !is_markdown_separator_cell(cell)) cells.emplace_back(cell);
    }
    if (!cells.empty()) return cells;
  }
  // Commas are tried only when there is no tab. A record counts only with two or more fields; a
  // malformed one, such as say "hi", stays a single cell holding the whole trimmed line.
  if (line.find('\t') == std::string_view::npos) {
    auto record = read_csv_record(line);
    if (record && record->size() > 1) return *record;
    return {std::string(trim_space(line))};
  }
  std::vector<std::string> cells;
  for (const auto& piece : split(line, "\t")) cells.emplace_back(trim_space(piece));
  return cells;
}

TableRows parse_table_content(std::string_view text) {
  TableRows rows;
  for (const auto& raw : split(text, "\n")) {
    std::string_view line = trim_space(raw);
    // The bracketed and "=== " prefixes are the header and sheet lines that the functions in
    // tool_text.cpp write, so they do not become rows when such text is passed back in. The
    // separator test comes before the split, as "| --- | --- |" holds no data.
    if (line.empty() || is_markdown_separator(line) || line.starts_with("=== ") || line.starts_with("[Excel:") ||
        line.starts_with("[PDF:")) {
      continue;
    }
    auto cells = parse_row_content(line);
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

std::string csv_record(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!csv_needs_quotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char ch : f) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

Status write_csv_file(const std::filesystem::path& path, std::string_view text) {
  auto rows = parse_table_content(text);
  if (rows.empty()) return fail("no data to write");
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
  std::string data = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    data += csv_record(row);
    data += '\n';
  }
  if (auto s = make_parent_folder(path); !s) return s;
  if (auto s = write_file_atomic(path, data, 0644); !s) return wrap("create file", s.error());
  return ok();
}

Status write_xlsx_file(const std::filesystem::path& path, std::string_view text) {
  auto rows = parse_table_content(text);
  if (rows.empty()) return fail("no data to write");
  if (auto s = make_parent_folder(path); !s) return s;

  auto temp = temp_beside(path);
  lxw_workbook* workbook = workbook_new(temp.c_str());
  if (workbook == nullptr) return failf(Errc::kIo, "create workbook {}", path.string());
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Sheet1");

  lxw_format* header = workbook_add_format(workbook);
  // Without a format the header row is still written, only plain, since a null format means the
  // default style.
  if (header != nullptr) {
    format_set_bold(header);
    format_set_font_size(header, 11);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_bg_color(header, 0x4472C4);
    format_set_align(header, LXW_ALIGN_CENTER);
  }
  const std::size_t header_cells = rows[0].size();
  for (std::size_t r = 0; r < rows.size() && r < kSheetMaxRows; ++r) {
    for (std::size_t c = 0; c < rows[r].size() && c < kSheetMaxColumns; ++c) {
      lxw_format* format = r == 0 ? header : nullptr;
      // A value the library refuses (too long a text) is skipped; the rest of the table stands.
      (void)worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(),
                                   format);
    }
  }
  // Only columns that the first row has are sized; those that appear only in later rows keep the
  // default width.
  for (std::size_t c = 0; c < header_cells && c < kSheetMaxColumns; ++c) {
    std::size_t longest = 0;
    for (const auto& row : rows) {
      if (c < row.size()) longest = std::max(longest, row[c].size());
    }
    // Lengths are in bytes, so a character of three UTF-8 bytes counts three times. A longest cell
    // of 20 bytes gives width 24, one of 5 is raised to 10, and one of 60 is cut from 72 to 50.
    double width = std::clamp(static_cast<double>(longest) * 1.2, 10.0, 50.0);
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), width, nullptr);
  }
  // This call both writes the file and frees the workbook with its sheet and formats, so none of
  // those pointers may be used after it, whether it succeeds or not.
  lxw_error saved = workbook_close(workbook);
  std::error_code ec;
  if (saved != LXW_NO_ERROR) {
    std::filesystem::remove(temp, ec);
    return fail(lxw_strerror(saved));
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return failf(errno_code(ec.value()), "rename {}: {}", path.string(), ec.message());
  }
  return ok();
}

}  // namespace zuvo::documents
