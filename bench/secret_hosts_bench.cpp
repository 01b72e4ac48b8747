// The check every outgoing request passes: a request to a host none of the known secrets is bound
// to, so that each secret is looked for in the whole request, in each of its forms (the worst case;
// a secret bound to the request's host is not read for). Figures:
//  - BM_Check/<secrets>/<body bytes>: one check of a request with a bearer header, a query and a
//    body of model-request text (a chat turn of 64 KB, a long conversation of 1 MB, an upload of
//    4 MB) against keys as services issue them; 0 secrets is the registry a program without keys has.
//  - BM_CheckPasswords/50/<body bytes>: the same against short passwords whose runs of letters and
//    digits are short, so the text holds the piece searched for first often.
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

// A key as services issue them, or a password of the owner's: letters and digits cut by
// punctuation into short runs (each searched for first), so the text matches one often.
std::string secret_of(int i, bool password) {
  const auto bits = 0x9e3779b97f4a7c15ull * static_cast<unsigned long long>(i + 1);
  if (!password) return fmt::format("sk-{:032x}", bits);
  return fmt::format("t{}!e@{}#s ${}", bits % 97, bits % 89, bits % 83);
}

void run_check(benchmark::State& state, bool passwords) {
  const auto secrets = static_cast<int>(state.range(0));
  std::vector<SecretBinding> bindings;
  for (int i = 0; i < secrets; ++i) {
    bindings.push_back({fmt::format("setting.{}", i), secret_of(i, passwords), fmt::format("https://host-{}.example/v1", i)});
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
void BM_Check(benchmark::State& state) { run_check(state, false); }
void BM_CheckPasswords(benchmark::State& state) { run_check(state, true); }
BENCHMARK(BM_Check)->ArgsProduct({{0, 10, 50}, {64 << 10, 1 << 20, 4 << 20}});
BENCHMARK(BM_CheckPasswords)->Args({50, 1 << 20});

}  // namespace

BENCHMARK_MAIN();
