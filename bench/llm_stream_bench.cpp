// Throughput of the model clients' streaming path: server-sent-event parsing and delta assembly of
// a long reply (4,000 text pieces and a tool call with long arguments), fed in network-sized chunks,
// for both wire formats; and the same reply end to end from a fake service over 127.0.0.1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "llm/anthropic_wire.h"
#include "llm/openai_compat_provider.h"
#include "llm/openai_wire.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_openai_server.h"

namespace {

using zuvo::testing::FakeModelReply;

// Sets where run_decoder() cuts the stream, so one feed can hold many small events or only part of
// a long one.
constexpr std::size_t kChunkBytes = 1400;  // about one TCP segment

// Every seventh piece, counted from the first, is Chinese: 572 of the 4,000, the rest being "
// token". The three-byte characters let a chunk border fall inside a character as well as inside
// an event.
FakeModelReply long_reply() {
  FakeModelReply r;
  for (int i = 0; i < 4000; ++i) r.pieces.push_back(i % 7 == 0 ? " 你好" : " token");
  std::string args = "{\"items\":[";
  // The comma goes before each number but the first, which gives {"items":[0,1,...,499]}.
  for (int i = 0; i < 500; ++i) args += (i ? "," : "") + std::to_string(i);
  args += "]}";
  r.tool_calls = {zuvo::testing::FakeToolCall{"call_1", "collect", args}};
  r.prompt_tokens = 100;
  r.completion_tokens = 4000;
  return r;
}

// Joins the events into one text so that run_decoder() can cut it by size, without regard to where
// an event ends.
std::string joined_stream(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e;
  return out;
}

// Works with a decoder that is built from a logger and a callback pointer and offers feed(),
// finish(), take_tool_calls() and content(). `deltas` runs on over all iterations, since it is
// turned into a rate only at the end.
template <typename Decoder>
void run_decoder(benchmark::State& state, const std::string& stream) {
  std::size_t deltas = 0;
  zuvo::llm::StreamCallback cb = [&](const zuvo::llm::StreamDelta&) { ++deltas; };
  for (auto _ : state) {
    // A fresh decoder per iteration, because it gathers the content and tool calls of one reply;
    // reusing it would carry one reply into the next.
    Decoder decoder(zuvo::discard_logger(), &cb);
    // substr() shortens the last chunk by itself: a stream of 3,000 bytes is fed as 1,400, 1,400
    // and 200. The view keeps the cutting free of copies.
    for (std::size_t i = 0; i < stream.size(); i += kChunkBytes) {
      if (!decoder.feed(std::string_view(stream).substr(i, kChunkBytes))) state.SkipWithError("feed failed");
    }
    (void)decoder.finish();
    auto calls = decoder.take_tool_calls();
    benchmark::DoNotOptimize(calls);
    benchmark::DoNotOptimize(decoder.content().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // kIsRate divides the total by the measured time when the result is reported.
  state.counters["deltas/s"] = benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate);
}

void BM_OpenAIStreamDecode(benchmark::State& state) {
  const std::string stream = joined_stream(zuvo::testing::FakeOpenAIServer::stream_events(long_reply(), "bench"));
  run_decoder<zuvo::llm::OpenAIStreamDecoder>(state, stream);
}
BENCHMARK(BM_OpenAIStreamDecode)->Unit(benchmark::kMillisecond);

void BM_AnthropicStreamDecode(benchmark::State& state) {
  const std::string stream = joined_stream(zuvo::testing::FakeAnthropicServer::stream_events(long_reply(), "bench"));
  run_decoder<zuvo::llm::AnthropicStreamDecoder>(state, stream);
}
BENCHMARK(BM_AnthropicStreamDecode)->Unit(benchmark::kMillisecond);

void BM_OpenAIStreamOverLoopback(benchmark::State& state) {
  zuvo::testing::FakeOpenAIServer fake;
  const FakeModelReply reply = long_reply();
  fake.set_default(reply);
  // The byte count comes from building the same reply's events here, not from the socket, so HTTP
  // headers and framing are not part of the throughput.
  const std::size_t wire_bytes = joined_stream(zuvo::testing::FakeOpenAIServer::stream_events(reply, "bench")).size();
  // One provider serves all iterations, so its construction is not timed.
  zuvo::llm::OpenAICompatProvider provider(fake.base_url(), "", "bench", std::chrono::seconds(60), nullptr,
                                           zuvo::discard_logger(), zuvo::real_clock());
  zuvo::llm::CompletionRequest req;
  req.messages = {zuvo::llm::ChatMessage{.role = "user", .content = "go"}};
  std::size_t deltas = 0;
  for (auto _ : state) {
    auto r = provider.complete_stream(zuvo::Context::background(), req,
                                      [&](const zuvo::llm::StreamDelta&) { ++deltas; });
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire_bytes));
  state.counters["deltas/s"] = benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenAIStreamOverLoopback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
