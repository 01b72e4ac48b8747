#include "cli/internal/command_support.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/context.h"
#include "evolution/hardware_probe.h"
#include "evolution/tier_evaluator.h"
#include "memory/store/database_file.h"
#include "memory/store/database_report.h"
#include "memory/store/postgres_store.h"
#include "platform/system_info.h"

namespace zuvo::cli::internal {

namespace {
constexpr const char* kConnectivityVariable = "ZUVO_PROBE_CONNECTIVITY_URL";
// A count the report could not read.
constexpr std::string_view kUnknownCount = "unknown";
}  // namespace

std::string megabytes_text(const memory::RowCount& bytes) {
  return bytes ? fmt::format("{:.2f} MB", static_cast<double>(*bytes) / 1048576.0) : std::string(kUnknownCount);
}

std::string count_text(const memory::RowCount& count) {
  return count ? std::to_string(*count) : std::string(kUnknownCount);
}

std::string rule(int width) {
  std::string r;
  for (int i = 0; i < width; ++i) r += "═";
  return r;
}

std::unique_ptr<Logger> command_logger(bool verbose) {
  return std::make_unique<Logger>(verbose ? LogLevel::kDebug : LogLevel::kInfo, Logger::Shape::kStructured);
}

Result<ProbedMachine> probe_machine(const Env& env) {
  evolution::HardwareProbeOptions options;
  if (const char* url = std::getenv(kConnectivityVariable); url != nullptr && *url != '\0')
    options.connectivity_check_url = url;
  platform::LinuxSystemInfo system;
  evolution::HardwareProbe probe(system, env.clock, env.log, options);
  auto profile = probe.probe_with_context(Context::background());
  if (!profile) return fail(profile.error());
  ProbedMachine m;
  m.profile = std::move(*profile);
  auto [tier, caps] = evolution::evaluate_tier(m.profile);
  m.tier = tier;
  m.caps = std::move(caps);
  return m;
}

Result<DatabaseReport> read_database(const config::MemoryConfig& memory, const std::filesystem::path& data_dir,
                                     const Env& env) {
  DatabaseReport report;
  if (memory.store_type != memory::kPostgresStoreType) {
    report.label = "SQLite database";
    report.place = memory.db_path;
    if (!memory::database_expected(data_dir, memory.db_path)) {
      report.not_made_yet = true;
      return report;
    }
    // A report changes nothing on disk: it never makes the database (a missing one would hide that
    // it is missing, and an apply interrupted while putting the owner's back would take the empty
    // one for it), and it reads without applying or removing a log beside it.
    auto summary = memory::read_database_summary(memory.db_path);
    if (!summary) return fail(summary.error());
    report.stats = {.message_count = summary->message_count,
                    .episode_count = summary->episode_count,
                    .db_size_bytes = summary->db_size_bytes};
    report.agent_status = std::move(summary->agent_status);
    return report;
  }
  if (memory.postgres_url.empty()) return fail("postgres_url required when store_type is postgres");
  // The store's own limits keep a report's waits for the server to a few seconds; a report makes,
  // builds and changes nothing there while the program may be running.
  auto opened = memory::PostgresStore::open_to_read(memory.postgres_url, env.log, env.clock);
  if (!opened) return fail(opened.error());
  std::unique_ptr<memory::CognitiveStore> store = std::move(*opened);
  report.label = "PostgreSQL database";
  report.place = "memory.postgres_url";
  const Context ctx = Context::background();
  if (auto status = store->get_kv(ctx, "agent_status")) report.agent_status = *status;
  auto stats = store->stats(ctx);
  (void)store->close();
  if (!stats) return wrap(report.place, stats.error());
  report.stats = *stats;
  return report;
}

}  // namespace zuvo::cli::internal
