// The columns every store reads its records from: one table per record, in the readers' order.
// The SQLite and PostgreSQL stores select them with `select_sql` and read the rows with
// `read_row` through their own `Cells`, so a record is read from the same columns in both and
// each table's column order is written here only. Column texts are constants, never input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "base/error.h"
#include "base/member_of.h"
#include "memory/store/db_time.h"
#include "memory/store/memory_records.h"

namespace zuvo::memory::store_columns {

// What a NULL in a time column reads as.
enum class NullTime : unsigned char {
  kRefused,    // NOT NULL in both schemas: a NULL is an error
  kDefaulted,  // filled by a default when not given: SQLite refuses a NULL, PostgreSQL reads the zero time
  kZero,       // may be unset (a procedure never used): the zero time
};

// The cells of the row a store is reading, by column position. A NULL text, integer or real reads
// as "", 0 or 0.0.
class Cells {
 public:
  virtual ~Cells() = default;
  virtual std::string text(int index) const = 0;
  virtual int64_t integer(int index) const = 0;
  virtual double real(int index) const = 0;
  virtual Result<Time> time(int index, NullTime null) const = 0;
};

template <typename T>
struct Column {
  using Record = T;
  std::string_view sql;  // the column as selected, e.g. "COALESCE(facts, '')"
  Status (*read)(const Cells& cells, int index, T& record) = nullptr;
};

// A text, integer or real column read into `Member`.
template <auto Member>
constexpr auto column(std::string_view sql) {
  using T = typename MemberOf<decltype(Member)>::Class;
  using V = typename MemberOf<decltype(Member)>::Value;
  static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, int64_t> || std::is_same_v<V, double>);
  return Column<T>{sql, [](const Cells& cells, int index, T& record) -> Status {
                     if constexpr (std::is_same_v<V, std::string>) {
                       record.*Member = cells.text(index);
                     } else if constexpr (std::is_same_v<V, int64_t>) {
                       record.*Member = cells.integer(index);
                     } else {
                       record.*Member = cells.real(index);
                     }
                     return ok();
                   }};
}

// A time column; a value that is no time is an error.
template <auto Member, NullTime Null>
constexpr auto time_column(std::string_view sql) {
  using T = typename MemberOf<decltype(Member)>::Class;
  return Column<T>{sql, [](const Cells& cells, int index, T& record) -> Status {
                     auto t = cells.time(index, Null);
                     if (!t) return fail(t.error());
                     record.*Member = *t;
                     return ok();
                   }};
}

// A time column read from its text leniently: anything that is no time is the zero time.
template <auto Member>
constexpr auto lenient_time_column(std::string_view sql) {
  using T = typename MemberOf<decltype(Member)>::Class;
  return Column<T>{sql, [](const Cells& cells, int index, T& record) -> Status {
                     record.*Member = parse_db_time_lenient(cells.text(index));
                     return ok();
                   }};
}

inline constexpr Column<StoredMessage> kMessageColumns[] = {
    column<&StoredMessage::id>("id"),
    column<&StoredMessage::session_id>("session_id"),
    column<&StoredMessage::role>("role"),
    column<&StoredMessage::content>("content"),
    column<&StoredMessage::source>("source"),
    column<&StoredMessage::chat_id>("chat_id"),
    column<&StoredMessage::user_id>("user_id"),
    time_column<&StoredMessage::created_at, NullTime::kRefused>("created_at"),
    column<&StoredMessage::metadata>("metadata"),
};

inline constexpr Column<Episode> kEpisodeColumns[] = {
    column<&Episode::id>("id"),
    column<&Episode::session_id>("session_id"),
    column<&Episode::summary>("summary"),
    column<&Episode::key_topics>("key_topics"),
    column<&Episode::emotion>("emotion"),
    column<&Episode::importance>("importance"),
    column<&Episode::msg_count>("msg_count"),
    time_column<&Episode::start_time, NullTime::kRefused>("start_time"),
    time_column<&Episode::end_time, NullTime::kRefused>("end_time"),
    time_column<&Episode::created_at, NullTime::kRefused>("created_at"),
    column<&Episode::facts>("COALESCE(facts, '')"),
    column<&Episode::decisions>("COALESCE(decisions, '')"),
    column<&Episode::entities>("COALESCE(entities, '')"),
    column<&Episode::category>("COALESCE(category, '')"),
};

// The decay columns, added to older files later; selected after kEpisodeColumns where wanted.
inline constexpr Column<Episode> kEpisodeDecayColumns[] = {
    lenient_time_column<&Episode::decay_at>("COALESCE(decay_at, '0001-01-01')"),
    lenient_time_column<&Episode::last_accessed>("COALESCE(last_accessed, '0001-01-01')"),
    column<&Episode::access_count>("COALESCE(access_count, 0)"),
};

inline constexpr Column<Triple> kTripleColumns[] = {
    column<&Triple::id>("id"),
    column<&Triple::subject>("subject"),
    column<&Triple::predicate>("predicate"),
    column<&Triple::object>("object"),
    column<&Triple::confidence>("confidence"),
    column<&Triple::source>("source"),
    time_column<&Triple::created_at, NullTime::kDefaulted>("created_at"),
    time_column<&Triple::updated_at, NullTime::kDefaulted>("updated_at"),
};

inline constexpr Column<Procedure> kProcedureColumns[] = {
    column<&Procedure::id>("id"),
    column<&Procedure::action>("action"),
    column<&Procedure::context_pattern>("context_pattern"),
    column<&Procedure::success_count>("success_count"),
    column<&Procedure::fail_count>("fail_count"),
    column<&Procedure::success_rate>("success_rate"),
    column<&Procedure::avg_duration_ms>("avg_duration_ms"),
    time_column<&Procedure::last_used, NullTime::kZero>("last_used"),
    time_column<&Procedure::created_at, NullTime::kDefaulted>("created_at"),
    column<&Procedure::metadata>("metadata"),
};

// The columns of `tables`, in order, as a select list: "id, session_id, ...".
template <typename T, std::size_t... N>
std::string column_list(const Column<T> (&... tables)[N]) {
  std::string out;
  auto add = [&out](const auto& table) {
    for (const Column<T>& c : table) {
      if (!out.empty()) out += ", ";
      out += c.sql;
    }
  };
  (add(tables), ...);
  return out;
}

// "SELECT <the table's columns> <rest>": select_sql(kMessageColumns, "FROM messages LIMIT ?").
template <typename T, std::size_t N>
std::string select_sql(const Column<T> (&table)[N], std::string_view rest) {
  return "SELECT " + column_list(table) + " " + std::string(rest);
}

// The same with a second table's columns after the first's.
template <typename T, std::size_t N, std::size_t M>
std::string select_sql(const Column<T> (&table)[N], const Column<T> (&more)[M], std::string_view rest) {
  return "SELECT " + column_list(table, more) + " " + std::string(rest);
}

// The record in the row, read column after column through the tables in order; the first column
// that cannot be read fails it.
template <const auto& First, const auto&... Rest>
Result<typename std::remove_cvref_t<decltype(First[0])>::Record> read_row(const Cells& cells) {
  typename std::remove_cvref_t<decltype(First[0])>::Record record{};
  int index = 0;
  Status st = ok();
  auto read = [&](const auto& table) {
    for (const auto& c : table) {
      if (st) st = c.read(cells, index, record);
      ++index;
    }
  };
  read(First);
  (read(Rest), ...);
  if (!st) return fail(st.error());
  return record;
}

// The UPDATE that counts one more success or failure of a procedure and updates its rate, average
// duration and last use; every right-hand side reads the old row. `duration`, `now` and `id` are
// the store's parameter markers (constants, never input).
inline std::string procedure_outcome_sql(bool success, std::string_view duration, std::string_view now,
                                         std::string_view id) {
  constexpr std::string_view kSuccess =
      "success_count = success_count + 1, "
      "success_rate = CAST(success_count + 1 AS REAL) / (success_count + fail_count + 1)";
  constexpr std::string_view kFailure =
      "fail_count = fail_count + 1, success_rate = CAST(success_count AS REAL) / (success_count + fail_count + 1)";
  return fmt::format("UPDATE procedures SET {0}, avg_duration_ms = CASE WHEN avg_duration_ms = 0 THEN {1} ELSE "
                     "(avg_duration_ms + {1}) / 2 END, last_used = {2} WHERE id = {3}",
                     success ? kSuccess : kFailure, duration, now, id);
}

}  // namespace zuvo::memory::store_columns
