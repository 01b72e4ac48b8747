// In-process providers for router tests: answers come from a script (a queue, then a default),
// streamed answers send their pieces before the result, and a call can be held at a gate until the
// test releases it. A plain provider and a streaming one share the same script. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/provider.h"

namespace zuvo::llm::testing {

struct FakeAnswer {
  Result<CompletionResponse> result = CompletionResponse{.content = "ok", .finish_reason = "stop"};
  std::vector<std::string> pieces;  // streamed before the result (also before a failure)
};

inline FakeAnswer fake_text(std::string text, std::string model = "") {
  return FakeAnswer{.result = CompletionResponse{.content = std::move(text),
                                                 .model = std::move(model),
                                                 .finish_reason = "stop",
                                                 .usage = {10, 5, 15}},
                    .pieces = {}};
}
inline FakeAnswer fake_error(std::string text) { return FakeAnswer{.result = fail(std::move(text)), .pieces = {}}; }

class FakeScript {
 public:
  void set_default(FakeAnswer a) {
    std::lock_guard lock(mu_);
    default_ = std::move(a);
  }
  void enqueue(FakeAnswer a) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(a));
  }
  void set_health(Status s) {
    std::lock_guard lock(mu_);
    health_ = std::move(s);
  }
  // Calls block at the gate until open_gate(); entered() counts calls that reached it.
  void close_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int stream_calls() const {
    std::lock_guard lock(mu_);
    return stream_calls_;
  }

  Result<CompletionResponse> answer(const Context& ctx, const StreamCallback* on_delta) {
    FakeAnswer a;
    {
      std::unique_lock lock(mu_);
      ++calls_;
      if (on_delta != nullptr) ++stream_calls_;
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return gate_open_; });
      if (!queue_.empty()) {
        a = std::move(queue_.front());
        queue_.pop_front();
      } else {
        a = default_;
      }
    }
    if (ctx.done()) return fail(*ctx.err());
    if (on_delta != nullptr && *on_delta) {
      for (const std::string& p : a.pieces) (*on_delta)(StreamDelta{.content = p});
      if (a.result) (*on_delta)(StreamDelta{.finish_reason = a.result->finish_reason});
    }
    return a.result;
  }
  Status health() const {
    std::lock_guard lock(mu_);
    return health_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  FakeAnswer default_;          // guarded by mu_
  std::deque<FakeAnswer> queue_;  // guarded by mu_
  Status health_ = ok();        // guarded by mu_
  bool gate_open_ = true;       // guarded by mu_
  int entered_ = 0;             // guarded by mu_
  int calls_ = 0;               // guarded by mu_
  int stream_calls_ = 0;        // guarded by mu_
};

// A provider that cannot stream.
class FakeProvider : public Provider {
 public:
  FakeProvider(std::shared_ptr<FakeScript> script, std::string model) : script_(std::move(script)), model_(std::move(model)) {}
  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest&) override {
    return script_->answer(ctx, nullptr);
  }
  Status health_check(const Context&) override { return script_->health(); }
  std::vector<std::string> models() override { return {model_}; }
  std::string name() override { return "fake"; }

 private:
  std::shared_ptr<FakeScript> script_;
  std::string model_;
};

class FakeStreamingProvider : public StreamingProvider {
 public:
  FakeStreamingProvider(std::shared_ptr<FakeScript> script, std::string model)
      : script_(std::move(script)), model_(std::move(model)) {}
  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest&) override {
    return script_->answer(ctx, nullptr);
  }
  Result<CompletionResponse> complete_stream(const Context& ctx, const CompletionRequest&,
                                             const StreamCallback& on_delta) override {
    Result<CompletionResponse> r = script_->answer(ctx, &on_delta);
    ++finished_;  // touches the provider after the call: a provider freed mid-call shows up under ASan
    return r;
  }
  Status health_check(const Context&) override { return script_->health(); }
  std::vector<std::string> models() override { return {model_}; }
  std::string name() override { return "fake_stream"; }

 private:
  std::shared_ptr<FakeScript> script_;
  std::string model_;
  std::atomic<int> finished_{0};
};

}  // namespace zuvo::llm::testing
