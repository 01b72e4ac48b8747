/*
 * Turns two sets of machine facts into a short text. compute_startup_diff reads the earlier
 * profile from the memory's key-value records, has the caller's read_profile parse it and hands
 * both sides to startup_diff_report, which collects one line per difference and joins them at the
 * end. A missing or unparsable profile returns a fixed text before any comparison. Nothing is
 * written back here.
 */
#include "agent/startup_report.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

namespace zuvo::agent {

namespace {

constexpr double kRamUsageThresholdPoints = 10;
constexpr double kDiskFreeThresholdGB = 5;

}  // namespace

std::string startup_diff_report(const HardwareFacts& previous, const HardwareFacts& current,
                                std::string_view last_boot_time) {
  std::vector<std::string> changes;
  if (previous.ram_total_mb != current.ram_total_mb) {
    changes.push_back(fmt::format("RAM: {}MB → {}MB", previous.ram_total_mb, current.ram_total_mb));
  }
  // The test uses the raw values and the text rounds them: 49.6 to 59.7 differs by 10.1 and is
  // listed as 50% → 60%, while a move of exactly 10 adds no line.
  if (std::abs(current.ram_used_percent - previous.ram_used_percent) > kRamUsageThresholdPoints) {
    changes.push_back(fmt::format("RAM usage: {:.0f}% → {:.0f}% {}", previous.ram_used_percent,
                                  current.ram_used_percent,
                                  current.ram_used_percent < previous.ram_used_percent ? "↓" : "↑"));
  }
  if (std::abs(current.disk_free_gb - previous.disk_free_gb) > kDiskFreeThresholdGB) {
    changes.push_back(fmt::format("Disk free: {:.1f}GB → {:.1f}GB ({})", previous.disk_free_gb, current.disk_free_gb,
                                  current.disk_free_gb < previous.disk_free_gb ? "↓less free" : "↑more free"));
  }
  // Only a flip of availability counts, so a different card with both flags true adds no line. The
  // name comes from the side that had the card.
  if (previous.gpu_available != current.gpu_available) {
    changes.push_back(current.gpu_available ? fmt::format("GPU: GAINED {}", current.gpu_name)
                                            : fmt::format("GPU: LOST {}", previous.gpu_name));
  }
  // NaN compares unequal to everything, so an undefined score always counts as a change.
  if (!(previous.score == current.score)) {
    changes.push_back(fmt::format("Score: {:.0f} → {:.0f} ({})", previous.score, current.score,
                                  current.score < previous.score ? "↓degraded" : "↑improved"));
  }
  if (previous.tier != current.tier) changes.push_back(fmt::format("Tier: {} → {}", previous.tier, current.tier));
  if (previous.internet != current.internet) {
    changes.emplace_back(current.internet ? "Network: ONLINE (was offline)" : "Network: OFFLINE (was online)");
  }

  if (changes.empty()) return fmt::format("Environment unchanged since last boot ({}).", last_boot_time);
  std::string report = fmt::format("Changes since last boot ({}):\n", last_boot_time);
  for (const auto& line : changes) report += "  - " + line + "\n";
  return report;
}

std::string compute_startup_diff(const Context& ctx, MemoryService& memory, const HardwareFacts& current,
                                 const StoredProfileReader& read_profile) {
  auto stored = memory.get_kv(ctx, std::string(kLastHardwareProfileKey));
  if (!stored || stored->empty()) return std::string(kFirstBootReport);
  const std::optional<HardwareFacts> previous = read_profile(*stored);
  if (!previous) return std::string(kUnparsableProfileReport);
  auto boot_time = memory.get_kv(ctx, std::string(kLastBootTimeKey));
  // The boot time only labels the header, so failing to read it leaves empty parentheses instead
  // of stopping the comparison.
  return startup_diff_report(*previous, current, boot_time ? *boot_time : "");
}

}  // namespace zuvo::agent
