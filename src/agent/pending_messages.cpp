#include "agent/pending_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/state_file_writer.h"

namespace zuvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPendingFolderMode = 0700;  // the owner's own words, perhaps with keys in them
constexpr mode_t kPendingFileMode = 0600;
constexpr std::string_view kRecordSuffix = ".json";
// A message is at most what a channel takes in one frame; a record beyond this is not one of ours.
constexpr std::size_t kRecordMaxBytes = 16u << 20;
constexpr std::string_view kRecordWhat = "pending message";

// Keys are made here: digits, letters and dashes only, so a key never names another path.
bool is_key(std::string_view key) {
  return !key.empty() && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::string encode_record(const Message& m, int replays) {
  Json j;
  j["id"] = m.id;
  j["source"] = m.source;
  j["chat_id"] = m.chat_id;
  j["user_id"] = m.user_id;
  j["user_name"] = m.user_name;
  j["text"] = m.text;
  j["timestamp"] = json_time(m.timestamp);
  Json metadata = Json::object();
  for (const auto& [k, v] : m.metadata) metadata[k] = v;
  j["metadata"] = std::move(metadata);
  j["contact_id"] = m.contact_id;
  j["group_id"] = m.group_id;
  j["replays"] = replays;
  return json_dump(j);
}

Result<PendingMessages::Entry> decode_record(std::string_view text) {
  auto j = json_parse(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not an object", Errc::kCorrupt);
  PendingMessages::Entry e;
  Message& m = e.message;
  if (!json_read(*j, "source", m.source) || !json_read(*j, "chat_id", m.chat_id) || !json_read(*j, "text", m.text)) {
    return fail("source, chat_id or text missing", Errc::kCorrupt);
  }
  json_read(*j, "id", m.id);
  json_read(*j, "user_id", m.user_id);
  json_read(*j, "user_name", m.user_name);
  json_read(*j, "timestamp", m.timestamp);
  json_read(*j, "contact_id", m.contact_id);
  json_read(*j, "group_id", m.group_id);
  json_read(*j, "replays", e.replays);
  if (const Json* metadata = json_find(*j, "metadata"); metadata != nullptr && metadata->is_object()) {
    for (const auto& [k, v] : metadata->items()) {
      if (v.is_string()) m.metadata[k] = v.get<std::string>();
    }
  }
  return e;
}

}  // namespace

PendingMessages::PendingMessages(fs::path folder, const Env& env) : folder_(std::move(folder)), env_(env) {}

fs::path PendingMessages::path_of(const std::string& key) const { return folder_ / (key + std::string(kRecordSuffix)); }

Status PendingMessages::write(const Message& message, int replays) {
  if (auto st = env_.fs.make_dirs(folder_, kPendingFolderMode); !st) return wrap("create pending folder", st.error());
  auto written = replace_file(env_.fs, path_of(message.pending_key), encode_record(message, replays), kPendingFileMode);
  if (!written) return wrap("write pending message", written.error().error);
  return ok();
}

Status PendingMessages::add(Message& message) {
  // Arrival order is the order of the names: the time, then this run's count, both fixed width.
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock.now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  Message keyed = message;
  keyed.pending_key = fmt::format("{:020}-{:012}-{}", std::max<int64_t>(nanos, 0), ++added_, short_id());
  if (auto st = write(keyed, 0); !st) return st;
  message.pending_key = std::move(keyed.pending_key);
  return ok();
}

void PendingMessages::settle(const std::string& key) {
  if (!is_key(key)) return;
  std::lock_guard lock(mu_);
  const fs::path path = path_of(key);
  if (!env_.fs.exists(path)) return;
  if (auto st = env_.fs.remove(path); !st) {
    env_.log.warn("failed to remove a pending message", {{"key", key}, {"error", st.error()}});
    return;
  }
  // The removal must last too: a record that came back would hand the message over again.
  (void)env_.fs.sync(folder_);
}

std::vector<PendingMessages::Entry> PendingMessages::take_over() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kRecordSuffix) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string key = name.substr(0, name.size() - kRecordSuffix.size());
    if (is_key(key)) found.emplace_back(key, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<Entry> out;
  for (const auto& [key, path] : found) {
    auto text = read_regular_file(path, kRecordMaxBytes);
    Result<Entry> entry = text ? decode_record(*text) : Result<Entry>(fail(text.error()));
    if (!entry) {
      (void)set_aside_unparsable(env_.fs, path, kRecordWhat, entry.error(), env_.log, env_.clock.now());
      continue;
    }
    entry->message.pending_key = key;
    // Counted before it is handed over: a message that ends the program is not handed over forever.
    if (auto st = write(entry->message, entry->replays + 1); !st) {
      env_.log.warn("failed to count a pending message", {{"key", key}, {"error", st.error()}});
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

std::size_t PendingMessages::count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(kRecordSuffix)) ++n;
  }
  return n;
}

}  // namespace zuvo::agent
