#include "llm/stats_tracker.h"

#include "base/json.h"
#include "llm/internal/json_fields.h"
#include "llm/vendor_catalog.h"

namespace zuvo::llm {

namespace {

internal::StoreFile stats_store_file(const std::filesystem::path& path) {
  // The folder is not created, and write failures are returned as the file system gave them.
  return {.path = path,
          .what = "usage statistics file",
          .read_step = "read stats",
          .parse_step = "unmarshal stats",
          .write_step = "",
          .mode = 0644,
          .folder_mode = std::nullopt};
}

Status stats_decode(std::string_view text, std::map<std::string, ProviderStats>& out) {
  auto parsed = json_parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::map<std::string, ProviderStats> table;
  if (parsed->is_null()) {
    out = std::move(table);
    return ok();
  }
  if (!parsed->is_object()) return fail("expected a JSON object");
  for (const auto& [id, j] : parsed->items()) {
    if (j.is_null()) continue;  // a null record is dropped
    if (!j.is_object()) return failf("{}: expected an object", id);
    ProviderStats s;
    Status st = internal::read_field(j, id, "provider_id", s.provider_id);
    if (st) st = internal::read_field(j, id, "total_requests", s.total_requests);
    if (st) st = internal::read_field(j, id, "success_count", s.success_count);
    if (st) st = internal::read_field(j, id, "error_count", s.error_count);
    if (st) st = internal::read_field(j, id, "total_input_tokens", s.total_input_tokens);
    if (st) st = internal::read_field(j, id, "total_output_tokens", s.total_output_tokens);
    if (st) st = internal::read_field(j, id, "total_cost", s.total_cost);
    if (st) st = internal::read_field(j, id, "cost_currency", s.cost_currency);
    if (st) st = internal::read_field(j, id, "avg_latency_ms", s.avg_latency_ms);
    if (st) st = internal::read_field(j, id, "last_used", s.last_used);
    if (st) st = internal::read_field(j, id, "last_error", s.last_error);
    if (!st) return st;
    // Averaging goes on where it stopped.
    if (s.total_requests > 0) s.total_latency_ms = static_cast<double>(s.total_requests) * s.avg_latency_ms;
    table[id] = std::move(s);
  }
  out = std::move(table);
  return ok();
}

}  // namespace

void to_json(Json& j, const ProviderStats& s) {
  j = Json::object();
  j["provider_id"] = s.provider_id;
  j["total_requests"] = s.total_requests;
  j["success_count"] = s.success_count;
  j["error_count"] = s.error_count;
  j["total_input_tokens"] = s.total_input_tokens;
  j["total_output_tokens"] = s.total_output_tokens;
  j["total_cost"] = s.total_cost;
  j["cost_currency"] = s.cost_currency;
  j["avg_latency_ms"] = s.avg_latency_ms;
  j["last_used"] = json_time(s.last_used);
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
}

StatsTracker::StatsTracker(Clock& clock, Logger& logger) : clock_(clock), log_(logger) {}

void StatsTracker::record(const std::string& provider_id, const std::string& model_id, const TokenUsage& usage,
                          Duration latency, const std::optional<Error>& error) {
  bool save_now = false;
  {
    std::unique_lock lock(mu_);
    const Time now = clock_.now();
    ProviderStats& s = stats_[provider_id];
    if (s.provider_id.empty()) s.provider_id = provider_id;
    s.total_requests++;
    s.last_used = now;
    if (error) {
      s.error_count++;
      s.last_error = error->text();
    } else {
      s.success_count++;
      s.total_input_tokens += usage.prompt_tokens;
      s.total_output_tokens += usage.completion_tokens;
      if (const CatalogModel* m = find_builtin_model(model_id)) {
        s.total_cost += static_cast<double>(usage.prompt_tokens) / 1e6 * m->cost_input +
                        static_cast<double>(usage.completion_tokens) / 1e6 * m->cost_output;
        s.cost_currency = m->currency;
      }
    }
    s.total_latency_ms += static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    s.avg_latency_ms = s.total_latency_ms / static_cast<double>(s.total_requests);
    save_now = !own_path_.empty() && throttle_.note_change(now);
  }
  if (save_now) (void)save_own_file();
}

std::map<std::string, ProviderStats> StatsTracker::get_all() const {
  std::shared_lock lock(mu_);
  return stats_;
}

std::optional<ProviderStats> StatsTracker::get_by_provider(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto it = stats_.find(provider_id);
  if (it == stats_.end()) return std::nullopt;
  return it->second;
}

int64_t StatsTracker::total_tokens() const {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  for (const auto& [id, s] : stats_) total += s.total_input_tokens + s.total_output_tokens;
  return total;
}

void StatsTracker::reset(const std::string& provider_id) {
  std::unique_lock lock(mu_);
  if (stats_.erase(provider_id) > 0 && !own_path_.empty()) (void)throttle_.note_change(clock_.now());
}

void StatsTracker::reset_all() {
  std::unique_lock lock(mu_);
  stats_.clear();
  if (!own_path_.empty()) (void)throttle_.note_change(clock_.now());
}

Status StatsTracker::write_locked(const std::filesystem::path& path, bool own_file) {
  std::shared_lock lock(mu_);
  Json table = Json::object();
  for (const auto& [id, s] : stats_) table[id] = s;
  return internal::write_store_file(stats_store_file(path), json_dump_pretty(table), own_file && save_blocked_);
}

Status StatsTracker::save_to(const std::filesystem::path& path) {
  std::lock_guard save_lock(save_mu_);
  bool own_file = false;
  {
    std::shared_lock lock(mu_);
    own_file = path == own_path_;
  }
  return write_locked(path, own_file);
}

Status StatsTracker::save_own_file() {
  Status saved = ok();
  {
    std::lock_guard save_lock(save_mu_);
    std::filesystem::path path;
    {
      std::shared_lock lock(mu_);
      path = own_path_;
    }
    saved = write_locked(path, true);
  }
  if (!saved) {
    log_.warn("could not save usage statistics", {{"error", saved.error()}});
    std::unique_lock lock(mu_);
    throttle_.unsaved(clock_.now());
  }
  return saved;
}

Status StatsTracker::load_from(const std::filesystem::path& path) {
  std::unique_lock lock(mu_);
  own_path_ = path;
  std::map<std::string, ProviderStats> loaded;
  bool present = false;
  Status status = internal::load_store_file(
      stats_store_file(path), log_, clock_.now(),
      [&](std::string_view text) -> Status {
        Status decoded = stats_decode(text, loaded);
        present = decoded.has_value();
        return decoded;
      },
      save_blocked_);
  if (present) stats_ = std::move(loaded);
  return status;
}

Status StatsTracker::flush() {
  {
    std::unique_lock lock(mu_);
    if (own_path_.empty() || !throttle_.take_dirty()) return ok();
  }
  return save_own_file();
}

Status StatsTracker::close() {
  Status flushed = flush();
  std::unique_lock lock(mu_);
  throttle_.close();
  return flushed;
}

}  // namespace zuvo::llm
