#include "llm/free_key_store.h"

#include <sys/stat.h>

#include "base/json.h"
#include "llm/internal/store_file.h"

namespace zuvo::llm {

namespace {

constexpr mode_t kFreeKeyFileMode = 0600;

internal::StoreFile free_key_store_file(const std::filesystem::path& path) {
  return {.path = path,
          .what = "free provider key file",
          .read_step = "read free keys",
          .parse_step = "parse free keys",
          .write_step = "write free keys",
          .mode = kFreeKeyFileMode,
          .folder_mode = 0755};
}

// Errors name positions and ids, never the keys themselves.
Status free_keys_decode(std::string_view text, std::map<std::string, std::string>& out) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(internal::parse_error_without_content(parsed.error()));
  std::map<std::string, std::string> table;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return fail("expected a JSON object");
    for (const auto& [id, value] : parsed->items()) {
      if (!value.is_string()) return failf("{}: expected a text", id);
      table[id] = value.get<std::string>();
    }
  }
  out = std::move(table);
  return ok();
}

}  // namespace

FreeKeyStore::FreeKeyStore(std::filesystem::path path, Clock& clock, Logger& logger)
    : path_(std::move(path)), clock_(clock), log_(logger) {}

Status FreeKeyStore::load() {
  std::unique_lock lock(mu_);
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
    if (::chmod(path_.c_str(), kFreeKeyFileMode) == 0) {
      log_.warn("free provider key file was readable by others; mode set to 0600", {{"path", path_.string()}});
    } else {
      log_.warn("could not restrict the free provider key file to its owner",
                {{"path", path_.string()}, {"error", errno_text(errno)}});
    }
  }
  std::map<std::string, std::string> loaded;
  bool present = false;
  Status status = internal::load_store_file(
      free_key_store_file(path_), log_, clock_.now(),
      [&](std::string_view text) -> Status {
        Status decoded = free_keys_decode(text, loaded);
        present = decoded.has_value();
        return decoded;
      },
      save_blocked_);
  if (present) keys_ = std::move(loaded);
  return status;
}

Status FreeKeyStore::save() {
  std::lock_guard save_lock(save_mu_);
  std::shared_lock lock(mu_);
  Json table = Json::object();
  for (const auto& [id, key] : keys_) table[id] = key;
  return internal::write_store_file(free_key_store_file(path_), json_dump_pretty(table), save_blocked_);
}

std::string FreeKeyStore::get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(id);
  return it == keys_.end() ? std::string() : it->second;
}

Status FreeKeyStore::set(const std::string& id, const std::string& key) {
  {
    std::unique_lock lock(mu_);
    keys_[id] = key;
  }
  return save();
}

Status FreeKeyStore::remove(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    keys_.erase(id);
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
  return it != keys_.end() && !it->second.empty();
}

std::size_t FreeKeyStore::count() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

}  // namespace zuvo::llm
