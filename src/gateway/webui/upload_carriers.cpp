#include "gateway/webui/upload_carriers.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_fields.h"

namespace zuvo::gateway::webui {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kCarrierMode = 0600;  // names the owner's messages
constexpr mode_t kCarrierFolderMode = 0700;
constexpr std::string_view kUploadsAddress = "/api/uploads/";
// The markers that name an upload, and what ends the name in each.
struct UploadMarker {
  std::string_view opening;
  std::string_view name_end;
};
constexpr UploadMarker kFileMarker{"[file:", "|]"};
constexpr UploadMarker kUploadMarkers[] = {{"[image:", "]"}, kFileMarker};
// The record of an upload taken in is named by this and the file's name (message records are
// named by their record ids, which never start so).
constexpr std::string_view kTrackedPrefix = "upload-";
constexpr std::string_view kUploadsStayedFormat = "uploads of deleted messages could not be removed: {}";

// Calls `found(name, end)` for each upload a marker of kind `marker` names in `text`, in order:
// `end` is where its name ends (at the marker's "|" or "]").
template <typename Found>
void each_upload(std::string_view text, const UploadMarker& marker, const Found& found) {
  const std::string opening = std::string(marker.opening) + std::string(kUploadsAddress);
  for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    const std::size_t start = at + opening.size();
    const std::size_t end = text.find_first_of(marker.name_end, start);
    if (end == std::string_view::npos) break;
    const std::string_view name = text.substr(start, end - start);
    // A plain file name of the folder only: nothing another marker text could make reach elsewhere.
    if (name.empty() || name.starts_with('.') || name.find_first_of("/\\") != std::string_view::npos) continue;
    found(name, end);
  }
}

}  // namespace

void to_json(Json& j, const SentFile& file) { j = Json{{"url", file.url}, {"name", file.name}}; }

std::set<std::string> UploadCarriers::named_in(std::string_view text) {
  std::set<std::string> out;
  for (const UploadMarker& marker : kUploadMarkers) {
    each_upload(text, marker, [&](std::string_view name, std::size_t) { out.emplace(name); });
  }
  return out;
}

std::vector<SentFile> UploadCarriers::files_in(std::string_view text) {
  std::vector<SentFile> out;
  each_upload(text, kFileMarker, [&](std::string_view name, std::size_t end) {
    if (text[end] != '|') return;
    const std::size_t close = text.find(']', end + 1);
    if (close == std::string_view::npos || close == end + 1) return;
    out.push_back({.url = std::string(kUploadsAddress) + std::string(name),
                   .name = std::string(text.substr(end + 1, close - end - 1))});
  });
  return out;
}

UploadCarriers::UploadCarriers(fs::path uploads, fs::path folder, const Env& env)
    : uploads_(std::move(uploads)),
      records_(RecordFilesOptions{.dir = std::move(folder),
                                  .what = "upload carrier record",
                                  .suffix = ".json",
                                  .mode = kCarrierMode,
                                  .dir_mode = kCarrierFolderMode},
               env),
      log_(env.log),
      fs_(env.fs) {
  (void)records_.load([this](std::string_view id, std::string_view text) -> Status {
    if (id.starts_with(kTrackedPrefix)) {
      tracked_.emplace(id.substr(kTrackedPrefix.size()));
      return ok();
    }
    auto j = json_parse(text);
    if (!j || !j->is_object()) return fail("not a carrier record", Errc::kCorrupt);
    Carrier carrier;
    (void)json_read_field(*j, "chat_id", carrier.chat_id);
    std::vector<std::string> names;
    (void)json_read_field(*j, "uploads", names);
    carrier.names.insert(names.begin(), names.end());
    if (const auto files = j->find("files"); files != j->end() && files->is_array()) {
      for (const Json& f : *files) {
        if (!f.is_object()) continue;
        SentFile file;
        (void)json_read_field(f, "url", file.url);
        (void)json_read_field(f, "name", file.name);
        if (!file.url.empty() && !file.name.empty()) carrier.files.push_back(std::move(file));
      }
    }
    carriers_.insert_or_assign(std::string(id), std::move(carrier));
    return ok();
  });
}

void UploadCarriers::uploaded(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = records_.write(std::string(kTrackedPrefix) + name, "{}"); !st) {
    // Kept for this run all the same: after a restart the file is kept for good.
    log_.warn("failed to note an upload", {{"file", name}, {"error", st.error()}});
  }
  tracked_.insert(name);
}

void UploadCarriers::note(const std::string& record_id, const std::string& chat_id,
                          const std::vector<std::string_view>& texts) {
  Carrier carrier{.chat_id = chat_id, .names = {}, .files = {}};
  for (std::string_view text : texts) {
    carrier.names.merge(named_in(text));
    std::ranges::move(files_in(text), std::back_inserter(carrier.files));
  }
  if (carrier.names.empty() || record_id.empty()) return;
  Json j;
  j["chat_id"] = chat_id;
  j["uploads"] = std::vector<std::string>(carrier.names.begin(), carrier.names.end());
  j["files"] = carrier.files;
  std::lock_guard lock(mu_);
  if (auto st = records_.write(record_id, json_dump(j)); !st) {
    // Kept for this run all the same: only a delete after a restart leaves its files.
    log_.warn("failed to note the uploads of a message", {{"id", record_id}, {"error", st.error()}});
  }
  carriers_.insert_or_assign(record_id, std::move(carrier));
}

std::vector<SentFile> UploadCarriers::files_of(const std::string& record_id) {
  std::lock_guard lock(mu_);
  const auto it = carriers_.find(record_id);
  return it == carriers_.end() ? std::vector<SentFile>{} : it->second.files;
}

std::vector<memory::StoredRef> UploadCarriers::carriers_of(const fs::path& file) {
  std::error_code ec;
  const fs::path uploads = fs::weakly_canonical(uploads_, ec);
  if (ec || fs::weakly_canonical(file, ec).parent_path() != uploads || ec) return {};
  const std::string name = file.filename().string();
  std::vector<memory::StoredRef> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, carrier] : carriers_) {
    if (carrier.names.contains(name)) out.push_back({.id = id, .chat_id = carrier.chat_id});
  }
  return out;
}

Result<std::size_t> UploadCarriers::forget(const std::vector<std::string>& ids, const std::string& chat_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  std::set<std::string> candidates;
  for (const auto& [id, carrier] : carriers_) {
    if ((chat_id.empty() || carrier.chat_id != chat_id) && std::ranges::find(ids, id) == ids.end()) continue;
    gone.push_back(id);
    candidates.insert(carrier.names.begin(), carrier.names.end());
  }
  // A file another message still carries stays, and so does one from before the records.
  for (const auto& [id, carrier] : carriers_) {
    if (std::ranges::find(gone, id) != gone.end()) continue;
    for (const std::string& name : carrier.names) candidates.erase(name);
  }
  std::erase_if(candidates, [&](const std::string& name) { return !tracked_.contains(name); });
  std::size_t removed = 0;
  std::set<std::string> stayed;
  for (const std::string& name : candidates) {
    if (Status st = fs_.remove(uploads_ / name); st) {
      ++removed;
    } else if (!st.error().is(Errc::kNotFound)) {
      log_.warn("failed to remove an upload of a deleted message", {{"file", name}, {"error", st.error()}});
      stayed.insert(name);
      continue;
    }
    tracked_.erase(name);
    if (auto st = records_.remove(std::string(kTrackedPrefix) + name); !st) {
      log_.warn("failed to remove an upload record", {{"file", name}, {"error", st.error()}});
    }
  }
  // The records of a file still served stay, so that a later delete of its messages reaches it.
  for (const std::string& id : gone) {
    const Carrier& carrier = carriers_.at(id);
    if (std::ranges::any_of(carrier.names, [&](const std::string& name) { return stayed.contains(name); })) continue;
    if (auto st = records_.remove(id); !st) {
      log_.warn("failed to remove an upload carrier record", {{"id", id}, {"error", st.error()}});
    }
    carriers_.erase(id);
  }
  if (!stayed.empty()) {
    return fail(fmt::format(kUploadsStayedFormat, fmt::join(stayed, ", ")), Errc::kIo);
  }
  return removed;
}

}  // namespace zuvo::gateway::webui
