#include "agent/pending_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"

namespace zuvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;  // the owner's own words, perhaps with keys in them
constexpr mode_t kFileMode = 0600;

RecordFilesOptions pending_records(fs::path folder) {
  return RecordFilesOptions{.dir = std::move(folder),
                            .what = "pending message",
                            .suffix = ".json",
                            .mode = kFileMode,
                            .dir_mode = kFolderMode};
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

PendingMessages::PendingMessages(fs::path folder, const Env& env)
    : records_(pending_records(std::move(folder)), env), env_(env) {}

Status PendingMessages::add(Message& message) {
  // Arrival order is the order of the names: the time, then this run's count, both fixed width.
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock.now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  std::string key = fmt::format("{:020}-{:012}-{}", std::max<int64_t>(nanos, 0), ++added_, short_id());
  if (auto st = records_.write(key, encode_record(message, 0)); !st) return st;
  message.pending_key = std::move(key);
  return ok();
}

void PendingMessages::settle(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  auto present = records_.read(key);  // a key that names no record (or no plain name) changes nothing
  if (!present || !present->has_value()) return;
  if (auto st = records_.remove(key); !st) {
    env_.log.warn("failed to remove a pending message", {{"key", key}, {"error", st.error()}});
    return;
  }
  // The removal must last too: a record that came back would hand the message over again.
  (void)env_.fs.sync(records_.dir());
}

std::vector<PendingMessages::Entry> PendingMessages::take_over() {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  (void)records_.load([&](std::string_view key, std::string_view text) -> Status {
    auto entry = decode_record(text);
    if (!entry) return fail(entry.error());
    entry->message.pending_key = std::string(key);
    out.push_back(std::move(*entry));
    return ok();
  });
  // Counted before it is handed over: a message that ends the program is not handed over forever.
  for (const Entry& entry : out) {
    if (auto st = records_.write(entry.message.pending_key, encode_record(entry.message, entry.replays + 1)); !st) {
      env_.log.warn("failed to count a pending message", {{"key", entry.message.pending_key}, {"error", st.error()}});
    }
  }
  return out;
}

std::size_t PendingMessages::count() const {
  std::lock_guard lock(mu_);
  auto names = env_.fs.list_files(records_.dir());
  if (!names) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*names, [](const std::string& n) {
    return n.ends_with(".json") && !n.starts_with(".");
  }));
}

}  // namespace zuvo::agent
