#include "cli/internal/command_support.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/context.h"
#include "evolution/hardware_probe.h"
#include "evolution/tier_evaluator.h"
#include "memory/store/sqlite_store.h"
#include "platform/system_info.h"

namespace zuvo::cli::internal {

namespace {
constexpr const char* kConnectivityVariable = "ZUVO_PROBE_CONNECTIVITY_URL";
}  // namespace

double megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string rule(int width) {
  std::string r;
  for (int i = 0; i < width; ++i) r += "═";
  return r;
}

std::unique_ptr<Logger> command_logger(bool verbose) {
  return std::make_unique<Logger>(verbose ? LogLevel::kDebug : LogLevel::kInfo, Logger::Shape::kStructured);
}

Result<ProbedMachine> probe_machine(Logger& log) {
  evolution::HardwareProbeOptions options;
  if (const char* url = std::getenv(kConnectivityVariable); url != nullptr && *url != '\0')
    options.connectivity_check_url = url;
  platform::LinuxSystemInfo system;
  evolution::HardwareProbe probe(system, real_clock(), log, options);
  auto profile = probe.probe_with_context(Context::background());
  if (!profile) return fail(profile.error());
  ProbedMachine m;
  m.profile = std::move(*profile);
  auto [tier, caps] = evolution::evaluate_tier(m.profile);
  m.tier = tier;
  m.caps = std::move(caps);
  return m;
}

Result<DatabaseReport> read_database(const std::filesystem::path& db_path, Logger& log) {
  auto store = memory::SQLiteStore::open(db_path, log, zuvo::real_clock());
  if (!store) return fail(store.error());
  const Context ctx = Context::background();
  DatabaseReport report;
  if (auto status = (*store)->get_kv(ctx, "agent_status")) report.agent_status = *status;
  auto stats = (*store)->stats(ctx);
  (void)(*store)->close();
  if (!stats) return fail(stats.error());
  report.stats = *stats;
  return report;
}

}  // namespace zuvo::cli::internal
