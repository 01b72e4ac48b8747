/*
 * Holds the free providers' keys in a map and mirrors it to a JSON object of id to key. A change
 * takes the lock alone, brings in the file's present table, edits the map and marks the file
 * changed, then releases the lock and saves. That release is required: the writer calls
 * snapshot(), which locks the same non-recursive mutex.
 */
#include "llm/free_key_store.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "llm/internal/store_file.h"

namespace zuvo::llm {

namespace {

constexpr mode_t kFileMode = 0600;

// Errors name positions and ids, never the keys themselves.
Status free_keys_decode(std::string_view text, std::map<std::string, std::string>& out) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(internal::parse_error_without_content(parsed.error()));
  // Filled aside and moved to `out` at the end, so a bad entry halfway leaves the caller's map as
  // it was. A JSON null skips the loop and gives an empty table.
  std::map<std::string, std::string> table;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return fail("expected a JSON object");
    for (const auto& [id, value] : parsed->items()) {
      if (!value.is_string()) return failf(Errc::kCorrupt, "{}: expected a text", id);
      table[id] = value.get<std::string>();
    }
  }
  out = std::move(table);
  return ok();
}

}  // namespace

// path_ is declared before file_, so it is copied before `path` is moved from. The callback
// captures this, which ties the writer to the store's address.
FreeKeyStore::FreeKeyStore(std::filesystem::path path, const Env& env)
    : path_(path),
      log_(env.log),
      file_(StateFileOptions{.path = std::move(path),
                             .what = "free provider key file",
                             .mode = kFileMode,
                             .dir_mode = 0755},
            [this] { return snapshot(); }, env) {}

std::string FreeKeyStore::snapshot() const {
  std::shared_lock lock(mu_);
  Json table = Json::object();
  for (const auto& [id, key] : keys_) table[id] = key;
  return json_dump_pretty(table);
}

Status FreeKeyStore::load() {
  std::unique_lock lock(mu_);
  restrict_file_mode(path_, kFileMode, "free provider key file", log_);
  std::map<std::string, std::string> loaded;
  bool present = false;
  Status status = internal::load_store_file(file_, "read free keys", "parse free keys", [&](std::string_view text) {
    Status decoded = free_keys_decode(text, loaded);
    present = decoded.has_value();
    return decoded;
  });
  // Without a decoded text `loaded` is just empty, and moving it in would wipe the keys already
  // held.
  if (present) keys_ = std::move(loaded);
  return status;
}

Status FreeKeyStore::save() {
  return internal::save_store_file(file_, "write free keys");
}

Status FreeKeyStore::reread_unchanged_file() {
  std::map<std::string, std::string> on_disk;
  return internal::reread_store_file(
      file_, "read free keys", "parse free keys", [&](std::string_view text) { return free_keys_decode(text, on_disk); },
      [&] { keys_ = std::move(on_disk); });
}

std::optional<std::string> FreeKeyStore::get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

Status FreeKeyStore::set(const std::string& id, const std::string& key) {
  {
    std::unique_lock lock(mu_);
    // Must come before the edit, since it may replace the whole of keys_ and would drop a change
    // made earlier.
    if (Status st = reread_unchanged_file(); !st) return st;
    keys_[id] = key;
    file_.mark_changed();
  }
  return save();
}

Status FreeKeyStore::remove(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return st;
    // Erasing an id that is not there does nothing, yet the file is still marked and saved.
    keys_.erase(id);
    file_.mark_changed();
  }
  return save();
}

std::map<std::string, std::string> FreeKeyStore::all() const {
  std::shared_lock lock(mu_);
  return keys_;
}

bool FreeKeyStore::has_key(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(id);
  // An id stored with "" gives false here, while get() returns the empty text and count() includes
  // it.
  return it != keys_.end() && !it->second.empty();
}

std::size_t FreeKeyStore::count() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

}  // namespace zuvo::llm
