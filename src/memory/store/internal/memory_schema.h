// Private to the memory area: the schema objects the SQLite store makes, as SQLite keeps them.
//
// Taken once from an in-memory database built by the store's own statements (the schema, the
// episode migrations, the episode index, the CJK sidecar, the row counts), so the check of a
// replacement database and the store can never disagree on what the store makes. Safe from any
// thread (built on first use).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zuvo::memory::internal {

struct SchemaObject {
  std::string type;   // "table" (virtual tables included), "index" or "trigger"
  std::string name;
  std::string table;  // the table it belongs to (its own name for a table)
  std::string sql;    // the statement SQLite keeps; empty for an index SQLite makes for a key
  // Statements earlier versions left under its name: the episodes table before each migration.
  std::vector<std::string> earlier_sql{};
  std::vector<std::string> columns{};        // a table's columns, in order
  std::vector<std::string> added_columns{};  // those the store adds to files made before them
  // The store drops it and makes it again whenever its statement differs from its own (the
  // episode index, the CJK sidecar, the row counts): an earlier statement there is replaced at open.
  bool rebuilt = false;
};

// Every object the store makes on a new file, in the order it makes them. Errors only when
// SQLite cannot build the in-memory database.
const Result<std::vector<SchemaObject>>& memory_schema();

}  // namespace zuvo::memory::internal
