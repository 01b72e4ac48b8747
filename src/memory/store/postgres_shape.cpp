#include "memory/store/internal/postgres_shape.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory/store/cognitive_store.h"
#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::pg {

namespace {

// The comment that marks a table as the store's.
constexpr std::string_view kOwnMark = "zuvolant memory store";

constexpr std::string_view kNotOurs =
    "tables that are not this program's: {}; nothing in the database was changed (give the memory a database of "
    "its own in memory.postgres_url)";

// One row per column (one with NULL column fields for a table without columns) of the tables of
// the store's names in the schema `{1}` picks, tagged `{0}`: table, kind, comment, column, type,
// NOT NULL, default, part of the primary key.
constexpr std::string_view kShapeQuery =
    "SELECT '{0}', c.relname::TEXT, c.relkind::TEXT, COALESCE(obj_description(c.oid, 'pg_class'), ''), "
    "a.attname::TEXT, format_type(a.atttypid, a.atttypmod), a.attnotnull::TEXT, "
    "COALESCE(pg_get_expr(d.adbin, d.adrelid), ''), "
    "(EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid AND i.indisprimary AND a.attnum = ANY(i.indkey)))::TEXT "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
    "WHERE n.oid = {1} AND c.relname IN ({2}) ORDER BY c.relname, a.attnum";

struct Table {
  std::string kind;
  std::string comment;
  std::vector<std::string> columns;  // each column's fields joined, in order
};
using Tables = std::map<std::string, Table>;

std::string quoted_names() {
  std::string out;
  for (std::string_view name : kMemoryTables) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", name);
  return out;
}

std::string cell(const Row& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

void read_tables(const std::vector<Row>& rows, std::string_view tag, Tables& out) {
  for (const Row& row : rows) {
    if (cell(row, 0) != tag) continue;
    Table& t = out[cell(row, 1)];
    t.kind = cell(row, 2);
    t.comment = cell(row, 3);
    if (row.size() > 4 && row[4]) {
      t.columns.push_back(fmt::format("{} {} notnull={} default={} key={}", cell(row, 4), cell(row, 5), cell(row, 6),
                                      cell(row, 7), cell(row, 8)));
    }
  }
}

}  // namespace

Status check_tables(const Context& ctx, Pool& pool, std::string_view schema) {
  const std::string names = quoted_names();
  // The tables found, then the store's own made as temporary tables by its own statements, all
  // rolled back (a statement that fails leaves the transaction open: the pool drops that connection).
  const std::string script = fmt::format(
      "BEGIN; {}; SET LOCAL search_path TO pg_temp; {}; {}; ROLLBACK",
      fmt::format(kShapeQuery, "found", "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())", names),
      schema, fmt::format(kShapeQuery, "made", "pg_my_temp_schema()", names));
  auto r = pool.run_batch(ctx, script);
  if (!r) return fail(r.error());
  Tables found;
  Tables made;
  read_tables(r->rows, "found", found);
  read_tables(r->rows, "made", made);

  const bool none_marked = std::ranges::none_of(found, [](const auto& t) { return t.second.comment == kOwnMark; });
  const bool earlier_version = none_marked && found.size() == std::size(kMemoryTables);
  std::vector<std::string> foreign;
  for (const auto& [name, table] : found) {
    if (table.kind != "r") {
      foreign.push_back(fmt::format("{} (not a plain table)", name));
    } else if (table.columns != made[name].columns) {
      foreign.push_back(fmt::format("{} (its columns differ)", name));
    } else if (table.comment != kOwnMark && !earlier_version) {
      foreign.push_back(fmt::format("{} (made by another program)", name));
    }
  }
  if (foreign.empty()) return ok();
  std::string list;
  for (const std::string& f : foreign) list += (list.empty() ? "" : ", ") + f;
  return failf(Errc::kCorrupt, kNotOurs, list);
}

Status mark_tables(const Context& ctx, Pool& pool) {
  std::string script;
  for (std::string_view name : kMemoryTables) script += fmt::format("COMMENT ON TABLE {} IS '{}';", name, kOwnMark);
  return pool.exec_batch(ctx, script);
}

}  // namespace zuvo::memory::pg
