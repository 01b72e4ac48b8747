// FreeKeyStore: the API keys the owner entered for the built-in free providers, one per
// free-provider id, in `free_llm_keys.json` (readable and writable by the owner only, mode 0600,
// also when the file existed with a looser mode).
//
// The keys are the owner's secrets: this store never logs them, never quotes the file's content
// in an error, and hands them to its callers only. Thread-safe: one reader-writer lock guards the
// table; reads and saves share it, load and changes hold it alone; two writes never overlap.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"

namespace zuvo::llm {

class FreeKeyStore {
 public:
  // An empty store on `path` (`free_llm_keys.json` of the data folder).
  FreeKeyStore(std::filesystem::path path, const Env& env);

  // Reads the file: a missing file leaves the table unchanged; "read free keys: ..." or "parse free
  // keys: ..." when it is unusable (set aside, table unchanged). A file found with a looser mode
  // than 0600 is tightened.
  Status load();
  // Writes the whole table (two-space indentation, mode 0600, a missing folder created with 0755):
  // "write free keys: ..." when that fails.
  Status save();

  // The key stored for the id (possibly empty), nullopt when the id is not in the table.
  std::optional<std::string> get(const std::string& id) const;
  // Change the table over the file as it is now (a key the owner changed or removed there by hand
  // since the store read it stays so; when every change reached the file the store first takes
  // the file's table again), then save the whole file; when saving fails the change stays in
  // memory. A file that cannot be read now: "read free keys: ..." or "parse free keys: ...", and
  // nothing changes.
  Status set(const std::string& id, const std::string& key);
  Status remove(const std::string& id);
  // A copy of the whole table.
  std::map<std::string, std::string> all() const;
  // True when a non-empty key is stored for the id.
  bool has_key(const std::string& id) const;
  // Ids in the table (an id stored with an empty key counts).
  std::size_t count() const;

 private:
  // The file's text. Called by the writer with its save lock held; takes mu_ shared.
  std::string snapshot() const;

  // Takes the file's table as it is now when every change reached it. REQUIRES: mu_ held alone.
  Status reread_unchanged_file();

  const std::filesystem::path path_;
  Logger& log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> keys_;  // guarded by mu_
  StateFileWriter file_;                     // last: it may still save while the members above live
};

}  // namespace zuvo::llm
