// Vector store benchmarks: exact search over 10^4 and 10^5 documents of 384 and 768 elements (the
// embedding call excluded: the query vector is given), and loading such a collection from its
// folder. Beside each search, in the same iteration, the same number of vector bytes is read once
// by a plain summing loop, on one thread and in the same chunks on the same scan pool as the
// search: the memory-bandwidth floor. The figures are the ratios search/floor.
//
//   vector_store_bench          all four sizes (writes about 600 MB of document files to the temp folder)
//   vector_store_bench --small  only the 10^4 sets
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "base/files.h"
#include "base/logger.h"
#include "memory/vectorstore/document_file.h"
#include "memory/vectorstore/embedding.h"
#include "memory/vectorstore/scan_pool.h"
#include "memory/vectorstore/vector_db.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zuvo::memory::Collection;
using zuvo::memory::VectorDB;
using Clock = std::chrono::steady_clock;

constexpr int kTopK = 10;
// Floats per chunk of the store's parallel scan (kept in step with it).
constexpr std::size_t kFloatsPerChunk = std::size_t{1} << 18;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  zuvo::memory::normalize(v);
  return v;
}

// A collection of `n` documents of `dim` elements written as document files, then opened.
struct DataSet {
  zuvo::testing::TempDir dir;
  std::unique_ptr<VectorDB> db;
  std::shared_ptr<Collection> collection;
  std::vector<float> copy;  // the same number of vector bytes, for the floor reads
  double load_s = 0;
  double load_mb = 0;
  double live_mb = 0;

  DataSet(int n, std::size_t dim) {
    const fs::path root = dir.path() / "vectors";
    const fs::path folder = root / zuvo::memory::collection_folder_name("messages");
    if (!zuvo::make_dirs(folder, 0700)) throw std::runtime_error("make folder");
    if (!zuvo::write_file(folder / std::string(zuvo::memory::kCollectionRecordFile),
                          zuvo::memory::encode_collection_record({"messages", {}}))) {
      throw std::runtime_error("write record");
    }
    std::mt19937 rng(static_cast<uint32_t>(n + dim));
    for (int i = 0; i < n; ++i) {
      zuvo::memory::StoredDocument doc;
      doc.id = fmt::format("{:08x}-4a5b-4c6d-8e7f-{:012x}", i, i * 7919);
      doc.metadata = {{"chat_id", fmt::format("c-{}", i % 50)},
                      {"role", i % 2 ? "assistant" : "user"},
                      {"created_at", "2026-01-15T18:00:00+08:00"}};
      doc.vector = random_unit(rng, dim);
      doc.text = fmt::format("message {} about a few things people say to their agent during the day", i);
      // Plain writes: the fixture needs the format, not the store's per-add flush to disk.
      if (!zuvo::write_file(folder / zuvo::memory::document_file_name(doc.id), zuvo::memory::encode_document(doc))) {
        throw std::runtime_error("write document");
      }
    }
    const double before = rss_mb();
    const auto t0 = Clock::now();
    auto opened = VectorDB::open(root, zuvo::real_env(zuvo::discard_logger()));
    load_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!opened) throw std::runtime_error(opened.error().text());
    load_mb = rss_mb() - before;
    // What stays once the allocator gives back the load's transient buffers (file bytes, records).
    malloc_trim(0);
    live_mb = rss_mb() - before;
    db = std::move(*opened);
    auto c = db->get_or_create_collection("messages", {}, {});
    if (!c) throw std::runtime_error(c.error().text());
    collection = *c;
    if (collection->count() != n) throw std::runtime_error("documents missing after load");
    copy.resize(static_cast<std::size_t>(n) * dim);
    for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = static_cast<float>(i % 97) / 97.0F;
  }
};

DataSet& data_set(int n, std::size_t dim) {
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<DataSet>> sets;
  auto& slot = sets[{n, dim}];
  if (!slot) slot = std::make_unique<DataSet>(n, dim);
  return *slot;
}

float sum_range(const float* p, std::size_t begin, std::size_t end) {
  // The same sixteen partial sums as the dot product, over one array: a pure read of the bytes.
  float acc[16] = {};
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j) acc[j] += p[i + j];
  }
  float s = 0;
  for (; i < end; ++i) s += p[i];
  for (float a : acc) s += a;
  return s;
}

// Reads `v` once in `chunks` chunks on the scan pool, as a search scans its vectors.
float read_once(const std::vector<float>& v, std::size_t chunks) {
  std::vector<float> sums(chunks);
  const std::size_t size = (v.size() + chunks - 1) / chunks;
  zuvo::memory::scan_pool().run(chunks, [&](std::size_t c) {
    sums[c] = sum_range(v.data(), std::min(v.size(), c * size), std::min(v.size(), (c + 1) * size));
  });
  float s = 0;
  for (float x : sums) s += x;
  return s;
}

void BM_Search(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto dim = static_cast<std::size_t>(state.range(1));
  DataSet& ds = data_set(n, dim);
  const std::size_t max_chunks = 4 * (zuvo::memory::scan_pool().helpers() + 1);
  const std::size_t chunks = std::clamp<std::size_t>(ds.copy.size() / kFloatsPerChunk, 1, max_chunks);
  std::mt19937 rng(99);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 64; ++i) queries.push_back(random_unit(rng, dim));
  std::vector<double> search_us, floor_us, floor1_us;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto found = ds.collection->query_embedding(queries[i++ % queries.size()], kTopK);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(read_once(ds.copy, chunks));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(read_once(ds.copy, 1));
    const auto t3 = Clock::now();
    if (!found || found->size() != kTopK) {
      state.SkipWithError("search failed");
      break;
    }
    search_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    floor1_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  const double p50 = zuvo::bench::percentile(search_us, 0.5), p99 = zuvo::bench::percentile(search_us, 0.99);
  const double f50 = zuvo::bench::percentile(floor_us, 0.5), f1 = zuvo::bench::percentile(floor1_us, 0.5);
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["MB"] = static_cast<double>(ds.copy.size() * sizeof(float)) / (1 << 20);
  state.counters["search_p50_us"] = p50;
  state.counters["search_p99_us"] = p99;
  state.counters["floor_p50_us"] = f50;
  state.counters["floor_1thread_p50_us"] = f1;
  state.counters["ratio_p50"] = f50 > 0 ? p50 / f50 : 0;
  state.counters["ratio_1thread_p50"] = f1 > 0 ? p50 / f1 : 0;
}

void BM_Load(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto dim = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(data_set(n, dim).collection.get());
  DataSet& ds = data_set(n, dim);
  const double per = 100000.0 / n;
  state.counters["load_s"] = ds.load_s;
  state.counters["load_s_per_1e5"] = ds.load_s * per;
  state.counters["rss_MB"] = ds.load_mb;
  state.counters["rss_MB_per_1e5"] = ds.load_mb * per;
  state.counters["live_MB_per_1e5"] = ds.live_mb * per;
  state.counters["vectors_MB_per_1e5"] = static_cast<double>(ds.copy.size() * sizeof(float)) / (1 << 20) * per;
}

}  // namespace

int main(int argc, char** argv) {
  bool small = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      small = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::vector<int> sizes{10000};
  if (!small) sizes.push_back(100000);
  for (int n : sizes) {
    for (int dim : {384, 768}) {
      benchmark::RegisterBenchmark("BM_Load", BM_Load)->Args({n, dim})->Iterations(1)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_Search", BM_Search)
          ->Args({n, dim})
          ->Iterations(n >= 100000 ? 300 : 2000)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
