#include "memory/store/internal/database_shape.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "memory/store/connection_pool.h"
#include "memory/store/internal/deleted_bytes.h"
#include "memory/store/internal/memory_schema.h"

namespace zuvo::memory::internal {

namespace {

// The tables every file of this program has had since its first version: the store cannot make
// them up for a file that lacks them.
constexpr std::array<std::string_view, 3> kRequiredTables = {"messages", "episodes", "kv"};

struct StoredObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
  bool has_sql = false;
};

std::vector<StoredObject> stored_objects(SQLite::Database& db) {
  std::vector<StoredObject> out;
  SQLite::Statement q(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  while (q.executeStep()) {
    out.push_back({.type = q.getColumn(0).getString(),
                   .name = q.getColumn(1).getString(),
                   .table = q.getColumn(2).getString(),
                   .sql = q.getColumn(3).isNull() ? std::string() : q.getColumn(3).getString(),
                   .has_sql = !q.getColumn(3).isNull()});
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// SQLite's names are equal without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}

// A statement's tokens: words in lower case, quoted texts and names as written, every other
// character by itself; blanks and comments dropped. Two statements with the same tokens make the
// same object.
std::vector<std::string> sql_tokens(std::string_view sql) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] != close) {
          ++j;
        } else if (close != ']' && j + 1 < n && sql[j + 1] == close) {
          j += 2;  // a doubled quote stands for itself
        } else {
          break;
        }
      }
      const std::size_t end = std::min(j + 1, n);
      out.emplace_back(sql.substr(i, end - i));
      i = end;
    } else if (word_byte(c)) {
      std::string word;
      while (i < n && word_byte(static_cast<unsigned char>(sql[i]))) word.push_back(ascii_lower(sql[i++]));
      out.push_back(std::move(word));
    } else {
      out.emplace_back(1, sql[i++]);
    }
  }
  return out;
}

const SchemaObject* find_expected(const std::vector<SchemaObject>& schema, std::string_view name) {
  auto it = std::ranges::find_if(schema, [&](const SchemaObject& o) { return same_name(o.name, name); });
  return it == schema.end() ? nullptr : &*it;
}

const StoredObject* find_stored(const std::vector<StoredObject>& stored, std::string_view name) {
  auto it = std::ranges::find_if(stored, [&](const StoredObject& o) { return same_name(o.name, name); });
  return it == stored.end() ? nullptr : &*it;
}

bool statement_matches(const StoredObject& found, const SchemaObject& expected) {
  if (found.has_sql != !expected.sql.empty()) return false;
  if (!found.has_sql) return true;
  const std::vector<std::string> tokens = sql_tokens(found.sql);
  if (tokens == sql_tokens(expected.sql)) return true;
  return std::ranges::any_of(expected.earlier_sql, [&](const std::string& sql) { return tokens == sql_tokens(sql); });
}

std::string_view article(std::string_view type) { return type == "index" ? "an" : "a"; }

Status check_columns(SQLite::Database& db, const SchemaObject& expected, ShapeRule rule) {
  if (rule == ShapeRule::kEarlierShapes && expected.rebuilt) return ok();
  std::vector<std::string> columns;
  SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
  info.bind(1, expected.name);
  while (info.executeStep()) columns.push_back(info.getColumn(0).getString());
  for (const std::string& column : expected.columns) {
    const bool added = std::ranges::find(expected.added_columns, column) != expected.added_columns.end();
    if (rule == ShapeRule::kEarlierShapes && added) continue;
    if (std::ranges::none_of(columns, [&](const std::string& c) { return same_name(c, column); }))
      return failf(Errc::kCorrupt, "its table {} has no column {}", expected.name, column);
  }
  return ok();
}

}  // namespace

Status check_database_shape(SQLite::Database& db, ShapeRule rule) {
  const auto& schema = memory_schema();
  if (!schema) return fail(schema.error());
  try {
    const std::vector<StoredObject> stored = stored_objects(db);
    // 1. The tables no file of this program lacks.
    for (std::string_view name : kRequiredTables) {
      const StoredObject* found = find_stored(stored, name);
      if (found == nullptr || found->type != "table") return failf(Errc::kCorrupt, "it has no table {}", name);
    }
    // 2. The columns of the store's tables that are there (the reason most files are refused).
    for (const SchemaObject& expected : *schema) {
      const StoredObject* found = find_stored(stored, expected.name);
      if (expected.type != "table" || found == nullptr || found->type != "table") continue;
      if (auto st = check_columns(db, expected, rule); !st) return st;
    }
    // 3. Nothing the store does not make, and each object as the store makes it.
    for (const StoredObject& found : stored) {
      const SchemaObject* expected = find_expected(*schema, found.name);
      if (expected == nullptr && same_name(found.name, kFreePageZerosTable)) continue;  // a purge under way
      if (expected == nullptr)
        return failf(Errc::kCorrupt, "it has an unknown {} {}", found.type, found.name);
      if (found.type != expected->type)
        return failf(Errc::kCorrupt, "its {} is {} {}, not {} {}", found.name, article(found.type), found.type,
                     article(expected->type), expected->type);
      if (!same_name(found.table, expected->table))
        return failf(Errc::kCorrupt, "its {} {} is on {}, not on {}", found.type, found.name, found.table, expected->table);
      if (rule == ShapeRule::kEarlierShapes && expected->rebuilt) continue;  // replaced when the store opens it
      if (!statement_matches(found, *expected))
        return failf(Errc::kCorrupt, "its {} {} is not the one this program makes", found.type, found.name);
    }
  } catch (const std::exception& e) {
    return fail(sqlite_error(e));
  }
  return ok();
}

Status check_full_text_tables(SQLite::Database& db) {
  const auto& schema = memory_schema();
  if (!schema) return fail(schema.error());
  for (const SchemaObject& expected : *schema) {
    const std::vector<std::string> tokens = sql_tokens(expected.sql);
    if (tokens.size() < 3 || tokens[1] != "virtual") continue;
    try {
      if (!db.tableExists(expected.name)) continue;
      // The names are the store's own, never taken from the file. The rank 1 checks the index
      // against the rows of its content table too: a row missing from the index (never found by a
      // search) fails as a broken index does.
      db.exec(fmt::format("INSERT INTO \"{0}\"(\"{0}\", rank) VALUES ('integrity-check', 1)", expected.name));
    } catch (const std::exception& e) {
      return failf(Errc::kCorrupt, "its full-text table {} is damaged or does not match its rows: {}", expected.name,
                   sqlite_error(e).text());
    }
  }
  return ok();
}

}  // namespace zuvo::memory::internal
