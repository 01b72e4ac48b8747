#include "documents/xlsx_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "documents/xml_tokens.h"

namespace zuvo::documents {

// What every sheet of one workbook shares: strings, cell styles' number formats, date system.
struct XlsxBook {
  std::vector<std::string> shared;
  std::vector<int> style_formats;
  std::map<int, std::string> codes;
  bool date1904 = false;
};

namespace {

constexpr std::size_t kMaxRows = 1'048'576;
constexpr std::size_t kMaxColumns = 16'384;
static_assert(kMaxColumns <= UINT16_MAX, "a row's width is kept in 16 bits");
// Cell slots (filled or gaps to their left) one sheet may spread over; a sparse sheet with a few
// cells far to the right on every row would otherwise take gigabytes.
constexpr std::size_t kMaxCellSlots = 8u << 20;

Status xlsx_parse_part(ZipReader& archive, std::size_t index, XmlHandler& handler) {
  XmlParser parser(handler);
  auto status = archive.stream(index, [&](std::string_view chunk) { return parser.feed(chunk, false); });
  if (!status) return status;
  if (!parser.feed({}, true)) {
    return failf(Errc::kCorrupt, "{}: {}", archive.names()[index], parser.error());
  }
  return ok();
}

// xl/workbook.xml: sheet names with their relationship ids, and the date system.
class WorkbookPart : public XmlHandler {
 public:
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  bool date1904 = false;

  void on_start(std::string_view name, const XmlAttributes& a) override {
    if (name == "sheet") {
      sheets.emplace_back(std::string(a.get("name")), std::string(a.get("id")));
    } else if (name == "workbookPr") {
      auto v = a.get("date1904");
      date1904 = v == "1" || v == "true";
    }
  }
  void on_end(std::string_view) override {}
  void on_text(std::string_view) override {}
};

// A relationships part: id -> target.
class RelationshipsPart : public XmlHandler {
 public:
  std::map<std::string, std::string, std::less<>> targets;

  void on_start(std::string_view name, const XmlAttributes& a) override {
    if (name == "Relationship") targets[std::string(a.get("Id"))] = std::string(a.get("Target"));
  }
  void on_end(std::string_view) override {}
  void on_text(std::string_view) override {}
};

// Text of a rich or plain string ("si" or "is"): every "t" outside phonetic runs ("rPh").
class StringText {
 public:
  void start(std::string_view name) {
    if (name == "rPh") ++phonetic_;
    if (name == "t" && phonetic_ == 0) in_text_ = true;
  }
  void end(std::string_view name) {
    if (name == "rPh") --phonetic_;
    if (name == "t") in_text_ = false;
  }
  void text(std::string_view data, std::string& out) const {
    if (in_text_) out.append(data);
  }

 private:
  int phonetic_ = 0;
  bool in_text_ = false;
};

class SharedStringsPart : public XmlHandler {
 public:
  std::vector<std::string> strings;

  void on_start(std::string_view name, const XmlAttributes&) override {
    if (name == "si") {
      strings.emplace_back();
      in_item_ = true;
    } else if (in_item_) {
      text_.start(name);
    }
  }
  void on_end(std::string_view name) override {
    if (name == "si") in_item_ = false;
    else if (in_item_) text_.end(name);
  }
  void on_text(std::string_view data) override {
    if (in_item_) text_.text(data, strings.back());
  }

 private:
  bool in_item_ = false;
  StringText text_;
};

// xl/styles.xml: the number format of each cell style, with the custom format codes.
class StylesPart : public XmlHandler {
 public:
  std::vector<int> style_formats;  // cellXfs index -> numFmtId
  std::map<int, std::string> codes;

  void on_start(std::string_view name, const XmlAttributes& a) override {
    if (name == "numFmt") {
      codes[to_int(a.get("numFmtId"))] = std::string(a.get("formatCode"));
    } else if (name == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      style_formats.push_back(to_int(a.get("numFmtId")));
    }
  }
  void on_end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
  }
  void on_text(std::string_view) override {}

  static int to_int(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }

 private:
  bool in_cell_xfs_ = false;
};

// "AB12" -> column 28 (from 1); 0 when the reference has no valid column.
std::size_t xlsx_column_of(std::string_view ref) {
  std::size_t col = 0;
  for (char ch : ref) {
    if (ch >= 'A' && ch <= 'Z') col = col * 26 + static_cast<std::size_t>(ch - 'A' + 1);
    else if (ch >= 'a' && ch <= 'z') col = col * 26 + static_cast<std::size_t>(ch - 'a' + 1);
    else break;
    if (col > kMaxColumns) return 0;
  }
  return col;
}

// One worksheet, streamed: fills the first `max_rows` rows as cells arrive. The cells of later
// rows are only looked at: whether they show anything (for the row count) and where they sit (for
// the cap on cell slots); their texts are never made.
class SheetPart : public XmlHandler {
 public:
  SheetPart(const XlsxBook& book, std::size_t max_rows) : book_(book), max_rows_(max_rows) {}
  SheetRows rows;              // the first rows, up to max_rows
  std::size_t row_count = 0;  // rows up to the last one that shows a cell

  void on_start(std::string_view name, const XmlAttributes& a) override {
    if (name == "row") {
      std::size_t r = 0;
      auto ref = a.get("r");
      std::from_chars(ref.data(), ref.data() + ref.size(), r);
      row_ = r > 0 ? r : row_ + 1;
      col_ = 0;
    } else if (name == "c") {
      in_cell_ = true;
      std::size_t c = xlsx_column_of(a.get("r"));
      col_ = c > 0 ? c : col_ + 1;
      type_ = a.get("t");
      style_ = StylesPart::to_int(a.get("s"));
      value_.clear();
      inline_.clear();
    } else if (in_cell_ && name == "v") {
      in_value_ = true;
    } else if (in_cell_ && name == "is") {
      in_inline_ = true;
    } else if (in_inline_) {
      inline_text_.start(name);
    }
  }
  void on_end(std::string_view name) override {
    if (name == "c") {
      in_cell_ = false;
      if (row_ > 0 && row_ <= max_rows_) {
        store(cell_text());
      } else if (shows_text()) {
        count_slots();
      }
    } else if (name == "v") {
      in_value_ = false;
    } else if (name == "is") {
      in_inline_ = false;
    } else if (in_inline_) {
      inline_text_.end(name);
    }
  }
  void on_text(std::string_view data) override {
    if (in_value_) value_.append(data);
    else if (in_inline_) inline_text_.text(data, inline_);
  }

  // The rows, or an error when the sheet spreads over more cells than the cap. Rows without a
  // showing cell before a later one are there, empty.
  Status finish() {
    if (too_large_) return failf(Errc::kInvalidArgument, "sheet spreads over more than {} cells", kMaxCellSlots);
    rows.resize(std::min(row_count, max_rows_));
    return ok();
  }

 private:
  const std::string* shared_string() const {
    std::size_t i = 0;
    auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), i);
    if (ec != std::errc() || i >= book_.shared.size()) return nullptr;
    return &book_.shared[i];
  }

  // Whether cell_text() would be non-empty, without making it: every displayed number of a
  // non-empty value is non-empty.
  bool shows_text() const {
    if (type_ == "s") {
      const std::string* text = shared_string();
      return text != nullptr && !text->empty();
    }
    if (type_ == "inlineStr") return !inline_.empty();
    return !value_.empty();
  }

  std::string cell_text() const {
    if (type_ == "s") {
      const std::string* text = shared_string();
      return text == nullptr ? std::string() : *text;
    }
    if (type_ == "inlineStr") return inline_;
    if (type_ == "b") return value_ == "1" ? "TRUE" : value_ == "0" ? "FALSE" : value_;
    if (type_ == "str" || type_ == "e" || type_ == "d" || value_.empty()) return value_;
    int format_id = 0;
    if (style_ >= 0 && static_cast<std::size_t>(style_) < book_.style_formats.size()) {
      format_id = book_.style_formats[static_cast<std::size_t>(style_)];
    }
    auto code = book_.codes.find(format_id);
    return display_number(value_, format_id, code == book_.codes.end() ? std::string_view{} : code->second,
                          book_.date1904);
  }

  // Takes a showing cell at (row_, col_) into the count of rows and of cell slots (rows plus the
  // cells up to the last showing one of each row, gaps included); false when it is refused.
  bool count_slots() {
    if (too_large_ || row_ == 0 || row_ > kMaxRows || col_ == 0 || col_ > kMaxColumns) return false;
    if (widths_.size() < row_) widths_.resize(row_);
    std::uint16_t& width = widths_[row_ - 1];
    slots_ += (row_count < row_ ? row_ - row_count : 0) + (col_ > width ? col_ - width : 0);
    if (slots_ > kMaxCellSlots) {
      too_large_ = true;
      rows.clear();
      widths_.clear();
      return false;
    }
    row_count = std::max(row_count, row_);
    width = static_cast<std::uint16_t>(std::max<std::size_t>(width, col_));  // col_ <= kMaxColumns
    return true;
  }

  void store(std::string text) {
    if (text.empty() || !count_slots()) return;
    if (rows.size() < row_) rows.resize(row_);
    auto& row = rows[row_ - 1];
    if (row.size() < col_) row.resize(col_);
    row[col_ - 1] = std::move(text);
  }

  const XlsxBook& book_;
  const std::size_t max_rows_;
  std::vector<std::uint16_t> widths_;  // per row: the column of its last showing cell
  std::size_t slots_ = 0;              // rows plus cell slots counted so far
  bool too_large_ = false;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
  bool in_cell_ = false;
  bool in_value_ = false;
  bool in_inline_ = false;
  std::string type_;
  int style_ = 0;
  std::string value_;
  std::string inline_;
  StringText inline_text_;
};

// Days since 1970-01-01 -> civil date.
void xlsx_civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

// Which parts of a date a format code shows. Quoted text, escapes and [..] sections are skipped.
void xlsx_date_parts(std::string_view code, bool& date, bool& time) {
  date = time = false;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char ch = code[i];
    if (quoted) {
      if (ch == '"') quoted = false;
      continue;
    }
    if (ch == '"') quoted = true;
    else if (ch == '\\' || ch == '_' || ch == '*') ++i;
    else if (ch == '[') {
      auto close = code.find(']', i);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (ch == 'y' || ch == 'Y' || ch == 'd' || ch == 'D') date = true;
    else if (ch == 'h' || ch == 'H' || ch == 's' || ch == 'S') time = true;
  }
}

std::string xlsx_group_thousands(std::string digits) {
  std::string out;
  std::size_t start = digits[0] == '-' ? 1 : 0;
  std::size_t dot = digits.find('.');
  std::size_t int_end = dot == std::string::npos ? digits.size() : dot;
  out.append(digits, 0, start);
  for (std::size_t i = start; i < int_end; ++i) {
    out += digits[i];
    std::size_t left = int_end - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  out.append(digits, int_end, std::string::npos);
  return out;
}

// Fixed decimals, halves rounded away from zero as spreadsheets do.
std::string xlsx_fixed(double v, int decimals) {
  double scale = std::pow(10.0, decimals);
  double rounded = std::round(v * scale) / scale;
  if (rounded == 0) rounded = 0;  // no "-0"
  return fmt::format("{:.{}f}", rounded, decimals);
}

}  // namespace

std::string display_number(std::string_view raw, int format_id, std::string_view code, bool date1904) {
  double v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || !std::isfinite(v)) return std::string(raw);

  bool date = false;
  bool time = false;
  if ((format_id >= 14 && format_id <= 17)) date = true;
  else if ((format_id >= 18 && format_id <= 21) || (format_id >= 45 && format_id <= 47)) time = true;
  else if (format_id == 22) date = time = true;
  else if (format_id >= 164 && !code.empty()) xlsx_date_parts(code, date, time);
  if ((date || time) && v >= 0 && v < 2958466) {
    // Serial day numbers count from 1899-12-30 (the 1900 system's leap-year slip folded in) or
    // from 1904-01-01.
    double days = std::floor(v);
    auto seconds = static_cast<long long>(std::llround((v - days) * 86400.0));
    auto whole = static_cast<long long>(days);
    if (seconds >= 86400) {
      ++whole;
      seconds -= 86400;
    }
    long long since_epoch = whole + (date1904 ? -24107 : -25569);
    // The 1900 system counts a 29 February 1900 that never was: serials before it are one day on.
    if (!date1904 && whole < 60) ++since_epoch;
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    xlsx_civil_from_days(since_epoch, y, m, d);
    std::string out;
    if (date) out = fmt::format("{:04}-{:02}-{:02}", y, m, d);
    if (time) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    }
    return out;
  }
  switch (format_id) {
    case 1: return xlsx_fixed(v, 0);
    case 2: return xlsx_fixed(v, 2);
    case 3: return xlsx_group_thousands(xlsx_fixed(v, 0));
    case 4: return xlsx_group_thousands(xlsx_fixed(v, 2));
    case 9: return xlsx_fixed(v * 100, 0) + "%";
    case 10: return xlsx_fixed(v * 100, 2) + "%";
    default: break;
  }
  // General: whole numbers without a fraction, others with at most 15 significant digits.
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return fmt::format("{:.0f}", v);
  // The shortest form that reads back as the same number is fast to make and usually short
  // enough; only longer ones (binary noise such as 3.0000000000000004) are rounded.
  std::string shortest = fmt::format("{}", v);
  std::size_t digits = 0;
  bool leading = true;
  for (char ch : shortest) {
    if (ch == 'e') break;
    if (ch < '0' || ch > '9') continue;
    if (leading && ch == '0') continue;
    leading = false;
    ++digits;
  }
  if (digits <= 15) return shortest;
  return fmt::format("{:.15g}", v);
}

struct XlsxReader::Impl {
  ZipReader archive;
  XlsxBook book;
  std::vector<std::string> names;
  std::vector<std::string> parts;  // worksheet part of each sheet, empty when unknown

  explicit Impl(ZipReader a) : archive(std::move(a)) {}
};

XlsxReader::XlsxReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XlsxReader::XlsxReader(XlsxReader&&) noexcept = default;
XlsxReader& XlsxReader::operator=(XlsxReader&&) noexcept = default;
XlsxReader::~XlsxReader() = default;

Result<XlsxReader> XlsxReader::open(const std::filesystem::path& path, ZipLimits limits) {
  auto archive = ZipReader::open(path, limits);
  if (!archive) return fail(archive.error());
  auto impl = std::make_unique<Impl>(std::move(*archive));
  ZipReader& zip = impl->archive;
  int64_t workbook_index = zip.find("xl/workbook.xml");
  if (workbook_index < 0) return fail("no workbook part (xl/workbook.xml) in the archive");
  WorkbookPart workbook;
  if (auto s = xlsx_parse_part(zip, static_cast<std::size_t>(workbook_index), workbook); !s) return fail(s.error());
  impl->book.date1904 = workbook.date1904;

  RelationshipsPart rels;
  if (int64_t i = zip.find("xl/_rels/workbook.xml.rels"); i >= 0) {
    if (auto s = xlsx_parse_part(zip, static_cast<std::size_t>(i), rels); !s) return fail(s.error());
  }
  for (auto& [name, id] : workbook.sheets) {
    impl->names.push_back(name);
    auto it = rels.targets.find(id);
    std::string part;
    if (it != rels.targets.end()) {
      std::string_view target = it->second;
      part = target.starts_with('/') ? std::string(target.substr(1)) : "xl/" + std::string(target);
    }
    impl->parts.push_back(std::move(part));
  }
  if (int64_t i = zip.find("xl/sharedStrings.xml"); i >= 0) {
    SharedStringsPart strings;
    if (auto s = xlsx_parse_part(zip, static_cast<std::size_t>(i), strings); !s) return fail(s.error());
    impl->book.shared = std::move(strings.strings);
  }
  if (int64_t i = zip.find("xl/styles.xml"); i >= 0) {
    StylesPart styles;
    if (auto s = xlsx_parse_part(zip, static_cast<std::size_t>(i), styles); !s) return fail(s.error());
    impl->book.style_formats = std::move(styles.style_formats);
    impl->book.codes = std::move(styles.codes);
  }
  return XlsxReader(std::move(impl));
}

const std::vector<std::string>& XlsxReader::sheet_names() const { return impl_->names; }

Result<SheetExcerpt> XlsxReader::excerpt(std::size_t index, std::size_t max_rows) {
  if (index >= impl_->parts.size()) return fail("sheet index out of range");
  const std::string& part = impl_->parts[index];
  int64_t entry = part.empty() ? -1 : impl_->archive.find(part);
  if (entry < 0) return failf(Errc::kCorrupt, "sheet {} has no worksheet part", impl_->names[index]);
  SheetPart sheet(impl_->book, max_rows);
  if (auto s = xlsx_parse_part(impl_->archive, static_cast<std::size_t>(entry), sheet); !s) return fail(s.error());
  if (auto s = sheet.finish(); !s) return fail(s.error());
  return SheetExcerpt{.rows = std::move(sheet.rows), .row_count = sheet.row_count};
}

Result<SheetRows> XlsxReader::rows(std::size_t index) {
  auto all = excerpt(index, kMaxRows);
  if (!all) return fail(all.error());
  return std::move(all->rows);
}

}  // namespace zuvo::documents
