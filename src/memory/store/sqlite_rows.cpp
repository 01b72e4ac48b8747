// Reading rows of the SQLite store into records.
#include <string>

#include "base/text.h"
#include "memory/store/internal/sqlite_parts.h"

namespace zuvo::memory::sqlite_rows {

namespace {

Error conversion_error(int index, const char* name, std::string_view detail) {
  return Error(fmt::format("sql: Scan error on column index {}, name {}: {}", index, go_quote(name), detail),
               Errc::kCorrupt);
}

}  // namespace

std::string StatementCells::text(int index) const { return q_.getColumn(index).getString(); }

int64_t StatementCells::integer(int index) const { return q_.getColumn(index).getInt64(); }

double StatementCells::real(int index) const { return q_.getColumn(index).getDouble(); }

// A DATETIME column. NULL gives the zero time only where the column may be unset.
Result<Time> StatementCells::time(int index, store_columns::NullTime null) const {
  SQLite::Column c = q_.getColumn(index);
  if (c.isNull()) {
    if (null == store_columns::NullTime::kZero) return Time{};
    return fail(conversion_error(index, c.getName(), "converting NULL to time is unsupported"));
  }
  const char* text = c.getText();  // before getBytes: the size is that of the text form
  auto t = parse_db_time(std::string_view(text, static_cast<std::size_t>(c.getBytes())));
  if (!t) return fail(conversion_error(index, c.getName(), t.error().text()));
  return *t;
}

void bind_text(SQLite::Statement& q, int index, std::string_view value) { q.bind(index, std::string(value)); }

std::string all_words_condition(const std::vector<std::string_view>& columns, std::size_t word_count, bool any) {
  std::string any_column;
  for (std::string_view column : columns) {
    if (!any_column.empty()) any_column += " OR ";
    any_column += fmt::format("{} LIKE ? ESCAPE '\\'", column);
  }
  std::string out;
  for (std::size_t i = 0; i < word_count; ++i) {
    if (!out.empty()) out += any ? " OR " : " AND ";
    out += "(" + any_column + ")";
  }
  return out;
}

}  // namespace zuvo::memory::sqlite_rows
