#include "memory/store/internal/database_shape.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store/connection_pool.h"

namespace zuvo::memory::internal {

namespace {

struct TableShape {
  std::string_view name;
  bool required;
  std::initializer_list<std::string_view> columns;
};

// The tables of the store's schema with the columns it creates them with.
const TableShape kMemoryTables[] = {
    {"messages", true,
     {"id", "session_id", "role", "content", "source", "chat_id", "user_id", "created_at", "metadata"}},
    {"episodes", true,
     {"id", "session_id", "summary", "key_topics", "emotion", "importance", "msg_count", "start_time", "end_time",
      "created_at"}},
    {"kv", true, {"key", "value"}},
    {"knowledge_triples", false,
     {"id", "subject", "predicate", "object", "confidence", "source", "created_at", "updated_at"}},
    {"procedures", false,
     {"id", "action", "context_pattern", "success_count", "fail_count", "success_rate", "avg_duration_ms",
      "last_used", "created_at", "metadata"}},
};

}  // namespace

Status check_database_shape(SQLite::Database& db) {
  try {
    for (const TableShape& table : kMemoryTables) {
      SQLite::Statement kind(db, "SELECT type FROM sqlite_master WHERE name = ?");
      kind.bind(1, std::string(table.name));
      const bool present = kind.executeStep() && kind.getColumn(0).getString() == "table";
      if (!present) {
        if (!table.required) continue;
        return failf(Errc::kCorrupt, "it has no table {}", table.name);
      }
      std::vector<std::string> columns;
      SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
      info.bind(1, std::string(table.name));
      while (info.executeStep()) columns.push_back(info.getColumn(0).getString());
      for (std::string_view column : table.columns) {
        if (std::ranges::find(columns, column) == columns.end())
          return failf(Errc::kCorrupt, "its table {} has no column {}", table.name, column);
      }
    }
  } catch (const std::exception& e) {
    return fail(sqlite_error(e));
  }
  return ok();
}

}  // namespace zuvo::memory::internal
