// What a restore or an import left waiting beside the data folder's memory, put in place at start.
//
// A restore (console backup, pre-update backup) or a brain import never replaces the memory
// database under an open store: it stages the replacement beside it, and the start puts it in place
// before any store opens the folder. That replaces everything the previous run wrote to the live
// database after the restore, so the log says when it happened, or why the staged file was refused
// (the previous database then stays). A plain function over files, for the start-up's one thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"

namespace zuvo::app {

// Puts in place the files a console restore left waiting in the data folder (settings, model
// router, skills, ...), before anything reads them, and logs each one that could not be; a set
// whose memory database is not staged with it (the restore stopped between the two) is dropped
// and logged. Gives the names put in place ("config.yaml", "skills/a.md", ...). Call it before
// apply_staged_memory, which puts that restore's database in place.
std::vector<std::string> apply_staged_restore(const std::filesystem::path& data_dir, const Env& env);

// Puts a staged memory database in place at `db_path` (the database the settings name), then an
// imported vector folder. Logs at info level "memory database from a backup or bundle put in
// place", or at error level "memory database from a backup or bundle refused, the previous one
// stays" with the reason, and every repair of an apply a kill interrupted; nothing when none waits.
// REQUIRES: no store has the memory database open.
// Gives whether a database was put in place.
bool apply_staged_memory(const std::filesystem::path& data_dir, const std::filesystem::path& db_path, const Env& env);

// The start's line on a restore it finished: what it put in place, the files of a folder counted
// ("config.yaml, skills/ (10), memory.db"); empty when it put nothing in place.
std::string restore_report(const std::vector<std::string>& files, bool memory_placed);

}  // namespace zuvo::app
