// What asking for the held secrets costs a tool result: the settings (200 keys, a few of them
// connection strings with passwords), 20 model providers and a data folder with 30 backups and
// kept settings files. "Unchanged" asks with nothing changed since the last gathering (the cached
// answer); "Changed" sets a setting and touches the backups folder before each ask, so every ask
// gathers and lists again, as every ask did before the cache (the baseline). The figure is the one against the other in the same run.
// "FileEdited" writes the provider file by hand before each ask: the settings files are read again
// and every ask gathers (what a hand edit costs the next tool result). "DoorCheck" is what the
// outbound door costs a small request while it follows the gathering (nothing changed, the usual
// case), "DoorCheckLongRequest" the same for a 1 MB request; "DoorCheckUnbound" the same check with
// nothing bound, the baseline.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/secret_values.h"
#include "app/setting_secret_hosts.h"
#include "base/files.h"
#include "config/config_store.h"
#include "llm/provider_store.h"
#include "net/secret_hosts.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSettings = 200;
constexpr int kProviders = 20;
constexpr int kBackups = 30;

struct GatheringBench {
  fs::path dir = fs::temp_directory_path() / fmt::format("zuvo-secret-gathering-bench-{}", ::getpid());
  zuvo::FakeClock clock;
  zuvo::testing::LogCapture log;
  zuvo::config::ConfigStore settings{[](const std::string&) { return std::optional<std::string>(); }};
  std::shared_ptr<zuvo::llm::ProviderConfigStore> providers;
  zuvo::app::SecretValues values;
  zuvo::app::ChangedSecretValues changed;

  GatheringBench() {
    fs::create_directories(dir / "backups");
    for (int i = 0; i < kSettings; ++i) {
      const std::string value = i % 20 == 0 ? fmt::format("postgres://u{}:Pg-pass-{:04}@db{}:5432/zuvo?sslmode=require", i, i, i)
                                            : fmt::format("value-{}", i);
      (void)settings.set(fmt::format("bench.item{}.{}", i, i % 7 == 0 ? "api_key" : "text"), zuvo::config::ConfigValue(value));
    }
    providers = std::make_shared<zuvo::llm::ProviderConfigStore>(dir / "llm_router.json",
                                                                  zuvo::testing::test_env(clock, log.logger()));
    for (int i = 0; i < kProviders; ++i) {
      (void)providers->upsert_provider({.id = fmt::format("p{}", i), .base_url = fmt::format("https://m{}.example/v1", i),
                                        .api_key = fmt::format("sk-provider-{:04}-0123456789", i)});
    }
    for (int i = 0; i < kBackups; ++i) {
      const fs::path folder = dir / "backups" / fmt::format("pre-update-202601{:02}-000000", i + 1);
      fs::create_directories(folder);
      (void)zuvo::write_file(folder / "config.yaml", fmt::format("llm:\n  api_key: sk-backup-{:04}-0123456789\n", i));
      (void)zuvo::write_file(dir / fmt::format("config.yaml.bak-{:02}", i), "llm:\n  api_key: sk-kept-0123456789\n");
    }
    auto gathering = zuvo::app::gather_secrets({.settings = settings, .providers = providers, .data_dir = dir});
    values = std::move(gathering.values);
    changed = std::move(gathering.changed);
  }
  ~GatheringBench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_SecretsUnchanged(benchmark::State& state) {
  GatheringBench bench;
  for (auto _ : state) benchmark::DoNotOptimize(bench.values().values.size());
}
BENCHMARK(BM_SecretsUnchanged)->Unit(benchmark::kMicrosecond);

void BM_SecretsChanged(benchmark::State& state) {
  GatheringBench bench;
  int n = 0;
  for (auto _ : state) {
    (void)bench.settings.set("bench.moving.text", zuvo::config::ConfigValue(fmt::format("v{}", ++n)));
    std::error_code ec;
    fs::last_write_time(bench.dir / "backups", fs::file_time_type::clock::now(), ec);
    benchmark::DoNotOptimize(bench.values().values.size());
  }
}
BENCHMARK(BM_SecretsChanged)->Unit(benchmark::kMicrosecond);

void BM_SecretsFileEdited(benchmark::State& state) {
  GatheringBench bench;
  const auto on_disk = zuvo::read_file(bench.dir / "llm_router.json");
  if (!on_disk) {
    state.SkipWithError("no provider file");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    (void)zuvo::write_file(bench.dir / "llm_router.json", fmt::format("{}\n{}", *on_disk, std::string(++n % 2, ' ')));
    benchmark::DoNotOptimize(bench.values().values.size());
  }
}
BENCHMARK(BM_SecretsFileEdited)->Unit(benchmark::kMicrosecond);

zuvo::Status door_check(std::string_view body = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})") {
  zuvo::net::Headers headers;
  headers.set("Authorization", "Bearer sk-provider-0003-0123456789");
  return zuvo::net::process_secret_hosts().check("m3.example", 443, "https://m3.example/v1/chat/completions", headers,
                                                 body);
}

void BM_DoorCheck(benchmark::State& state) {
  GatheringBench bench;
  zuvo::app::BoundSettingSecrets bound(bench.settings);
  bound.follow(bench.changed);
  if (!door_check()) {
    state.SkipWithError("the provider's own request was refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(door_check());
}
BENCHMARK(BM_DoorCheck)->Unit(benchmark::kMicrosecond);

// A long conversation's request: 1 MB of prose with escapes, as a model request carries it.
void BM_DoorCheckLongRequest(benchmark::State& state) {
  GatheringBench bench;
  zuvo::app::BoundSettingSecrets bound(bench.settings);
  bound.follow(bench.changed);
  std::string body = R"({"model":"m","messages":[{"role":"user","content":")";
  while (body.size() < (1u << 20)) body += R"(The quarterly report lists the passes, \"quoted\" words and notes on the plan for 2026. )";
  body += R"("}]})";
  if (!door_check(body)) {
    state.SkipWithError("the provider's own request was refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(door_check(body));
}
BENCHMARK(BM_DoorCheckLongRequest)->Unit(benchmark::kMillisecond);

void BM_DoorCheckUnbound(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(door_check());
}
BENCHMARK(BM_DoorCheckUnbound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
