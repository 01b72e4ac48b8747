// What the live stream filter and the reply reading cost on a reasoning model's reply: a reasoning
// block of 10, 50 and 200 KB (closed, unclosed, or opened by the template) streamed in pieces of
// 20 bytes, next to prose of the same size; and the reading of the whole reply (read_reply) that
// every door makes once the reply is in. The filter keeps only what may begin a closer while it
// reads reasoning, so its cost per byte stays flat with the block's length.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/pipeline/stream_filter.h"
#include "llm/answer_reading.h"

namespace zuvo {
namespace {

constexpr std::size_t kPieceBytes = 20;

enum Shape { kProse = 0, kClosed = 1, kUnclosed = 2, kTemplateOpened = 3 };

std::string reply_text(Shape shape, std::size_t bytes) {
  std::string thought;
  while (thought.size() < bytes) thought += "the owner asks about the weather, I weigh what to say. ";
  const std::string answer = "It will rain in the afternoon; take an umbrella.";
  switch (shape) {
    case kProse:
      return thought + answer;
    case kClosed:
      return "<think>" + thought + "</think>" + answer;
    case kUnclosed:
      return "<think>" + thought;
    case kTemplateOpened:
      return thought + "</think>" + answer;
  }
  return answer;
}

std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += kPieceBytes) out.push_back(text.substr(at, kPieceBytes));
  return out;
}

void BM_StreamFilter(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string text = reply_text(shape, static_cast<std::size_t>(state.range(1)) * 1024);
  const std::vector<std::string> pieces = pieces_of(text);
  std::size_t events = 0;
  for (auto _ : state) {
    agent::StreamFilter filter(true, [&](const std::string&, const std::string&) { ++events; });
    for (const std::string& p : pieces) filter.on_delta(llm::StreamDelta{.content = p});
    filter.on_delta(llm::StreamDelta{.finish_reason = "stop"});
    benchmark::DoNotOptimize(filter.buffer().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  benchmark::DoNotOptimize(events);
}

void BM_ReadReply(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const llm::CompletionResponse reply{.content = reply_text(shape, static_cast<std::size_t>(state.range(1)) * 1024),
                                      .finish_reason = "stop"};
  for (auto _ : state) benchmark::DoNotOptimize(llm::read_reply(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.content.size()));
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int shape : {kProse, kClosed, kUnclosed, kTemplateOpened}) {
    for (int kb : {10, 50, 200}) b->Args({shape, kb});
  }
  b->ArgNames({"shape", "kb"});
}

BENCHMARK(BM_StreamFilter)->Apply(shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadReply)->Apply(shapes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvo

BENCHMARK_MAIN();
