/*
 * Rates a hardware profile by fixed thresholds, with every comparison reading the profile alone.
 * The tier looks only at memory and GPU, while the score and the bottleneck also weigh threads and
 * storage.
 */
#include "evolution/tier_evaluator.h"

#include <algorithm>

namespace zuvo::evolution {

int classify_tier(const HardwareProfile& p) {
  const std::uint64_t mb = p.ram.total_mb;
  const bool gpu = p.gpu.available;
  if (mb >= 8192 && gpu) return 3;
  // A GPU makes up for little memory, but not the reverse: 1024 MiB with a GPU and 16384 MiB
  // without one both give tier 2.
  if (mb >= 2048 || gpu) return 2;
  if (mb >= 1024) return 1;
  return 0;
}

std::pair<int, tiers::TierCapabilities> evaluate_tier(HardwareProfile& p) {
  const int tier = classify_tier(p);
  p.tier = tier;
  return {tier, tiers::get_capabilities(tier)};
}

double compute_score(const HardwareProfile& p) {
  double score = 0;

  const double gb = static_cast<double>(p.ram.total_mb) / 1024.0;
  if (gb >= 32) score += 30;
  else if (gb >= 16) score += 25;
  else if (gb >= 8) score += 20;
  else if (gb >= 4) score += 15;
  else if (gb >= 2) score += 10;
  else if (gb >= 1) score += 5;
  else score += 2;

  const std::int64_t threads = p.cpu.threads;
  if (threads >= 16) score += 25;
  else if (threads >= 8) score += 20;
  else if (threads >= 4) score += 15;
  else if (threads >= 2) score += 10;
  else score += 5;

  if (p.gpu.available) {
    score += 20;
    if (p.gpu.memory_mb >= 8192) score += 10;
    else if (p.gpu.memory_mb >= 4096) score += 5;
  }

  if (p.storage.free_gb >= 50) score += 10;
  else if (p.storage.free_gb >= 10) score += 5;
  else score += 2;

  if (p.network.has_internet) score += 5;

  // The highest points add up to 30 + 25 + 30 + 10 + 5 = 100, so the cap matters only if a band is
  // raised.
  return std::min(score, 100.0);
}

std::string identify_bottleneck(const HardwareProfile& p) {
  const double gb = static_cast<double>(p.ram.total_mb) / 1024.0;
  if (gb < 1) return "memory";
  if (p.cpu.threads < 2) return "cpu";
  // The first match wins, and a missing GPU counts only from 8192 MiB, where adding one would lift
  // the machine to tier 3.
  if (!p.gpu.available && p.ram.total_mb >= 8192) return "gpu";
  if (p.storage.free_gb < 5) return "storage";
  return "none";
}

}  // namespace zuvo::evolution
