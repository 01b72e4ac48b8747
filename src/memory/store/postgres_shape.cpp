#include "memory/store/internal/postgres_shape.h"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "memory/store/cognitive_store.h"
#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::pg {

namespace {

// One column as the schema declares it: its name, its type and what follows the type.
struct SchemaColumn {
  std::string_view name;
  std::string_view type;  // TEXT, REAL, INTEGER or TIMESTAMP
  std::string_view rest;  // "PRIMARY KEY", "NOT NULL", "DEFAULT x" or "NOT NULL DEFAULT x"
};

// One table: its columns in order and the rights the store's statements use on it.
struct SchemaTable {
  std::string_view name;
  std::span<const SchemaColumn> columns;
  std::span<const std::string_view> rights;
};

constexpr SchemaColumn kMessageTable[] = {
    {"id", "TEXT", "PRIMARY KEY"},
    {"session_id", "TEXT", "NOT NULL"},
    {"role", "TEXT", "NOT NULL"},
    {"content", "TEXT", "NOT NULL"},
    {"source", "TEXT", "NOT NULL DEFAULT ''"},
    {"chat_id", "TEXT", "DEFAULT ''"},
    {"user_id", "TEXT", "DEFAULT ''"},
    {"created_at", "TIMESTAMP", "NOT NULL DEFAULT NOW()"},
    {"metadata", "TEXT", "DEFAULT ''"},
};
constexpr SchemaColumn kEpisodeTable[] = {
    {"id", "TEXT", "PRIMARY KEY"},
    {"session_id", "TEXT", "NOT NULL"},
    {"summary", "TEXT", "NOT NULL"},
    {"key_topics", "TEXT", "DEFAULT ''"},
    {"emotion", "TEXT", "DEFAULT ''"},
    {"importance", "REAL", "DEFAULT 0.5"},
    {"msg_count", "INTEGER", "DEFAULT 0"},
    {"start_time", "TIMESTAMP", "NOT NULL"},
    {"end_time", "TIMESTAMP", "NOT NULL"},
    {"created_at", "TIMESTAMP", "NOT NULL DEFAULT NOW()"},
    {"facts", "TEXT", "DEFAULT ''"},
    {"decisions", "TEXT", "DEFAULT ''"},
    {"entities", "TEXT", "DEFAULT ''"},
    {"category", "TEXT", "DEFAULT ''"},
    {"decay_at", "TIMESTAMP", ""},
    {"last_accessed", "TIMESTAMP", ""},
    {"access_count", "INTEGER", "DEFAULT 0"},
};
constexpr SchemaColumn kTripleTable[] = {
    {"id", "TEXT", "PRIMARY KEY"},
    {"subject", "TEXT", "NOT NULL"},
    {"predicate", "TEXT", "NOT NULL"},
    {"object", "TEXT", "NOT NULL"},
    {"confidence", "REAL", "DEFAULT 1.0"},
    {"source", "TEXT", "DEFAULT ''"},
    {"created_at", "TIMESTAMP", "DEFAULT NOW()"},
    {"updated_at", "TIMESTAMP", "DEFAULT NOW()"},
};
constexpr SchemaColumn kProcedureTable[] = {
    {"id", "TEXT", "PRIMARY KEY"},
    {"action", "TEXT", "NOT NULL"},
    {"context_pattern", "TEXT", "NOT NULL"},
    {"success_count", "INTEGER", "DEFAULT 0"},
    {"fail_count", "INTEGER", "DEFAULT 0"},
    {"success_rate", "REAL", "DEFAULT 0.5"},
    {"avg_duration_ms", "INTEGER", "DEFAULT 0"},
    {"last_used", "TIMESTAMP", ""},
    {"created_at", "TIMESTAMP", "DEFAULT NOW()"},
    {"metadata", "TEXT", "DEFAULT ''"},
};
constexpr SchemaColumn kKvTable[] = {
    {"key", "TEXT", "PRIMARY KEY"},
    {"value", "TEXT", "NOT NULL"},
};

// The rights the store's statements use (an upsert updates too).
constexpr std::string_view kReadAddDelete[] = {"SELECT", "INSERT", "DELETE"};
constexpr std::string_view kReadAddUpdateDelete[] = {"SELECT", "INSERT", "UPDATE", "DELETE"};
constexpr std::string_view kReadAddUpdate[] = {"SELECT", "INSERT", "UPDATE"};

// In the order the schema makes them.
constexpr SchemaTable kPostgresTables[] = {
    {"messages", kMessageTable, kReadAddDelete},
    {"episodes", kEpisodeTable, kReadAddUpdateDelete},
    {"knowledge_triples", kTripleTable, kReadAddUpdateDelete},
    {"procedures", kProcedureTable, kReadAddUpdate},
    {"kv", kKvTable, kReadAddUpdate},
};
static_assert(std::size(kPostgresTables) == std::size(kMemoryTables));

// The comment that marks a table as the store's.
constexpr std::string_view kOwnMark = "zuvolant memory store";

constexpr std::string_view kNotOurs =
    "tables that are not this program's: {}; nothing in the database was changed (give the memory a database of "
    "its own in memory.postgres_url)";
constexpr std::string_view kNoRights = "no {}";
constexpr std::string_view kNoRows = "row-level security lets it {} no row";
constexpr std::string_view kNotUsable =
    "tables the role {} may not use: {}; nothing in the database was changed (grant the role these rights, or give "
    "the memory a database of its own in memory.postgres_url)";

// One row per column (one with NULL column fields for a table without columns) of the tables of
// the store's names in the current schema: table, kind, comment, the role's rights on it (a "1"
// or "0" per right of kRightsChecked, then per right whether row-level security lets the role
// reach any row with it; rights_sql()), column, type, NOT NULL, default, part of the primary key,
// the role's name.
constexpr std::string_view kRightsChecked[] = {"SELECT", "INSERT", "UPDATE", "DELETE"};
// The policy commands of pg_policy.polcmd, per right of kRightsChecked ('*' is every command).
constexpr std::string_view kPolicyCommands[] = {"r", "a", "w", "d"};
// The role holds a right on a table granted on the table or, but for DELETE, on every column.
constexpr std::string_view kHeldOnColumns =
    "(SELECT COALESCE(bool_and(has_column_privilege(c.oid, x.attnum, '{}')), false) FROM pg_attribute x "
    "WHERE x.attrelid = c.oid AND x.attnum > 0 AND NOT x.attisdropped)";
constexpr std::string_view kHeldOnTable = "has_table_privilege(c.oid, '{}')";
// Under row-level security (on for the role: not the owner or forced, no BYPASSRLS) a command
// reaches no row without a permissive policy for it that applies to the role or to everyone.
constexpr std::string_view kRowsReached =
    "(NOT row_security_active(c.oid) OR EXISTS (SELECT 1 FROM pg_policy p WHERE p.polrelid = c.oid AND "
    "p.polpermissive AND p.polcmd IN ('*', '{}') AND (0::OID = ANY(p.polroles) OR EXISTS (SELECT 1 FROM "
    "unnest(p.polroles) AS r(id) WHERE r.id <> 0 AND pg_has_role(r.id, 'USAGE')))))";
constexpr std::string_view kShapeQuery =
    "SELECT c.relname::TEXT, c.relkind::TEXT, COALESCE(obj_description(c.oid, 'pg_class'), ''), {}, "
    "a.attname::TEXT, format_type(a.atttypid, a.atttypmod), a.attnotnull::TEXT, "
    "COALESCE(pg_get_expr(d.adbin, d.adrelid), ''), "
    "(EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid AND i.indisprimary AND a.attnum = ANY(i.indkey)))::TEXT, "
    "current_user::TEXT "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
    "WHERE n.nspname = current_schema() AND c.relname IN ({}) ORDER BY c.relname, a.attnum";
constexpr std::string_view kUnmarkedQuery =
    "SELECT c.relname::TEXT FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = current_schema() AND c.relname IN ({}) "
    "AND COALESCE(obj_description(c.oid, 'pg_class'), '') <> '{}' ORDER BY c.relname";

struct Table {
  std::string kind;
  std::string comment;
  std::string rights;                // "1" or "0" per right of kRightsChecked
  std::vector<std::string> columns;  // each column's fields joined, in order
};

// The rights column of kShapeQuery.
std::string rights_sql() {
  std::vector<std::string> parts;
  for (std::string_view right : kRightsChecked) {
    // DELETE has no column right.
    const std::string held = right == "DELETE" ? fmt::format(kHeldOnTable, right) : fmt::format(kHeldOnColumns, right);
    parts.push_back(fmt::format("{}::INTEGER::TEXT", held));
  }
  for (std::string_view command : kPolicyCommands) parts.push_back(fmt::format(kRowsReached, command) + "::INTEGER::TEXT");
  return join(parts, " || ");
}

std::string quoted_names() {
  std::string out;
  for (std::string_view name : kMemoryTables) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", name);
  return out;
}

// The column's fields as the shape query gives them for a column the schema made.
std::string column_shape(std::string_view name, std::string_view type, bool not_null, std::string_view fallback,
                         bool key) {
  return fmt::format("{} {} notnull={} default={} key={}", name, type, not_null, fallback, key);
}

// How the server describes a column the schema declares: its type's full name, and its default
// as the server prints it back ('' is a text constant, NOW() the function's call).
std::string declared_shape(const SchemaColumn& c) {
  const std::map<std::string_view, std::string_view> types = {
      {"TEXT", "text"}, {"REAL", "real"}, {"INTEGER", "integer"}, {"TIMESTAMP", "timestamp without time zone"}};
  const bool key = c.rest.find("PRIMARY KEY") != std::string_view::npos;
  const bool not_null = key || c.rest.find("NOT NULL") != std::string_view::npos;
  std::string fallback;
  if (const auto at = c.rest.find("DEFAULT "); at != std::string_view::npos) {
    const std::string_view value = c.rest.substr(at + 8);
    if (value == "''") {
      fallback = "''::text";
    } else if (value == "NOW()") {
      fallback = "now()";
    } else {
      fallback = value;
    }
  }
  return column_shape(c.name, types.at(c.type), not_null, fallback, key);
}

std::string cell(const Row& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

std::map<std::string, Table> read_tables(const std::vector<Row>& rows, std::string& role) {
  std::map<std::string, Table> out;
  for (const Row& row : rows) {
    Table& t = out[cell(row, 0)];
    t.kind = cell(row, 1);
    t.comment = cell(row, 2);
    t.rights = cell(row, 3);
    role = cell(row, 9);
    if (row.size() > 4 && row[4]) {
      t.columns.push_back(column_shape(cell(row, 4), cell(row, 5), cell(row, 6) == "true", cell(row, 7),
                                       cell(row, 8) == "true"));
    }
  }
  return out;
}

// What of `table` the store uses and the role may not: "no INSERT, DELETE", "row-level security
// lets it DELETE no row"; empty when nothing. `held` is the rights column of kShapeQuery.
std::string missing_rights(const SchemaTable& table, const std::string& held) {
  std::vector<std::string> granted;
  std::vector<std::string> reached;
  const std::size_t n = std::size(kRightsChecked);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::ranges::find(table.rights, kRightsChecked[i]) == table.rights.end()) continue;
    if (i >= held.size() || held[i] != '1') {
      granted.emplace_back(kRightsChecked[i]);
    } else if (n + i >= held.size() || held[n + i] != '1') {
      reached.emplace_back(kRightsChecked[i]);
    }
  }
  std::vector<std::string> out;
  if (!granted.empty()) out.push_back(fmt::format(kNoRights, join(granted, ", ")));
  if (!reached.empty()) out.push_back(fmt::format(kNoRows, join(reached, ", ")));
  return join(out, "; ");
}

}  // namespace

std::string schema_sql(const std::vector<std::string_view>& tables) {
  std::string out;
  for (const SchemaTable& table : kPostgresTables) {
    if (std::ranges::find(tables, table.name) == tables.end()) continue;
    std::string columns;
    for (const SchemaColumn& c : table.columns) {
      columns += fmt::format("{}    {} {}{}{}", columns.empty() ? "" : ",\n", c.name, c.type, c.rest.empty() ? "" : " ",
                             c.rest);
    }
    out += fmt::format("CREATE TABLE IF NOT EXISTS {} (\n{}\n);\n", table.name, columns);
  }
  return out;
}

Result<std::vector<std::string_view>> check_tables(const Context& ctx, Pool& pool) {
  return check_tables([&](std::string_view sql) { return pool.exec(ctx, sql); });
}

Result<std::vector<std::string_view>> check_tables(const std::function<Result<QueryResult>(std::string_view)>& run) {
  auto r = run(fmt::format(kShapeQuery, rights_sql(), quoted_names()));
  if (!r) return fail(r.error());
  std::string role;
  const std::map<std::string, Table> found = read_tables(r->rows, role);

  const bool none_marked = std::ranges::none_of(found, [](const auto& t) { return t.second.comment == kOwnMark; });
  const bool earlier_version = none_marked && found.size() == std::size(kMemoryTables);
  std::vector<std::string> foreign;
  std::vector<std::string> unusable;
  std::vector<std::string_view> missing;
  for (const SchemaTable& table : kPostgresTables) {
    const auto it = found.find(std::string(table.name));
    if (it == found.end()) {
      missing.push_back(table.name);
      continue;
    }
    const Table& t = it->second;
    std::vector<std::string> declared;
    for (const SchemaColumn& c : table.columns) declared.push_back(declared_shape(c));
    if (t.kind != "r") {
      foreign.push_back(fmt::format("{} (not a plain table)", table.name));
    } else if (t.columns != declared) {
      foreign.push_back(fmt::format("{} (its columns differ)", table.name));
    } else if (t.comment != kOwnMark && !earlier_version) {
      foreign.push_back(fmt::format("{} (made by another program)", table.name));
    } else if (const std::string lacking = missing_rights(table, t.rights); !lacking.empty()) {
      unusable.push_back(fmt::format("{} ({})", table.name, lacking));
    }
  }
  if (!foreign.empty()) return failf(Errc::kCorrupt, kNotOurs, join(foreign, ", "));
  if (!unusable.empty()) return failf(Errc::kGeneric, kNotUsable, role, join(unusable, ", "));
  return missing;
}

Status mark_tables(const Context& ctx, Pool& pool) {
  auto unmarked = pool.exec(ctx, fmt::format(kUnmarkedQuery, quoted_names(), kOwnMark));
  if (!unmarked) return fail(unmarked.error());
  std::string script;
  for (const Row& row : unmarked->rows) {
    script += fmt::format("COMMENT ON TABLE {} IS '{}';", cell(row, 0), kOwnMark);
  }
  if (script.empty()) return ok();
  return pool.exec_batch(ctx, script);
}

}  // namespace zuvo::memory::pg
