// Private to the memory area: the PostgreSQL store's indexes, built while the program runs.
//
// An index is built without blocking the table's writes (CREATE INDEX CONCURRENTLY, outside any
// transaction), under a statement limit of its own: building one over a large table takes long on a
// healthy server. Only indexes not made yet are built; one a build cut short left behind (invalid:
// the server keeps it up to date but never reads it) is dropped and built again. The substring
// searches' trigram indexes need the pg_trgm extension: a server without it, or a role that may not
// add it, keeps the same searches without them (logged, telling which of the two). An invalid index
// another client is building now is waited for, not dropped. A build another client's lock stops is
// tried again a few times with growing waits; any other failure is logged with its own cause and
// the index left for the next start; the end of the builds is logged (kIndexesBuiltLog).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/logger.h"

namespace zuvo::memory::pg {

class Pool;

inline constexpr std::string_view kIndexesBuiltLog = "postgres index builds done";

// Builds the store's missing indexes one at a time; returns when done or when `ctx` ends.
void build_indexes(const Context& ctx, Pool& pool, Logger& log);

}  // namespace zuvo::memory::pg
