/*
 * Counts the tokens and calls used per provider and day, measures them against an optional daily
 * limit, and keeps both tables in one JSON file. record_usage() and set_quota() change the tables
 * under the exclusive lock and then call save_.changed(); the writer later pulls the file's text
 * through snapshot(), which takes the same lock shared. Queries work from the stored totals and
 * compare the record's date with today(), so yesterday's record has no effect even while it is
 * still in the table. load() decodes into local tables first and replaces those in memory after
 * the whole text has been accepted.
 */
#include "llm/quota_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::llm {

namespace {

// One list serves both to_json and load(), so a key cannot be written under one name and read
// under another. A new field of the struct needs a line here to reach the file.
constexpr JsonField<DailyQuota> kDailyQuotaFields[] = {
    json_field<&DailyQuota::daily_token_limit>("daily_token_limit"),
    json_field<&DailyQuota::enabled>("enabled"),
};

constexpr JsonField<DailyUsage> kDailyUsageFields[] = {
    json_field<&DailyUsage::provider_id>("provider_id"),
    json_field<&DailyUsage::date>("date"),
    json_field<&DailyUsage::input_tokens>("input_tokens"),
    json_field<&DailyUsage::output_tokens>("output_tokens"),
    json_field<&DailyUsage::total_tokens>("total_tokens"),
    json_field<&DailyUsage::quota_limit>("quota_limit"),
    json_field<&DailyUsage::quota_exhausted>("quota_exhausted"),
    json_field<&DailyUsage::exhausted_at>("exhausted_at"),
    json_field<&DailyUsage::request_count>("request_count"),
};

// Reads one table of the file: nullopt when the member is missing or null.
template <typename T, std::size_t N>
Status quota_decode_table(const Json& file, std::string_view key, const JsonField<T> (&fields)[N],
                          std::optional<std::map<std::string, T>>& out) {
  // A missing or null table leaves `out` empty, which load() takes as "keep what is in memory". An
  // empty object is different: it yields an empty map, which then replaces the table.
  const Json* table = json_find(file, key);
  if (table == nullptr || table->is_null()) return ok();
  if (!table->is_object()) return failf(Errc::kCorrupt, "{}: expected an object", key);
  std::map<std::string, T> parsed;
  for (const auto& [id, j] : table->items()) {
    if (j.is_null()) continue;
    // Names the spot in error texts, for example "quotas.p1: expected an object" for an entry p1
    // that holds a number.
    const std::string where = fmt::format("{}.{}", key, id);
    if (!j.is_object()) return failf(Errc::kCorrupt, "{}: expected an object", where);
    if (Status st = read_json_fields(j, fields, parsed[id], {.mode = JsonRead::kStrict, .where = where}); !st) {
      return st;
    }
  }
  // Assigned after the last entry has been decoded, so a failure halfway leaves `out` as it was.
  out = std::move(parsed);
  return ok();
}

}  // namespace

void to_json(Json& j, const DailyQuota& q) { j = json_object(q, kDailyQuotaFields); }

void to_json(Json& j, const DailyUsage& u) { j = json_object(u, kDailyUsageFields); }

// The writer calls back into this object through the captured `this`, so the object must stay at
// its address as long as file_ lives.
QuotaManager::QuotaManager(std::filesystem::path path, const Env& env)
    : clock_(env.clock),
      file_(StateFileOptions{.path = std::move(path),
                             .what = "daily quota file",
                             .mode = 0644,
                             .dir_mode = 0755,
                             .save_delay = kSaveDelay},
            [this] { return snapshot(); }, env) {}

std::string QuotaManager::snapshot() {
  std::shared_lock lock(mu_);
  // Marked while the shared lock is held: a change needs the exclusive lock, so none can slip in
  // between this mark and the copying of the tables below. A later change therefore counts as new
  // and is not taken for part of this text.
  save_.snapshot_taken();
  Json quotas = Json::object();
  for (const auto& [id, q] : quotas_) quotas[id] = q;
  Json usage = Json::object();
  for (const auto& [id, u] : usage_) usage[id] = u;
  Json file = Json::object();
  file["quotas"] = std::move(quotas);
  file["usage"] = std::move(usage);
  return json_dump_pretty(file);
}

// Zero-padded, so 7 March 2024 gives "2024-03-07". Records are matched to a day by comparing this
// text for equality, so a different format would make the stored records count as another day's.
std::string QuotaManager::today() const {
  const LocalDate d = local_date(clock_.now());
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

// The one place that decides whether a quota limits anything: a disabled one, or one with a limit
// of 0 or less, is treated like no quota. Callers may therefore divide by the returned limit.
std::optional<DailyQuota> QuotaManager::counting_quota_locked(const std::string& provider_id) const {
  auto it = quotas_.find(provider_id);
  if (it == quotas_.end() || !it->second.enabled || it->second.daily_token_limit <= 0) return std::nullopt;
  return it->second;
}

// The pointer leads into usage_, so it may be used only while the caller still holds mu_.
const DailyUsage* QuotaManager::today_locked(const std::string& provider_id, const std::string& today) const {
  auto it = usage_.find(provider_id);
  if (it == usage_.end() || it->second.date != today) return nullptr;
  return &it->second;
}

void QuotaManager::set_quota(const std::string& provider_id, int64_t limit, bool enabled) {
  std::unique_lock lock(mu_);
  quotas_[provider_id] = DailyQuota{limit, enabled};
  // Today's record shows the new limit at once, not only after the next counted call; a limit
  // raised above the use (or removed) ends the exhaustion. A lowered one is reported by the next
  // counted call as usual.
  auto it = usage_.find(provider_id);
  if (it != usage_.end() && it->second.date == today()) {
    DailyUsage& u = it->second;
    const auto quota = counting_quota_locked(provider_id);
    // For example, with 1200 tokens used and the limit of 1000 exhausted, a new limit of 2000
    // clears the mark below, while 1100 leaves it and its time in place.
    u.quota_limit = quota ? quota->daily_token_limit : 0;
    if (!quota || u.total_tokens < quota->daily_token_limit) {
      u.quota_exhausted = false;
      u.exhausted_at = Time{};
    }
  }
  save_.changed();
}

std::optional<DailyQuota> QuotaManager::get_quota(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto it = quotas_.find(provider_id);
  if (it == quotas_.end()) return std::nullopt;
  return it->second;
}

bool QuotaManager::record_usage(const std::string& provider_id, int64_t input_tokens, int64_t output_tokens) {
  bool exhausted_now = false;
  {
    std::unique_lock lock(mu_);
    const Time now = clock_.now();
    const std::string day = today();
    DailyUsage& u = usage_[provider_id];
    // A record just created by the lookup has an empty date and so lands here too, as does one
    // whose provider_id differs from its key.
    if (u.date != day || u.provider_id != provider_id) {
      // A new day (or a first call) starts a fresh record; the old one is dropped.
      auto q = quotas_.find(provider_id);
      u = DailyUsage{.provider_id = provider_id,
                     .date = day,
                     .quota_limit = (q != quotas_.end() && q->second.enabled) ? q->second.daily_token_limit : 0};
    }
    u.input_tokens += input_tokens;
    u.output_tokens += output_tokens;
    u.total_tokens += input_tokens + output_tokens;
    u.request_count++;
    if (auto quota = counting_quota_locked(provider_id)) {
      u.quota_limit = quota->daily_token_limit;
      // With a limit of 1000 and 900 used, a call of 80 + 50 tokens brings the total to 1030, sets
      // the mark and returns true; the next call finds the mark set and returns false. If
      // set_quota() clears the mark in between, reaching the new limit is reported again.
      if (u.total_tokens >= quota->daily_token_limit && !u.quota_exhausted) {
        u.quota_exhausted = true;
        u.exhausted_at = now;
        exhausted_now = true;
      }
    }
    save_.changed();
  }
  return exhausted_now;
}

bool QuotaManager::can_use(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto quota = counting_quota_locked(provider_id);
  const DailyUsage* u = today_locked(provider_id, today());
  if (!quota || u == nullptr) return true;
  // Compares the totals instead of reading quota_exhausted, so a lowered limit blocks at once,
  // before another call has been counted. At a limit of 1000, a total of 999 still passes and the
  // call it admits may go beyond the limit.
  return u->total_tokens < quota->daily_token_limit;
}

int64_t QuotaManager::remaining_tokens(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto quota = counting_quota_locked(provider_id);
  if (!quota) return -1;
  const DailyUsage* u = today_locked(provider_id, today());
  if (u == nullptr) return quota->daily_token_limit;
  // A call may overshoot: limit 1000 with 1200 used gives -200, raised to 0 so that it cannot be
  // confused with the -1 for "no quota".
  return std::max<int64_t>(0, quota->daily_token_limit - u->total_tokens);
}

double QuotaManager::remaining_ratio(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto quota = counting_quota_locked(provider_id);
  const DailyUsage* u = today_locked(provider_id, today());
  if (!quota || u == nullptr) return 1;
  // 250 of 1000 used gives 0.75; 1200 of 1000 would give -0.2 and becomes 0.
  return std::max(0.0, 1.0 - static_cast<double>(u->total_tokens) / static_cast<double>(quota->daily_token_limit));
}

std::map<std::string, DailyUsage> QuotaManager::usage() const {
  std::shared_lock lock(mu_);
  const std::string day = today();
  std::map<std::string, DailyUsage> out;
  for (const auto& [id, u] : usage_) {
    if (u.date == day) out.emplace(id, u);
  }
  for (const auto& [id, q] : quotas_) {
    // Tests `enabled` alone, so an enabled quota with limit 0 is listed as well. The added records
    // exist in the returned copy, not in usage_.
    if (q.enabled && !out.contains(id)) {
      out.emplace(id, DailyUsage{.provider_id = id, .date = day, .quota_limit = q.daily_token_limit});
    }
  }
  return out;
}

std::map<std::string, DailyQuota> QuotaManager::quotas() const {
  std::shared_lock lock(mu_);
  return quotas_;
}

Status QuotaManager::save() { return internal::save_store_file(file_, "write quotas"); }

Status QuotaManager::load() {
  std::unique_lock lock(mu_);
  std::optional<std::map<std::string, DailyQuota>> quotas;
  std::optional<std::map<std::string, DailyUsage>> usage;
  // The callback fills the two local tables and leaves the members alone; the exclusive lock is
  // held from before the read until the tables are replaced.
  Status status = internal::load_store_file(
      file_, "read quotas", "unmarshal quotas", [&](std::string_view text) -> Status {
        auto parsed = json_parse(text);
        if (!parsed) return fail(parsed.error());
        if (parsed->is_null()) return ok();
        if (!parsed->is_object()) return fail("expected a JSON object");
        Status st = quota_decode_table(*parsed, "quotas", kDailyQuotaFields, quotas);
        if (st) st = quota_decode_table(*parsed, "usage", kDailyUsageFields, usage);
        if (st && usage) {
          // A record is the provider's under its key, also when it does not name the provider itself.
          for (auto& [id, u] : *usage) {
            if (u.provider_id.empty()) u.provider_id = id;
          }
        }
        // Quotas may have decoded well before usage failed; dropping both keeps a half-readable
        // file from replacing one table and not the other.
        if (!st) {
          quotas.reset();
          usage.reset();
        }
        return st;
      });
  if (quotas) quotas_ = std::move(*quotas);
  if (usage) usage_ = std::move(*usage);
  return status;
}

Status QuotaManager::flush() { return file_.flush(); }

Status QuotaManager::close() {
  // Closing comes first so that background saves have ended before the flush writes what is still
  // unsaved.
  file_.close();
  return file_.flush();
}

}  // namespace zuvo::llm
