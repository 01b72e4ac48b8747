/*
 * Backs an in-memory set of ids with record files. The constructor fills the set from files young
 * enough to keep, then removes the expired ones. add() puts new ids into the set first, then
 * writes those not yet on disk as one file; contains() consults the set alone. Both take the same
 * mutex, which add() holds through the file write, so a lookup waits for a write under way.
 */
#include "agent/deleted_messages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/time_text.h"

namespace zuvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedAtKey = "deleted_at";
constexpr std::string_view kIdsKey = "ids";

RecordFilesOptions deleted_records(fs::path folder) {
  return RecordFilesOptions{.dir = std::move(folder),
                            .what = "deleted messages record",
                            .suffix = ".deleted",
                            .mode = 0600,
                            .dir_mode = 0700};
}

}  // namespace

DeletedMessages::DeletedMessages(fs::path folder, const Env& env) : files_(deleted_records(std::move(folder)), env), env_(env) {
  const Time oldest = env.clock.now() - kKeptFor;
  // Names are only collected during load(); the files go once it has returned, not while it is
  // still reading records.
  std::vector<std::string> expired;
  (void)files_.load([&](std::string_view name, std::string_view text) -> Status {
    auto j = json_parse(text);
    if (!j) return fail(j.error());
    const Json* at = j->is_object() ? json_find(*j, kDeletedAtKey) : nullptr;
    const Json* ids = j->is_object() ? json_find(*j, kIdsKey) : nullptr;
    if (at == nullptr || !at->is_string() || ids == nullptr || !ids->is_array()) {
      return fail("deleted_at or ids missing", Errc::kCorrupt);
    }
    auto when = parse_rfc3339(at->get<std::string>());
    if (!when) return fail(when.error());
    if (*when < oldest) {
      expired.emplace_back(name);
      return ok();
    }
    for (const Json& id : *ids) {
      if (id.is_string()) ids_.insert(id.get<std::string>());
    }
    return ok();
  });
  for (const std::string& name : expired) {
    if (auto st = files_.remove(name); !st) env.log.warn("failed to remove an old deleted messages record", {{"error", st.error()}});
  }
}

Status DeletedMessages::add(std::span<const std::string> record_ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : record_ids) {
    // An id already in the set is not queued again: with "a" known, adding "a", "b" and "" queues
    // just "b".
    if (!id.empty() && ids_.insert(id).second) unwritten_.push_back(id);
  }
  if (unwritten_.empty()) return ok();
  const Time now = env_.clock.now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Json record = Json::object();
  record[std::string(kDeletedAtKey)] = format_rfc3339_nano(now);
  record[std::string(kIdsKey)] = unwritten_;
  // Twenty padded digits make names sort by time; the clamp keeps a minus sign out, and short_id()
  // separates equal times.
  if (auto st = files_.write(fmt::format("{:020}-{}", std::max<int64_t>(nanos, 0), short_id()), json_dump(record)); !st) {
    return st;
  }
  unwritten_.clear();
  return ok();
}

bool DeletedMessages::contains(const std::string& record_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(record_id);
}

}  // namespace zuvo::agent
