// The text search of a delete: a clear of a chat of code snippets (which share most of their pieces:
// indentation, braces, common lines) looked for in one large tool result of code. Figures:
//  - BM_LookFor/<cleared>/<result bytes>: found_in() over the whole result (nothing of the snippets
//    in it, so every position is read), the search a running handling makes before its next round;
//  - BM_Build/<cleared>: making the search from the cleared texts, the part a clear itself pays;
//  - BM_LookForShort/<cleared>: found_in() over 1 MB that repeats, every 64 bytes, the start all
//    the cleared short messages share (each position then weighs the whole ones it may begin);
//  - BM_LookForCut/<cleared>: found_in_cut() of a 500-byte step result, as a task record is read.
//
//   repeated_text_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/repeated_text.h"

namespace {

using zuvo::RepeatedText;

// A code snippet of about a kilobyte, distinct from the others only in its names and numbers.
std::string snippet(int n) {
  std::string out = fmt::format("#include <stdio.h>\n#include <stdlib.h>\n\nstatic int table_{}[64];\n\n", n);
  for (int f = 0; f < 6; ++f) {
    out += fmt::format("int step_{}_{}(int value) {{\n    for (int i = 0; i < 64; ++i) {{\n        if (table_{}[i] == value) {{\n"
                       "            return i + {};\n        }}\n    }}\n    return -1;\n}}\n\n",
                       n, f, n, n * 7 + f);
  }
  return out;
}

// Code of the same shape, none of it a snippet's.
std::string result_of(std::size_t bytes) {
  std::string out;
  for (int n = 0; out.size() < bytes; ++n) {
    out += fmt::format("int other_{}(int value) {{\n    for (int i = 0; i < 64; ++i) {{\n        if (list_{}[i] == value) {{\n"
                       "            return i - {};\n        }}\n    }}\n    return -1;\n}}\n\n",
                       n, n % 97, n);
  }
  out.resize(bytes);
  return out;
}

std::vector<std::string> snippets(int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) out.push_back(snippet(n));
  return out;
}

void BM_LookFor(benchmark::State& state) {
  const RepeatedText texts(snippets(static_cast<int>(state.range(0))));
  const std::string result = result_of(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(texts.found_in(result));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Build(benchmark::State& state) {
  const std::vector<std::string> given = snippets(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const RepeatedText texts(given);
    benchmark::DoNotOptimize(texts.empty());
  }
}

void BM_LookForShort(benchmark::State& state) {
  std::vector<std::string> given;
  for (int n = 0; n < state.range(0); ++n) given.push_back(fmt::format("please check the build log of the nightly run number {} today", n));
  const RepeatedText texts(given);
  std::string result;
  for (int n = 0; result.size() < (1U << 20); ++n) result += fmt::format("please check the build log of the nightly run number x{}\n", n);
  for (auto _ : state) benchmark::DoNotOptimize(texts.found_in(result));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(result.size()));
}

void BM_LookForCut(benchmark::State& state) {
  const RepeatedText texts(snippets(static_cast<int>(state.range(0))));
  const std::string step = result_of(500) + "...";
  benchmark::DoNotOptimize(texts.found_in_cut(step));  // its starts are made on first use
  for (auto _ : state) benchmark::DoNotOptimize(texts.found_in_cut(step));
}

BENCHMARK(BM_LookFor)->Args({10000, 1 << 20})->Args({1000, 10 << 20})->Args({1000, 1 << 20})->Args({2, 1 << 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookForShort)->Arg(2)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookForCut)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
