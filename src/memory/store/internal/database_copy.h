// The one online-backup copy behind SQLiteStore::backup_to and snapshot_database.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"

namespace SQLite {
class Database;
}

namespace zuvo::memory::internal {

// Copies every page of `source` to a temporary file beside `dest` in one read transaction (a
// consistent snapshot while writers commit), then removes stale companions of `dest` and renames.
Status copy_database(const Context& ctx, SQLite::Database& source, const std::filesystem::path& dest);

}  // namespace zuvo::memory::internal
