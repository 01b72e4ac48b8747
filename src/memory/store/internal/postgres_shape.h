// Private to the memory area: whether the tables a PostgreSQL database holds under the store's names
// are the store's own, told before the store creates or changes anything.
//
// The store's tables carry a mark (their comment) from the first open that made or took them. A
// table of the store's names is the store's when its columns (names, types, NOT NULL, defaults,
// primary key, in order) are those the store's own statements make, compared with temporary tables
// made from those statements, and it carries the mark; a database whose five tables all fit and
// none is marked is one an earlier version made, and is taken (and marked). Anything else is
// another program's: refused by name, never read, changed or dropped.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::memory::pg {

class Pool;

// OK when every table of the store's names in the database's current schema is the store's (a
// missing one is made by the store's schema afterwards). Reads only: the temporary tables it makes
// are rolled back. `schema` is the store's CREATE TABLE batch.
// Errors (kCorrupt): "tables that are not this program's: messages (its columns differ), kv (a view,
// not a table); nothing in the database was changed ...". A server error is returned as it came.
Status check_tables(const Context& ctx, Pool& pool, std::string_view schema);

// Marks the store's five tables as its own. Needs the tables' ownership: a failure is for the
// caller to log (the next open takes unmarked tables that fit again).
Status mark_tables(const Context& ctx, Pool& pool);

}  // namespace zuvo::memory::pg
