#include "agent/answered_notices.h"

#include "base/json.h"
#include "base/time_text.h"

namespace zuvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTakenAtKey = "taken_at";

RecordFilesOptions answered_records(fs::path folder) {
  return RecordFilesOptions{.dir = std::move(folder),
                            .what = "answered notice",
                            .suffix = ".json",
                            .mode = 0600,
                            .dir_mode = 0700};
}

}  // namespace

AnsweredNotices::AnsweredNotices(fs::path folder, const Env& env)
    : records_(answered_records(std::move(folder)), env), clock_(env.clock) {
  const Time oldest = clock_.now() - kKeepFor;
  std::vector<std::string> expired;
  (void)records_.load([&](std::string_view name, std::string_view text) -> Status {
    auto j = json_parse(text);
    if (!j || !j->is_object()) return fail("not an object", Errc::kCorrupt);
    std::string taken_at;
    json_read(*j, kTakenAtKey, taken_at);
    auto at = parse_rfc3339(taken_at);
    if (!at) return fail(at.error());
    if (*at < oldest) {
      expired.emplace_back(name);
    } else {
      taken_.emplace(name);
    }
    return ok();
  });
  for (const std::string& name : expired) {
    if (auto st = records_.remove(name); !st) env.log.warn("answered notice not swept", {{"error", st.error()}});
  }
}

Result<bool> AnsweredNotices::take(const std::string& record_id) {
  std::lock_guard lock(mu_);
  if (taken_.contains(record_id)) return false;
  Json j = Json::object();
  j[std::string(kTakenAtKey)] = format_rfc3339(clock_.now());
  if (auto st = records_.write(record_id, json_dump(j)); !st) return fail(st.error());
  taken_.insert(record_id);
  return true;
}

bool AnsweredNotices::contains(const std::string& record_id) const {
  std::lock_guard lock(mu_);
  return taken_.contains(record_id);
}

}  // namespace zuvo::agent
