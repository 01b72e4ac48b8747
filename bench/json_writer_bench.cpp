// Throughput of the project's JSON writer against nlohmann's own dump(), and of json_parse (with its
// depth check) against the library's plain parse, on a task-list-like document.
#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

// The records differ only in the number that ends the title. That title mixes Chinese text, angle
// brackets and an ampersand, so a writer's escaping and UTF-8 handling are exercised along with
// numbers and nesting.
zuvo::Json make_document(int records) {
  zuvo::Json list = zuvo::Json::array();
  for (int i = 0; i < records; ++i) {
    zuvo::Json r;
    r["id"] = "a1b2c3d4";
    r["title"] = "整理本周的会议纪要 <weekly> & notes #" + std::to_string(i);
    r["status"] = "completed";
    r["progress"] = 100;
    r["score"] = 0.75;
    r["created_at"] = "2026-12-14T09:26:51.123456789+08:00";
    // The library reads a braced list of pairs that each start with a string as an object, so this
    // is an array of two objects, such as {"tool":"shell_exec","ok":true}.
    r["steps"] = zuvo::Json::array({{{"tool", "shell_exec"}, {"ok", true}}, {{"tool", "read_file"}, {"ok", false}}});
    list.push_back(std::move(r));
  }
  return list;
}

void BM_JsonDumpPretty(benchmark::State& state) {
  const zuvo::Json doc = make_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zuvo::json_dump_pretty(doc);
    // Throughput is counted in bytes of output, so each writer is rated by the length of its own
    // text.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonDumpPretty)->Arg(1000);

// The library's own writer (which throws on invalid UTF-8) as the reference figure.
void BM_NlohmannDumpPretty(benchmark::State& state) {
  const zuvo::Json doc = make_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Two-space indent with non-ASCII text left as it is. The replace handler makes this call
    // substitute U+FFFD for invalid UTF-8.
    std::string out = doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpPretty)->Arg(1000);

void BM_JsonParse(benchmark::State& state) {
  // The compact text is made once outside the loop, the same way as for BM_NlohmannParse, so both
  // parsers read the same input and the writer's cost is left out.
  const std::string text = zuvo::json_dump(make_document(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto parsed = zuvo::json_parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_JsonParse)->Arg(1000);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = zuvo::json_dump(make_document(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // With exceptions off, a parse error would give a discarded value instead of throwing.
    zuvo::Json parsed = zuvo::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_NlohmannParse)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
