// Whether a SQLite file is a memory database of this program: exactly the schema objects the store
// makes (memory_schema.h), told from the file's own schema and, for the full-text tables, their own
// integrity checks. Another program's file, or one with an object the store does not make (a trigger
// that empties the history, an index, a view, a table), is refused as it is instead of being opened
// by the store.
#pragma once

#include "base/error.h"

namespace SQLite {
class Database;
}

namespace zuvo::memory::internal {

enum class ShapeRule {
  // What an open of the store accepts and makes current: the shapes files of earlier versions have.
  // A file may lack any object but the messages, episodes and kv tables (the store makes them), the
  // episodes table may lack the columns the store adds to it, and the objects the store rebuilds
  // whenever they differ from its own may hold an earlier statement.
  kEarlierShapes,
  // What a file has after the store opened it: every present object as the store makes it now.
  kCurrentShape,
};

// OK when every object of `db` is one the store makes, of its kind, on its table and with its
// statement (compared token by token: blanks, comments and the case of words aside), and the
// required tables are there with their columns. Reads only.
// Errors (kCorrupt): "it has no table messages", "its table messages has no column role",
// "it has an unknown trigger purge", "its messages_ai is a table, not a trigger",
// "its trigger messages_ai is not the one this program makes".
Status check_database_shape(SQLite::Database& db, ShapeRule rule);

// Runs the integrity check of every full-text table of the store that `db` holds: each index
// whole, and holding exactly the rows of its content table. The check is a write statement to
// SQLite: `db` must be open for writing (it changes nothing).
// Errors (kCorrupt): "its full-text table messages_fts is damaged or does not match its rows: ...".
Status check_full_text_tables(SQLite::Database& db);

}  // namespace zuvo::memory::internal
