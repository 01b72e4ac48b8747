#include "evolution/tier_evaluator.h"

#include <gtest/gtest.h>

namespace zuvo::evolution {
namespace {

HardwareProfile machine(std::uint64_t total_mb, bool gpu, std::int64_t threads = 8, double free_gb = 120,
                        bool internet = true) {
  HardwareProfile p;
  p.ram.total_mb = total_mb;
  p.gpu.available = gpu;
  p.cpu.threads = threads;
  p.storage.free_gb = free_gb;
  p.network.has_internet = internet;
  return p;
}

TEST(TierEvaluatorTest, TierRuleEdges) {
  struct Case {
    std::uint64_t mb;
    bool gpu;
    int tier;
    const char* name;
  };
  const Case cases[] = {
      {8192, true, 3, "Tiger"}, {8191, true, 2, "Cat"},   {2048, false, 2, "Cat"},    {2047, false, 1, "Kitten"},
      {1024, false, 1, "Kitten"}, {1023, false, 0, "Seed"}, {512, true, 2, "Cat"},     {0, false, 0, "Seed"},
      {0, true, 2, "Cat"},      {65536, false, 2, "Cat"},
  };
  for (const Case& c : cases) {
    HardwareProfile p = machine(c.mb, c.gpu);
    p.tier = -1;
    auto [tier, caps] = evaluate_tier(p);
    EXPECT_EQ(tier, c.tier) << c.mb << " MiB, gpu " << c.gpu;
    EXPECT_EQ(p.tier, c.tier) << "the tier is written into the profile";
    EXPECT_EQ(caps.tier, c.tier);
    EXPECT_EQ(caps.name, c.name);
  }
}

TEST(TierEvaluatorTest, TableRowsAndUnknownNumbers) {
  struct Case {
    int asked;
    int tier;
    const char* name;
    const char* emoji;
    int concurrency;
    int working_mem;
    std::vector<std::string> features;
  };
  const Case cases[] = {
      {0, 0, "Seed", "🌱", 2, 10, {"cli", "telegram"}},
      {1, 1, "Kitten", "🐱", 3, 20, {"cli", "telegram"}},
      {2, 2, "Cat", "🐈", 8, 50, {"cli", "telegram", "discord", "agent_swarms"}},
      {3, 3, "Tiger", "🐯", 32, 50, {"cli", "telegram", "discord", "wechat", "agent_swarms", "voice", "webui"}},
      {4, 4, "Nine Lives", "✨", 64, 200,
       {"cli", "telegram", "discord", "wechat", "agent_swarms", "voice", "webui", "p2p_market", "distributed_memory"}},
      {7, 0, "Seed", "🌱", 2, 10, {"cli", "telegram"}},
      {-1, 0, "Seed", "🌱", 2, 10, {"cli", "telegram"}},
  };
  for (const Case& c : cases) {
    const tiers::TierCapabilities row = tiers::get_capabilities(c.asked);
    EXPECT_EQ(row.tier, c.tier) << c.asked;
    EXPECT_EQ(row.name, c.name) << c.asked;
    EXPECT_EQ(row.emoji, c.emoji) << c.asked;
    EXPECT_EQ(row.max_concurrency, c.concurrency) << c.asked;
    EXPECT_EQ(row.max_working_mem, c.working_mem) << c.asked;
    EXPECT_EQ(row.features, c.features) << c.asked;
  }
  EXPECT_EQ(tiers::get_capabilities(2).memory_mode, "hybrid_vector");
  EXPECT_EQ(tiers::get_capabilities(3).llm_mode, "local_70b");
  EXPECT_EQ(tiers::get_capabilities(1).default_model, "gpt-4o-mini");

  // Each call hands out its own copy.
  tiers::TierCapabilities changed = tiers::get_capabilities(2);
  changed.features.push_back("extra");
  EXPECT_EQ(tiers::get_capabilities(2).features.size(), 4u);
}

TEST(TierEvaluatorTest, ScoreAndBottleneck) {
  struct Case {
    const char* what;
    HardwareProfile p;
    double score;
    const char* bottleneck;
  };
  HardwareProfile big_card = machine(40 * 1024, true, 32, 200);
  big_card.gpu.memory_mb = 8192;
  HardwareProfile mid_card = machine(40 * 1024, true, 32, 200);
  mid_card.gpu.memory_mb = 4096;
  const Case cases[] = {
      {"16 GiB, 8 threads, card, 120 GB free, internet", machine(16384, true), 80, "none"},
      {"the same without the card", machine(16384, false), 60, "gpu"},
      {"every maximum", big_card, 100, "none"},
      {"4 GiB card memory", mid_card, 95, "none"},
      {"memory reading failed", machine(0, false, 8, 120, true), 2 + 20 + 10 + 5, "memory"},
      {"memory failed, card present", machine(0, true, 8, 120, true), 2 + 20 + 20 + 10 + 5, "memory"},
      {"thread count unreadable", machine(4096, false, 0, 120, false), 15 + 5 + 10, "cpu"},
      {"exactly 1 GiB is not a memory bottleneck", machine(1024, false, 1, 120, false), 5 + 5 + 10, "cpu"},
      {"1023 MiB is", machine(1023, false, 16, 120, false), 2 + 25 + 10, "memory"},
      {"exactly 5 GB free is not a storage bottleneck", machine(4096, false, 4, 5.0, false), 15 + 15 + 2, "none"},
      {"just under 5 GB free", machine(4096, false, 4, 4.99, false), 15 + 15 + 2, "storage"},
      {"8 GiB without card is a gpu bottleneck before storage", machine(8192, false, 2, 1, false), 20 + 10 + 2, "gpu"},
      {"the least a machine scores", machine(100, false, 1, 0, false), 9, "memory"},
      {"free space edges", machine(2048, false, 2, 10, false), 10 + 10 + 5, "none"},
      {"50 GB free", machine(2048, false, 2, 50, false), 10 + 10 + 10, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(compute_score(c.p), c.score) << c.what;
    EXPECT_EQ(identify_bottleneck(c.p), c.bottleneck) << c.what;
  }
}

}  // namespace
}  // namespace zuvo::evolution
