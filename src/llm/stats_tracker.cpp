/*
 * Accumulates usage figures per provider id and carries them from one run to the next in a JSON
 * file. Recording and resets change stats_ under mu_ held alone and then tell save_, which asks
 * file_ for a save; file_ calls back into snapshot() for the text. Loading goes the other way,
 * decoding into a separate table that replaces stats_ only once the whole file has been
 * understood.
 */
#include "llm/stats_tracker.h"

#include "base/json_fields.h"
#include "llm/vendor_catalog.h"

namespace zuvo::llm {

namespace {

// The latency sum is absent here, so stats_decode rebuilds it from count and mean: 4 requests
// averaging 250 ms give 1000 ms, and a fifth of 500 ms then makes the mean 1500 / 5 = 300.
constexpr JsonField<ProviderStats> kProviderStatsFields[] = {
    json_field<&ProviderStats::provider_id>("provider_id"),
    json_field<&ProviderStats::total_requests>("total_requests"),
    json_field<&ProviderStats::success_count>("success_count"),
    json_field<&ProviderStats::error_count>("error_count"),
    json_field<&ProviderStats::total_input_tokens>("total_input_tokens"),
    json_field<&ProviderStats::total_output_tokens>("total_output_tokens"),
    json_field<&ProviderStats::total_cost>("total_cost"),
    json_field<&ProviderStats::cost_currency>("cost_currency"),
    json_field<&ProviderStats::avg_latency_ms>("avg_latency_ms"),
    json_field<&ProviderStats::last_used>("last_used"),
    json_field<&ProviderStats::last_error>("last_error", JsonOmit::kWhenEmpty),
};

// Fills a local table and moves it to out at the end, so a bad record halfway through leaves out
// untouched.
Status stats_decode(std::string_view text, std::map<std::string, ProviderStats>& out) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  std::map<std::string, ProviderStats> table;
  // A file holding just null counts as a valid empty table, not as an error.
  if (parsed->is_null()) {
    out = std::move(table);
    return ok();
  }
  if (!parsed->is_object()) return fail("expected a JSON object");
  for (const auto& [id, j] : parsed->items()) {
    if (j.is_null()) continue;  // a null record is dropped
    if (!j.is_object()) return failf(Errc::kCorrupt, "{}: expected an object", id);
    ProviderStats s;
    if (Status st = read_json_fields(j, kProviderStatsFields, s, {.mode = JsonRead::kStrict, .where = id}); !st) {
      return st;
    }
    if (s.provider_id.empty()) s.provider_id = id;  // the record is the provider's under its key
    // Averaging goes on where it stopped.
    if (s.total_requests > 0) s.total_latency_ms = static_cast<double>(s.total_requests) * s.avg_latency_ms;
    table[id] = std::move(s);
  }
  out = std::move(table);
  return ok();
}

}  // namespace

void to_json(Json& j, const ProviderStats& s) { j = json_object(s, kProviderStatsFields); }

// The tracker keeps references to the clock and file system, so both must outlive it.
StatsTracker::StatsTracker(Clock& clock, Logger& logger, FileSystem& fs)
    : clock_(clock),
      fs_(fs),
      file_(StateFileOptions{.path = {},
                             .what = "usage statistics file",
                             .mode = 0644,
                             .dir_mode = 0755,
                             .save_delay = kSaveDelay},
            [this] { return snapshot(); }, Env{.clock = clock, .log = logger, .fs = fs}) {}

// The save is marked as taken and the text encoded under one hold of mu_. A recorder needs mu_
// alone, so its change is either in this text or marked after it, never lost between the two.
std::string StatsTracker::snapshot() {
  std::shared_lock lock(mu_);
  save_.snapshot_taken();
  return encode_locked();
}

std::string StatsTracker::encode_locked() const {
  Json table = Json::object();
  for (const auto& [id, s] : stats_) table[id] = s;
  return json_dump_pretty(table);
}

void StatsTracker::record(const std::string& provider_id, const std::string& model_id, const TokenUsage& usage,
                          Duration latency, const std::optional<Error>& error) {
  std::unique_lock lock(mu_);
  ProviderStats& s = stats_[provider_id];
  if (s.provider_id.empty()) s.provider_id = provider_id;
  s.total_requests++;
  s.last_used = clock_.now();
  if (error) {
    s.error_count++;
    // A later success does not clear this; it stays the text of the latest failure.
    s.last_error = error->text();
  } else {
    s.success_count++;
    s.total_input_tokens += usage.prompt_tokens;
    s.total_output_tokens += usage.completion_tokens;
    // Catalog prices are per million tokens: 500,000 prompt and 250,000 completion tokens at 1 and
    // 2 cost 0.5 + 0.5 = 1.0.
    if (const CatalogModel* m = find_builtin_model(model_id)) {
      s.total_cost += static_cast<double>(usage.prompt_tokens) / 1e6 * m->cost_input +
                      static_cast<double>(usage.completion_tokens) / 1e6 * m->cost_output;
      s.cost_currency = m->currency;
    }
  }
  s.total_latency_ms += static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
  // total_requests was raised above, so the divisor is at least 1.
  s.avg_latency_ms = s.total_latency_ms / static_cast<double>(s.total_requests);
  save_.changed();
}

std::map<std::string, ProviderStats> StatsTracker::all_stats() const {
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

// An id without a record asks for no save.
void StatsTracker::reset(const std::string& provider_id) {
  std::unique_lock lock(mu_);
  if (stats_.erase(provider_id) > 0) save_.changed();
}

void StatsTracker::reset_all() {
  std::unique_lock lock(mu_);
  stats_.clear();
  save_.changed();
}

Status StatsTracker::save_to(const std::filesystem::path& path) {
  if (path == file_.path()) return internal::save_store_file(file_, "");
  // Another file: written once, with the file system's own error on failure.
  std::lock_guard other_file(save_to_mu_);
  // Encoded under the lock but written after it is released, so recording does not wait for the
  // disk.
  std::string text;
  {
    std::shared_lock lock(mu_);
    text = encode_locked();
  }
  auto written = replace_file(fs_, path, text, 0644);
  if (!written) return fail(written.error().error);
  return ok();
}

Status StatsTracker::load_from(const std::filesystem::path& path) {
  (void)file_.flush();  // changes meant for an earlier own file go there first
  // Taken only after the flush: writing calls snapshot(), which locks mu_ itself, and a
  // shared_mutex must not be locked twice by one thread.
  std::unique_lock lock(mu_);
  file_.set_path(path);
  save_.reset();
  std::map<std::string, ProviderStats> loaded;
  bool present = false;
  Status status = internal::load_store_file(file_, "read stats", "unmarshal stats", [&](std::string_view text) {
    Status decoded = stats_decode(text, loaded);
    present = decoded.has_value();
    return decoded;
  });
  // present is set only by a successful decode, so in other cases the table in memory survives.
  if (present) stats_ = std::move(loaded);
  return status;
}

Status StatsTracker::flush() { return file_.flush(); }

Status StatsTracker::close() {
  file_.close();
  return file_.flush();
}

}  // namespace zuvo::llm
