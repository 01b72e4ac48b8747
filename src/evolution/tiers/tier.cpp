/*
 * Holds one builder function per tier and picks among them by number, building a new value on each
 * call so that callers may change theirs freely.
 */
#include "evolution/tiers/tier.h"

namespace zuvo::evolution::tiers {
namespace {

TierCapabilities tier0_seed() {
  // The values are matched to TierCapabilities by position, here and in the other rows. Reordering
  // the struct's fields would silently swap neighbouring strings, such as llm_mode and
  // default_model.
  return {0, "Seed", "🌱", 2, "remote_only", "gpt-4o-mini", "bm25_only", 10, {"cli", "telegram"}};
}

TierCapabilities tier1_kitten() {
  return {1, "Kitten", "🐱", 3, "remote_plus_local_small", "gpt-4o-mini", "bm25_fts5", 20, {"cli", "telegram"}};
}

TierCapabilities tier2_cat() {
  return {2,  "Cat", "🐈", 8, "remote_plus_local_7b", "gpt-4o", "hybrid_vector",
          50, {"cli", "telegram", "discord", "agent_swarms"}};
}

TierCapabilities tier3_tiger() {
  return {3,  "Tiger", "🐯", 32, "local_70b", "gpt-4o", "full_vector",
          50, {"cli", "telegram", "discord", "wechat", "agent_swarms", "voice", "webui"}};
}

TierCapabilities tier4_nine_lives() {
  return {4,
          "Nine Lives",
          "✨",
          64,
          "distributed",
          "gpt-4o",
          "distributed_vector",
          200,
          {"cli", "telegram", "discord", "wechat", "agent_swarms", "voice", "webui", "p2p_market",
           "distributed_memory"}};
}

}  // namespace

TierCapabilities get_capabilities(int tier) {
  switch (tier) {
    case 1: return tier1_kitten();
    case 2: return tier2_cat();
    case 3: return tier3_tiger();
    case 4: return tier4_nine_lives();
    // Tier 0 and numbers outside the table, such as -1 or 5, end here and get the most modest row.
    default: return tier0_seed();
  }
}

}  // namespace zuvo::evolution::tiers
