#include "agent/stored_ids.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/time_text.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kIdsKey = "ids";

}  // namespace

StoredIds::StoredIds(StoredIdsOptions options, const Env& env)
    : files_(std::move(options.files), env), time_key_(std::move(options.time_key)), clock_(env.clock) {
  const Time oldest = clock_.now() - kKeepFor;
  std::vector<std::string> expired;
  (void)files_.load([&](std::string_view name, std::string_view text) -> Status {
    auto j = json_parse(text);
    if (!j) return fail(j.error());
    if (!j->is_object()) return fail("not an object", Errc::kCorrupt);
    const Json* at = json_find(*j, time_key_);
    if (at == nullptr || !at->is_string()) return fail(fmt::format("{} missing", time_key_), Errc::kCorrupt);
    const Json* batch = json_find(*j, kIdsKey);
    if (batch != nullptr && !batch->is_array()) return fail("ids is no list", Errc::kCorrupt);
    auto when = parse_rfc3339(at->get<std::string>());
    if (!when) return fail(when.error());
    if (*when < oldest) {
      expired.emplace_back(name);
    } else if (batch == nullptr) {
      ids_.emplace(name);
    } else {
      for (const Json& id : *batch) {
        if (id.is_string()) ids_.insert(id.get<std::string>());
      }
    }
    return ok();
  });
  for (const std::string& name : expired) {
    if (auto st = files_.remove(name); !st) {
      env.log.warn("failed to remove an old file", {{"what", files_.dir().string()}, {"error", st.error()}});
    }
  }
}

Status StoredIds::write(std::string_view name, const std::vector<std::string>* batch) {
  Json record = Json::object();
  record[time_key_] = format_rfc3339_nano(clock_.now());
  if (batch != nullptr) record[std::string(kIdsKey)] = *batch;
  return files_.write(name, json_dump(record));
}

Result<bool> StoredIds::take(const std::string& id) {
  std::lock_guard lock(mu_);
  if (ids_.contains(id)) return false;
  if (auto st = write(id, nullptr); !st) return fail(st.error());
  ids_.insert(id);
  return true;
}

Status StoredIds::add(std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (!id.empty() && ids_.insert(id).second) unwritten_.push_back(id);
  }
  if (unwritten_.empty()) return ok();
  // Named by the time first, so that the folder lists the batches in the order they were written.
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  if (auto st = write(fmt::format("{:020}-{}", std::max<int64_t>(nanos, 0), short_id()), &unwritten_); !st) return st;
  unwritten_.clear();
  return ok();
}

bool StoredIds::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

}  // namespace zuvo::agent
