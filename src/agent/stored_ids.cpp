/*
 * Holds a set of ids in memory and mirrors it as JSON files in one folder. The constructor sweeps
 * and loads that folder without taking mu_, since no other thread can have the object yet.
 * Afterwards membership is decided under mu_ and the files are written outside it. take() and
 * add() insert first and write second, so of two threads offering the same new id just one goes on
 * to write it. They part on a failed write: take() withdraws the id, while add() keeps it and
 * queues it in unwritten_.
 */
#include "agent/stored_ids.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/time_text.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kIdsKey = "ids";
// A temporary copy this old belongs to no write still running.
constexpr auto kStaleWriteAge = std::chrono::minutes(10);

}  // namespace

StoredIds::StoredIds(StoredIdsOptions options, const Env& env)
    : files_(std::move(options.files), env),
      time_key_(std::move(options.time_key)),
      clock_(env.clock),
      log_(env.log) {
  const Time now = clock_.now();
  const Time oldest = now - kKeepFor;
  const std::size_t swept = files_.sweep_leftovers(now - kStaleWriteAge) + files_.sweep_set_aside(oldest);
  if (swept > 0) log_.info("removed stale files", {{"folder", files_.dir().string()}, {"count", static_cast<int64_t>(swept)}});
  // Names are collected here and removed after load() returns, so the folder is not changed while
  // its files are being visited.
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
    // Opened on 31 March at 12:00, `oldest` is 1 March 12:00: a file stamped 11:59 that day goes,
    // one stamped 12:00 stays.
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
      log_.warn("failed to remove an old file", {{"what", files_.dir().string()}, {"error", st.error()}});
    }
  }
}

Status StoredIds::write(std::string_view name, const std::vector<std::string>* batch) {
  Json record = Json::object();
  record[time_key_] = format_rfc3339_nano(clock_.now());
  // Leaving "ids" out is what tells the constructor that the file's name is itself the id.
  if (batch != nullptr) record[std::string(kIdsKey)] = *batch;
  return files_.write(name, json_dump(record));
}

std::string StoredIds::batch_name() const {
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  // An int64_t has at most 19 digits, so padding to 20 makes text order equal number order;
  // unpadded, "10" would sort before "5". The clamp to 0 keeps a minus sign out of the name.
  return fmt::format("{:020}-{}", std::max<int64_t>(nanos, 0), short_id());
}

Result<bool> StoredIds::take(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    // The insert claims the id: a second caller with the same one gets false at once, without
    // waiting for the file.
    if (!ids_.insert(id).second) return false;
  }
  if (auto st = write(id, nullptr); !st) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
    return fail(st.error());
  }
  return true;
}

void StoredIds::note(std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    // Only an id this call brought into the set is noted, so forget() cannot take out one that was
    // there before.
    if (!id.empty() && ids_.insert(id).second) noted_.insert(id);
  }
}

void StoredIds::forget(std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (noted_.erase(id) > 0) ids_.erase(id);
  }
}

Status StoredIds::add(std::span<const std::string> ids) {
  std::vector<std::string> batch;
  std::vector<std::string> earlier;
  {
    std::lock_guard lock(mu_);
    // New ones, and those only noted so far; each is written once.
    for (const std::string& id : ids) {
      // With ids {"a", "b", "a"} and "b" already noted, the batch is {"a", "b"}: the second "a" is
      // neither new nor noted. Leaving noted_ also puts "b" out of forget()'s reach.
      if (!id.empty() && (ids_.insert(id).second || noted_.erase(id) > 0)) batch.push_back(id);
    }
    // The swap empties unwritten_, so an add() running at the same time does not write the same
    // leftovers too.
    earlier.swap(unwritten_);
  }
  const auto keep_unwritten = [this](const std::vector<std::string>& left) {
    // Takes mu_ itself, so it must be called with the lock released. It appends because another
    // add() may have queued its own leftovers meanwhile.
    std::lock_guard lock(mu_);
    unwritten_.insert(unwritten_.end(), left.begin(), left.end());
  };
  // What an earlier add() could not write is tried again in a file of its own: its trouble is not
  // this one's.
  if (!earlier.empty()) {
    if (auto st = write(batch_name(), &earlier); !st) {
      log_.warn("recorded ids still not written", {{"count", static_cast<int64_t>(earlier.size())}, {"error", st.error()}});
      keep_unwritten(earlier);
    }
  }
  if (batch.empty()) return ok();
  if (auto st = write(batch_name(), &batch); !st) {
    keep_unwritten(batch);
    return st;
  }
  return ok();
}

bool StoredIds::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

}  // namespace zuvo::agent
