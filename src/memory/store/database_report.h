// What the report commands (status, doctor) show of a SQLite memory database, read without
// changing anything on disk: no schema made, no log applied to the file or deleted, no file made.
//
// A file with both its write-ahead log and its shared index beside it may be in use by a running
// program: it is opened read-only ("mode=ro"), as any reader of that program, so the rows it has
// committed to its log are counted and the log is never checkpointed or removed (a read-only
// connection cannot). An "immutable" open would read the file alone, without locks: a running
// program's latest rows would be missing and a checkpoint during the read could tear it. Without
// both companions no program has the file open (SQLite keeps the shared index while a connection
// in log mode is open), and a read-only open would make them: the file is then read as immutable,
// alone. A log found without its index (left by a crash, or moved beside the file) is not applied
// by the report: its rows count from the next start, which applies it. Free functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zuvo::memory {

struct DatabaseSummary {
  int64_t message_count = 0;
  int64_t episode_count = 0;
  int64_t db_size_bytes = 0;   // the file's size
  std::string agent_status;    // the "agent_status" record, empty when never written
};

// Reads the counts, the size and the agent's status record of the existing database at `db_path`
// (through a link at its name). Each table's rows are read once, so a damaged table is named.
// Errors: "open db: <path>: no such file or directory" (Errc::kNotFound), "<path>: <SQLite's
// reason>" (Errc::kCorrupt for a damaged file).
Result<DatabaseSummary> read_database_summary(const std::filesystem::path& db_path);

}  // namespace zuvo::memory
