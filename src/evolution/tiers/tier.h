// The capability tier table: what the agent allows itself on a machine of each tier (messages
// handled at once, working-memory size, the features it shows). Five rows, 0 "Seed" to
// 4 "Nine Lives"; the tier rules (evolution/tier_evaluator.h) assign 0 to 3. Constant data;
// thread-safe.
#pragma once

#include <string>
#include <vector>

namespace zuvo::evolution::tiers {

struct TierCapabilities {
  int tier = 0;
  std::string name;
  std::string emoji;
  int max_concurrency = 0;
  std::string llm_mode;       // informative only
  std::string default_model;  // informative only
  std::string memory_mode;    // informative only
  int max_working_mem = 0;    // messages
  std::vector<std::string> features;
};

// A fresh copy of the row of `tier`; any number other than 1 to 4 gives the "Seed" row (tier 0).
TierCapabilities get_capabilities(int tier);

}  // namespace zuvo::evolution::tiers
