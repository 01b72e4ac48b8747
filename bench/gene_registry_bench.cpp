// Lineage and fitness queries over 10,000 skill genes: ancestors and descendants of random genes
// in a fork tree (each gene forked from gene (i-1)/2), the lineage text, a top-ten fitness
// ranking and the registry statistics; and the worst case, the ancestors of the last gene of one
// 10,000-long chain. Gene files are written straight to a temporary folder and loaded once; the
// counters give p50 and p99 per query in microseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/logger.h"
#include "bench_stats.h"
#include "genome/gene_registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using zuvo::genome::GeneRegistry;
using zuvo::genome::SkillGene;

constexpr int kGenes = 10000;

std::string gene_name(int i) { return "g" + std::to_string(i); }

// Writes the gene files: `parent_of(i)` is gene i's parent (-1: none).
void plant_genes(const fs::path& data_dir, const std::function<int(int)>& parent_of) {
  fs::create_directories(data_dir / "genes");
  std::vector<std::vector<std::string>> children(kGenes);
  for (int i = 0; i < kGenes; ++i) {
    if (parent_of(i) >= 0) children[static_cast<std::size_t>(parent_of(i))].push_back(gene_name(i));
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < kGenes; ++i) {
    SkillGene g;
    g.gene_id = gene_name(i);
    g.skill_id = "skill-" + std::to_string(i);
    g.version = "1.0.0";
    if (parent_of(i) >= 0) g.lineage.parent_skills = {gene_name(parent_of(i))};
    g.lineage.children = children[static_cast<std::size_t>(i)];
    g.lineage.fork_count = static_cast<int64_t>(g.lineage.children.size());
    g.fitness.success_rate = unit(rng);
    g.fitness.user_rating = 5 * unit(rng);
    g.fitness.overall_fitness = zuvo::genome::compute_overall_fitness(g.fitness);
    g.economics.total_installs = static_cast<int64_t>(1000 * unit(rng));
    std::ofstream(data_dir / "genes" / (g.gene_id + ".json"), std::ios::binary) << zuvo::genome::encode_gene_file(g);
  }
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = zuvo::bench::percentile(us, 0.50);
  state.counters["p99_us"] = zuvo::bench::percentile(us, 0.99);
}

// One registry per shape, loaded once for all benchmarks of that shape.
GeneRegistry& tree_registry() {
  static zuvo::testing::TempDir dir;
  static std::unique_ptr<GeneRegistry> reg = [] {
    plant_genes(dir.path(), [](int i) { return i == 0 ? -1 : (i - 1) / 2; });
    return std::make_unique<GeneRegistry>(dir.path(), zuvo::real_env(zuvo::discard_logger()));
  }();
  return *reg;
}

GeneRegistry& chain_registry() {
  static zuvo::testing::TempDir dir;
  static std::unique_ptr<GeneRegistry> reg = [] {
    plant_genes(dir.path(), [](int i) { return i - 1; });
    return std::make_unique<GeneRegistry>(dir.path(), zuvo::real_env(zuvo::discard_logger()));
  }();
  return *reg;
}

template <typename Query>
void run_timed(benchmark::State& state, Query query) {
  std::vector<double> us;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, kGenes - 1);
  for (auto _ : state) {
    const std::string id = gene_name(pick(rng));
    const auto start = SteadyClock::now();
    benchmark::DoNotOptimize(query(id));
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  report(state, us);
}

void BM_Ancestors(benchmark::State& state) {
  GeneRegistry& reg = tree_registry();
  run_timed(state, [&](const std::string& id) { return reg.get_ancestors(id); });
}
void BM_Descendants(benchmark::State& state) {
  GeneRegistry& reg = tree_registry();
  run_timed(state, [&](const std::string& id) { return reg.get_descendants(id); });
}
void BM_LineageTree(benchmark::State& state) {
  GeneRegistry& reg = tree_registry();
  run_timed(state, [&](const std::string& id) { return reg.lineage_tree(id); });
}
void BM_FitnessTopTen(benchmark::State& state) {
  GeneRegistry& reg = tree_registry();
  run_timed(state, [&](const std::string&) { return reg.fitness_ranking(10); });
}
void BM_Stats(benchmark::State& state) {
  GeneRegistry& reg = tree_registry();
  run_timed(state, [&](const std::string&) { return reg.stats().total_genes; });
}
void BM_ChainAncestorsWorstCase(benchmark::State& state) {
  GeneRegistry& reg = chain_registry();
  run_timed(state, [&](const std::string&) { return reg.get_ancestors(gene_name(kGenes - 1)); });
}

BENCHMARK(BM_Ancestors)->Iterations(20000);
BENCHMARK(BM_Descendants)->Iterations(20000);
BENCHMARK(BM_LineageTree)->Iterations(20000);
BENCHMARK(BM_FitnessTopTen)->Iterations(2000);
BENCHMARK(BM_Stats)->Iterations(2000);
BENCHMARK(BM_ChainAncestorsWorstCase)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
