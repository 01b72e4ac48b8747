// Rendering a persona template: every message renders it, so the time must grow in step with the
// template's size (100 KB with 2,000 placeholders is the large case).
#include <benchmark/benchmark.h>

#include <string>

#include "core/identity/prompt_template.h"

namespace {

std::string make_template(int placeholders) {
  std::string text;
  for (int i = 0; i < placeholders; ++i) {
    text += "You are {{.Name}}, a careful assistant. Keep answers short and kind.\n";
    if (i % 4 == 0) text += "{{if .Tier}}Tier {{.Tier}} tools are ready.{{end}}\n";
  }
  return text;
}

void BM_RenderPersonaTemplate(benchmark::State& state) {
  const std::string text = make_template(static_cast<int>(state.range(0)));
  zuvo::core::TemplateData data;
  data.type_name = "PromptData";
  data.fields = {{"Name", std::string("Zuvo")}, {"Tier", int64_t{3}}};
  for (auto _ : state) {
    auto out = zuvo::core::render_template(text, data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["template_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RenderPersonaTemplate)->Arg(500)->Arg(1300)->Arg(5200);

}  // namespace

BENCHMARK_MAIN();
