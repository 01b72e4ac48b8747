// Writing the settings back with many keys in one section: the store's nested tree, rendered as
// YAML and as JSON, alone and as the save does it (read the current file again, then render).
// The figure is how the time grows from 10k to 80k sibling keys: linear growth is the target.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <optional>
#include <string>

#include "config/config_store.h"

namespace {

using zuvo::config::ConfigFormat;
using zuvo::config::ConfigStore;

ConfigStore::EnvLookup no_environment() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// A settings file with `keys` keys in one section, written in `format`.
std::string sibling_file(int keys, ConfigFormat format) {
  std::string text = format == ConfigFormat::kJson ? "{\n  \"extra\": {\n" : "extra:\n";
  for (int i = 0; i < keys; ++i) {
    if (format == ConfigFormat::kJson) {
      text += fmt::format("    \"key{:06}\": \"value {}\"{}\n", i, i, i + 1 < keys ? "," : "");
    } else {
      text += fmt::format("  key{:06}: value {}\n", i, i);
    }
  }
  if (format == ConfigFormat::kJson) text += "  }\n}\n";
  return text;
}

ConfigFormat format_of(const benchmark::State& state) {
  return state.range(0) == 0 ? ConfigFormat::kYaml : ConfigFormat::kJson;
}

void BM_ConfigRenderSiblings(benchmark::State& state) {
  const ConfigFormat format = format_of(state);
  ConfigStore store(no_environment());
  if (!store.read_text(sibling_file(static_cast<int>(state.range(1)), format), format)) {
    state.SkipWithError("the settings file was refused");
    return;
  }
  for (auto _ : state) {
    auto text = store.render(format);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// What a save costs: the file is read again (another process may have changed it), then written.
void BM_ConfigSaveCycleSiblings(benchmark::State& state) {
  const ConfigFormat format = format_of(state);
  const std::string file = sibling_file(static_cast<int>(state.range(1)), format);
  ConfigStore store(no_environment());
  for (auto _ : state) {
    if (!store.read_text(file, format)) {
      state.SkipWithError("the settings file was refused");
      return;
    }
    auto text = store.render(format);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// Arguments: format (0 YAML, 1 JSON), number of sibling keys.
void sibling_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"json", "keys"})->Unit(benchmark::kMillisecond);
  for (int format : {0, 1})
    for (int keys : {10000, 80000}) b->Args({format, keys});
}

BENCHMARK(BM_ConfigRenderSiblings)->Apply(sibling_args);
BENCHMARK(BM_ConfigSaveCycleSiblings)->Apply(sibling_args);

}  // namespace

BENCHMARK_MAIN();
