// What putting secrets back costs a write: write_file overwriting a file of about 1 MiB with the
// same text, sent with its 4,000 secrets written out (the baseline: nothing to put back), sent with
// each as its placeholder (values whose forms are all alike), and sent with placeholders of values
// whose JSON form differs from the raw one (the stored text is masked to tell the form). The
// figure is each time against the baseline in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/files.h"
#include "base/json.h"
#include "tools/write_file.h"

namespace {

namespace fs = std::filesystem;
using zuvo::Context;
using zuvo::KnownSecrets;

constexpr int kSecrets = 50;
constexpr int kLines = 4000;  // one secret a line, about 250 bytes a line

// The secrets: keys without escapes, or (`escaped`) keys holding a quote and a backslash.
KnownSecrets bench_secrets(bool escaped) {
  KnownSecrets s;
  for (int i = 0; i < kSecrets; ++i) {
    s.add(fmt::format("svc.{}.api_key", i), escaped ? fmt::format("sk-\"q\\{:04}-bench-key-0123456789", i)
                                                    : fmt::format("sk-{:04}-bench-key-0123456789", i));
  }
  return s;
}

// The file's text as stored (`named` false) or as the model sends it back (`named` true): JSON
// lines each holding one secret, JSON-escaped.
std::string bench_text(const KnownSecrets& secrets, bool named) {
  std::string text;
  const std::string filler(180, 'x');
  for (int line = 0; line < kLines; ++line) {
    const zuvo::NamedSecret& s = secrets.values[static_cast<std::size_t>(line % kSecrets)];
    const std::string value = named ? fmt::format("[secret:{}]", s.name) : zuvo::json_dump(zuvo::Json(s.value)).substr(1);
    text += fmt::format("{{\"line\": {}, \"note\": \"{}\", \"key\": \"{}", line, filler, value);
    if (named) text += "\"";
    text += "}\n";
  }
  return text;
}

struct BenchFolder {
  fs::path path = fs::temp_directory_path() / fmt::format("zuvo-secret-names-bench-{}", ::getpid());
  BenchFolder() { fs::create_directories(path); }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Arguments: 0 the secrets written out, 1 placeholders, 2 placeholders of values with escapes.
void BM_WriteFileSecrets(benchmark::State& state) {
  const bool escaped = state.range(0) == 2;
  const KnownSecrets secrets = bench_secrets(escaped);
  const std::string stored = bench_text(secrets, false);
  const std::string sent = state.range(0) == 0 ? stored : bench_text(secrets, true);
  BenchFolder folder;
  const fs::path file = folder.path / "keys.jsonl";
  if (!zuvo::write_file(file, stored)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const zuvo::tools::WriteFileTool tool(folder.path, zuvo::tools::FileAccessPolicy::for_data_dir(folder.path / "data"));
  const Context ctx = zuvo::with_call_secrets(Context::background(), [&secrets] { return secrets; });
  const std::string args = zuvo::json_dump(zuvo::Json{{"path", file.string()}, {"content", sent}});
  for (auto _ : state) {
    auto out = tool.execute(ctx, args);
    if (!out || !out->starts_with("Written")) {
      state.SkipWithError(out ? out->c_str() : out.error().text().c_str());
      return;
    }
  }
  auto written = zuvo::read_file(file);
  if (!written || *written != stored) state.SkipWithError("the file does not hold the secrets");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sent.size()));
}

BENCHMARK(BM_WriteFileSecrets)->ArgName("named")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
