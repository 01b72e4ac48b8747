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

// A DATETIME column. NULL gives the zero time when `nullable`, an error otherwise.
Result<Time> column_time(SQLite::Statement& q, int index, bool nullable) {
  SQLite::Column c = q.getColumn(index);
  if (c.isNull()) {
    if (nullable) return Time{};
    return fail(conversion_error(index, c.getName(), "converting NULL to time is unsupported"));
  }
  std::string text = c.getString();
  auto t = parse_db_time(text);
  if (!t) return fail(conversion_error(index, c.getName(), t.error().text()));
  return *t;
}

std::string column_text(SQLite::Statement& q, int index) { return q.getColumn(index).getString(); }

Result<StoredMessage> read_message(SQLite::Statement& q) {
  StoredMessage m;
  m.id = column_text(q, 0);
  m.session_id = column_text(q, 1);
  m.role = column_text(q, 2);
  m.content = column_text(q, 3);
  m.source = column_text(q, 4);
  m.chat_id = column_text(q, 5);
  m.user_id = column_text(q, 6);
  auto created = column_time(q, 7, false);
  if (!created) return fail(created.error());
  m.created_at = *created;
  m.metadata = column_text(q, 8);
  return m;
}

// The first fourteen episode columns.
Result<Episode> read_episode(SQLite::Statement& q) {
  Episode e;
  e.id = column_text(q, 0);
  e.session_id = column_text(q, 1);
  e.summary = column_text(q, 2);
  e.key_topics = column_text(q, 3);
  e.emotion = column_text(q, 4);
  e.importance = q.getColumn(5).getDouble();
  e.msg_count = q.getColumn(6).getInt64();
  const std::array<std::pair<int, Time*>, 3> times = {{{7, &e.start_time}, {8, &e.end_time}, {9, &e.created_at}}};
  for (auto [index, field] : times) {
    auto t = column_time(q, index, false);
    if (!t) return fail(t.error());
    *field = *t;
  }
  e.facts = column_text(q, 10);
  e.decisions = column_text(q, 11);
  e.entities = column_text(q, 12);
  e.category = column_text(q, 13);
  return e;
}

// All seventeen columns; the decay texts are read leniently.
Result<Episode> read_episode_extended(SQLite::Statement& q) {
  auto e = read_episode(q);
  if (!e) return e;
  e->decay_at = parse_db_time_lenient(column_text(q, 14));
  e->last_accessed = parse_db_time_lenient(column_text(q, 15));
  e->access_count = q.getColumn(16).getInt64();
  return e;
}

Result<Triple> read_triple(SQLite::Statement& q) {
  Triple t;
  t.id = column_text(q, 0);
  t.subject = column_text(q, 1);
  t.predicate = column_text(q, 2);
  t.object = column_text(q, 3);
  t.confidence = q.getColumn(4).getDouble();
  t.source = column_text(q, 5);
  auto created = column_time(q, 6, false);
  if (!created) return fail(created.error());
  auto updated = column_time(q, 7, false);
  if (!updated) return fail(updated.error());
  t.created_at = *created;
  t.updated_at = *updated;
  return t;
}

Result<Procedure> read_procedure(SQLite::Statement& q) {
  Procedure p;
  p.id = column_text(q, 0);
  p.action = column_text(q, 1);
  p.context_pattern = column_text(q, 2);
  p.success_count = q.getColumn(3).getInt64();
  p.fail_count = q.getColumn(4).getInt64();
  p.success_rate = q.getColumn(5).getDouble();
  p.avg_duration_ms = q.getColumn(6).getInt64();
  auto last_used = column_time(q, 7, true);
  if (!last_used) return fail(last_used.error());
  p.last_used = *last_used;
  auto created = column_time(q, 8, false);
  if (!created) return fail(created.error());
  p.created_at = *created;
  p.metadata = column_text(q, 9);
  return p;
}


void bind_text(SQLite::Statement& q, int index, std::string_view value) { q.bind(index, std::string(value)); }

std::string literal_like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::string all_words_condition(const std::vector<std::string_view>& columns, std::size_t word_count) {
  std::string any_column;
  for (std::string_view column : columns) {
    if (!any_column.empty()) any_column += " OR ";
    any_column += fmt::format("{} LIKE ? ESCAPE '\\'", column);
  }
  std::string out;
  for (std::size_t i = 0; i < word_count; ++i) {
    if (!out.empty()) out += " AND ";
    out += "(" + any_column + ")";
  }
  return out;
}

}  // namespace zuvo::memory::sqlite_rows
