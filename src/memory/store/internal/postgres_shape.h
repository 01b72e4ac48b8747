// Private to the memory area: the PostgreSQL store's tables (one list of columns makes both the
// schema and the shape they are checked against) and whether the tables a database holds under
// the store's names are the store's own and usable, told before the store creates or changes
// anything.
//
// The store's tables carry a mark (their comment) from the first open that made or took them. A
// table of the store's names is the store's when its columns (names, types, NOT NULL, defaults,
// primary key, in order) are those its schema makes and it carries the mark; a database whose five
// tables all fit and none is marked is one an earlier version made, and is taken (and marked).
// Anything else is another program's: refused by name, never read, changed or dropped. A table of
// the store's own that the connecting role may not read or change as the store does is refused by
// name with the rights it lacks: a right granted on the table or on each of its columns holds, and
// under row-level security a command needs a permissive policy that applies to the role. The check
// only reads the catalogs: it needs no right the store does not otherwise use (no temporary tables).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::memory::pg {

class Pool;
struct QueryResult;

// The CREATE TABLE IF NOT EXISTS batch of `tables` (of kMemoryTables), in the schema's order.
// Only missing tables are made: even IF NOT EXISTS needs the right to create in the schema, which a
// role using tables made for it need not have.
std::string schema_sql(const std::vector<std::string_view>& tables);

// The store's tables the database's current schema lacks (for schema_sql), when every table of the
// store's names it holds is the store's and usable. Reads only.
// Errors: "tables that are not this program's: messages (its columns differ), kv (a view, not a
// table); nothing in the database was changed ..." (kCorrupt); "tables the role R may not use:
// messages (no INSERT, DELETE), episodes (row-level security lets it DELETE no row) ..." (kGeneric).
// A server error is returned as it came.
Result<std::vector<std::string_view>> check_tables(const Context& ctx, Pool& pool);
// The same on one connection (a Pool::ServerCheck's).
Result<std::vector<std::string_view>> check_tables(const std::function<Result<QueryResult>(std::string_view)>& run);

// Marks those of the store's five tables that are not marked yet (a table already marked is left
// alone). Needs the tables' ownership: a failure is for the caller to log (the next open takes
// unmarked tables that fit again).
Status mark_tables(const Context& ctx, Pool& pool);

}  // namespace zuvo::memory::pg
