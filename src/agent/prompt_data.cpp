// Agent, part 5 of 5: the prompt data (persona, counts, machine facts) for the system prompt.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/jobs/experience_review.h"
#include "base/files.h"
#include "base/text.h"
#include "core/identity/prompt_data.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"

namespace zuvo::agent {

namespace {

// The limit covers the log's own bytes. The notice is put in front of them, so a shortened tail is
// slightly longer than this.
constexpr std::size_t kExperienceTailBytes = 2000;
constexpr std::string_view kExperienceOmitted = "...(earlier entries omitted)\n";

// duration_cast drops the fraction, hence the half second added first: 59.5 s becomes 60.0 s and
// counts as 60, while 59.4 s becomes 59.9 s and counts as 59.
std::string format_uptime(Duration d) {
  // Whole seconds, halves rounded away from zero.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return format_duration(secs);
}

// Joins one part per provider with "; ", so an empty list gives an empty text. Cost and latency
// are left out unless above zero; a cost of 0.5 in USD adds ", cost: 0.5000 USD".
std::string usage_summary(const std::vector<ProviderUsage>& usage) {
  std::vector<std::string> parts;
  for (const auto& u : usage) {
    std::string part = fmt::format("{}: {} requests ({} ok, {} err), {} input + {} output tokens", u.provider_id,
                                   u.total_requests, u.success_count, u.error_count, u.total_input_tokens,
                                   u.total_output_tokens);
    if (u.total_cost > 0) part += fmt::format(", cost: {:.4f} {}", u.total_cost, u.cost_currency);
    if (u.avg_latency_ms > 0) part += fmt::format(", avg latency: {:.0f}ms", u.avg_latency_ms);
    parts.push_back(std::move(part));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// A missing, unreadable or empty file gives "". A log of 5000 bytes gives the notice followed by
// bytes 3000 to 4999, the newest entries if the log is appended to.
std::string experience_tail(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || text->empty()) return "";
  if (text->size() <= kExperienceTailBytes) return *text;
  return std::string(kExperienceOmitted) + text->substr(text->size() - kExperienceTailBytes);
}

// The experience log's tail for every message's prompt: the file is read again only when its size
// or modification time changed (a missing file costs one stat per message, not an open).
std::string experience_context(const std::filesystem::path& data_dir) {
  // What the last call saw, for a single path. Calls with different data directories replace each
  // other's entry, which costs a new read but cannot return the wrong log, since the path is
  // compared too.
  struct Seen {
    std::filesystem::path path;
    bool present = false;
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    std::string tail;
  };
  static std::mutex mu;
  static Seen seen;  // guarded by mu
  const std::filesystem::path path = data_dir / kExperienceLogFile;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  Seen now{.path = path, .present = !ec && std::filesystem::is_regular_file(status), .modified = {}, .size = 0, .tail = {}};
  if (now.present) {
    now.modified = std::filesystem::last_write_time(path, ec);
    // The size is asked for only when the time was read, because a second successful call would
    // clear `ec` and hide the first failure. A file that vanishes between these calls thus counts
    // as missing.
    now.size = ec ? 0 : std::filesystem::file_size(path, ec);
    now.present = !ec;
  }
  std::lock_guard lock(mu);
  if (seen.path == now.path && seen.present == now.present && seen.modified == now.modified && seen.size == now.size) {
    return seen.tail;
  }
  // The size and time were taken before this read. If the log grows from 100 to 150 bytes in
  // between, the tail is stored with size 100, so the next call sees a difference and reads again.
  // Holding the lock keeps other threads from reading the same change twice.
  now.tail = now.present ? experience_tail(path) : std::string();
  seen = now;
  return seen.tail;
}

}  // namespace

// Collects the prompt's facts from the settings, the components and live counters. Identity,
// tools, skills, router, growth and sandbox may each be null; their fields then keep their
// defaults or, for the model, come from another source.
core::PromptData Agent::build_prompt_data() {
  core::PromptData d;
  const HardwareFacts& hw = settings_.hardware;
  if (const auto& identity = components_.identity) {
    d.name = identity->name();
    d.zuvo_id = identity->zuvo_id();
    d.personality = identity->persona().personality;
  }
  d.tier = settings_.tier;
  d.tier_name = settings_.tier_name;
  d.capabilities = fmt::format("{}", fmt::join(settings_.tier_features, ", "));
  d.cpu = hw.cpu_model.empty() ? "unknown"
                               : fmt::format("{} ({} cores/{} threads)", hw.cpu_model, hw.cpu_cores, hw.cpu_threads);
  // A total of 0 means the size is not known. Otherwise 15872 MB / 1024 is shown as "15.5 GB".
  d.ram = hw.ram_total_mb == 0 ? "unknown"
                               : fmt::format("{:.1f} GB ({:.0f}% used)", static_cast<double>(hw.ram_total_mb) / 1024,
                                             hw.ram_used_percent);
  d.gpu = hw.gpu_available ? hw.gpu_name : "none";
  d.os = hw.os + "/" + hw.arch;
  d.score = hw.score;
  d.bottleneck = hw.bottleneck;
  if (const auto executor = tools()) d.tools = fmt::format("{}", fmt::join(executor->names(), ", "));
  d.workspace_dir = settings_.workspace_dir;
  {
    // Only the copy of the start time needs mu_; the lock is gone before the clock is read and the
    // text formatted. A zero time means the agent has not been started.
    Time start;
    {
      std::shared_lock lock(mu_);
      start = start_time_;
    }
    d.uptime = is_zero(start) ? "not started" : format_uptime(clock_.now() - start);
  }
  d.startup_report = settings_.startup_report;
  d.disk_free_gb = fmt::format("{:.1f} GB", hw.disk_free_gb);
  d.ram_avail_gb = fmt::format("{:.1f} GB", static_cast<double>(hw.ram_available_mb) / 1024);
  const memory::MemoryStats stats = get_memory_stats(Context::background());
  // The prompt's figures are plain numbers: a count that could not be read is given as 0 there.
  d.message_count = stats.message_count.value_or(0);
  d.episode_count = stats.episode_count.value_or(0);
  if (const auto& skills = components_.skills) d.skills_summary = skills->summary_brief();

  // The model: the router's active one, else the configured name, else the entry point's first model
  // (whose provider is then named).
  const auto& router = components_.router;
  if (router) {
    const ActiveModelInfo info = router->active_model_info();
    d.model_name = info.model;
    d.provider_name = info.provider_name;
    d.model_description = info.description;
  }
  // A provider name the router gave without a model survives this step, since the settings fill it
  // only when it is empty.
  if (d.model_name.empty()) {
    d.model_name = settings_.llm_model;
    // A model named by the settings runs on the provider kind the settings name.
    if (!d.model_name.empty() && d.provider_name.empty()) d.provider_name = settings_.llm_provider;
  }
  // Reached only when neither the router nor the settings named a model. The provider name is
  // overwritten here so that it matches the source of the model, and it is set even if the entry
  // point lists no models.
  if (d.model_name.empty()) {
    if (const auto llm = model()) {
      const auto models = llm->models();
      if (!models.empty()) d.model_name = models.front();
      d.provider_name = llm->name();
    }
  }

  if (const auto& growth = components_.growth) d.growth_summary = growth->growth_summary_for_prompt();
  if (const auto& sandbox = services_.sandbox) d.sandbox_summary = sandbox->summary();
  if (router && router->has_stats()) d.api_stats_summary = usage_summary(router->provider_usage());
  d.experience_context = experience_context(settings_.data_dir);
  d.media_capabilities = hw.media_capabilities;
  return d;
}

}  // namespace zuvo::agent
