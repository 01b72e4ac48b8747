// Whether a SQLite file is a memory database of this program, told from its tables and columns
// alone: nothing is created or changed, so another program's file is refused as it is instead of
// being given the memory tables by the store.
#pragma once

#include "base/error.h"

namespace SQLite {
class Database;
}

namespace zuvo::memory::internal {

// OK when `db` holds the messages, episodes and kv tables with every column the store reads from
// them, and the knowledge and procedure tables (which older files may lack) have theirs when
// present. The columns the store adds to older files itself are not required.
// Errors (kCorrupt): "it has no table messages", "its table messages has no column role".
Status check_database_shape(SQLite::Database& db);

}  // namespace zuvo::memory::internal
