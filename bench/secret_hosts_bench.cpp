// The check every outgoing request passes: a request to a host none of the known secrets is bound
// to, so that each secret is looked for in the whole request (the worst case; a secret bound to the
// request's host is not read for). Figures:
//  - BM_Check/<secrets>/<body bytes>: one check of a request with a bearer header, a query and a
//    body of model-request text (a chat turn of 64 KB, a long conversation of 1 MB, an upload of 4 MB); 0 secrets is the
//    registry a program without keys has.
//
//   secret_hosts_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "net/secret_hosts.h"

namespace {

using zuvo::net::process_secret_hosts;
using zuvo::net::SecretBinding;

std::string body_of(std::size_t bytes) {
  std::string out = R"({"model":"m","messages":[)";
  for (int n = 0; out.size() < bytes; ++n) {
    out += fmt::format(R"({{"role":"user","content":"turn {} of the talk, sk-like words and keys {}"}},)", n, n * 31);
  }
  return out + "]}";
}

void BM_Check(benchmark::State& state) {
  const auto secrets = static_cast<int>(state.range(0));
  std::vector<SecretBinding> bindings;
  for (int i = 0; i < secrets; ++i) {
    bindings.push_back({fmt::format("setting.{}", i), fmt::format("sk-{:032x}", 0x9e3779b97f4a7c15ull * (i + 1)),
                        fmt::format("https://host-{}.example/v1", i)});
  }
  process_secret_hosts().bind("bench", std::move(bindings));
  const std::string body = body_of(static_cast<std::size_t>(state.range(1)));
  zuvo::net::Headers headers;
  headers.set("Authorization", "Bearer sk-not-a-known-one-0000000000");
  headers.set("Content-Type", "application/json");
  for (auto _ : state) {
    auto st = process_secret_hosts().check("elsewhere.example", 443, "https://elsewhere.example/v1/chat?x=1", headers,
                                           body);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  process_secret_hosts().clear();
}
BENCHMARK(BM_Check)->ArgsProduct({{0, 10, 50}, {64 << 10, 1 << 20, 4 << 20}});

}  // namespace

BENCHMARK_MAIN();
