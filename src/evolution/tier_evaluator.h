// The tier rules: a HardwareProfile's capability tier, its hardware score out of 100 and the name
// of its bottleneck. Memory means ram.total_mb (MiB); "a GPU" means gpu.available. Pure functions
// (evaluate_tier also writes the tier into the profile it is given); thread-safe.
#pragma once

#include <string>
#include <utility>

#include "evolution/hardware_profile.h"
#include "evolution/tiers/tier.h"

namespace zuvo::evolution {

// Tier 3 with at least 8192 MiB and a GPU; else tier 2 with at least 2048 MiB or a GPU; else
// tier 1 with at least 1024 MiB; else tier 0.
int classify_tier(const HardwareProfile& p);
// Sets p.tier and gives the tier with its table row.
std::pair<int, tiers::TierCapabilities> evaluate_tier(HardwareProfile& p);
// Memory, processor, graphics, free-space and internet points, capped at 100.
double compute_score(const HardwareProfile& p);
// "memory", "cpu", "gpu", "storage" or "none".
std::string identify_bottleneck(const HardwareProfile& p);

}  // namespace zuvo::evolution
