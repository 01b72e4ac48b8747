// What hiding the program's secrets costs the texts that leave it: a tool's result of 1 MB (a
// file or a command's output of prose and JSON) and a log line of 200 bytes, against 20 or 200
// held keys (names view, as the model is shown them). One key stands in the result, written as a
// JSON file writes it; the rest of the text holds none. "MakeMasker" is what making the masker
// costs, as each model request and tool result does.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/secret_masker.h"

namespace {

zuvo::KnownSecrets held(int count) {
  zuvo::KnownSecrets s;
  for (int i = 0; i < count; ++i) {
    const auto bits = 0x9e3779b97f4a7c15ull * static_cast<unsigned long long>(i + 1);
    s.add(fmt::format("svc.{}.api_key", i), fmt::format("sk-{:016x}-{:08x}", bits, bits >> 20));
  }
  return s;
}

std::string text_of(std::size_t bytes, const zuvo::KnownSecrets& secrets) {
  std::string text;
  while (text.size() < bytes) {
    text += R"({"line": "The quarterly report lists the passes, quoted words and notes on the plan for 2026."}
)";
  }
  text.insert(text.size() / 2, R"({"api_key": ")" + secrets.values.front().value + R"("})" + "\n");
  return text;
}

void BM_MaskToolResult(benchmark::State& state) {
  const zuvo::KnownSecrets secrets = held(static_cast<int>(state.range(0)));
  const zuvo::SecretMasker masker(secrets, zuvo::SecretView::kNames);
  const std::string text = text_of(static_cast<std::size_t>(state.range(1)), secrets);
  for (auto _ : state) benchmark::DoNotOptimize(masker.masked(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MaskToolResult)->ArgsProduct({{20, 200}, {200, 1 << 20}})->Unit(benchmark::kMicrosecond);

// A masker is made anew for each model request and tool result from the secrets gathered then.
void BM_MakeMasker(benchmark::State& state) {
  const zuvo::KnownSecrets secrets = held(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zuvo::SecretMasker(secrets, zuvo::SecretView::kNames).empty());
}
BENCHMARK(BM_MakeMasker)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
