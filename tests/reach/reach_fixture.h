// Shared pieces of the search tests: a scripted channel and the saved answers of the services.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reach/channel.h"

namespace zuvo::reach::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZUVO_REACH_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A channel answering a fixed list (or a fixed error) after an optional delay, recording the
// limits it was asked for.
class ScriptedChannel final : public Channel {
 public:
  ScriptedChannel(std::string name, std::vector<SearchResult> hits, bool available = true)
      : name_(std::move(name)), hits_(std::move(hits)), available_(available) {}

  void fail_with(std::string error) { error_ = std::move(error); }
  void delay(std::chrono::milliseconds d) { delay_ = d; }
  std::vector<int64_t> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

  bool is_available() const override { return available_; }
  std::string name() const override { return name_; }
  Result<std::vector<SearchResult>> search(const Context& ctx, std::string_view, int64_t limit) const override {
    {
      std::lock_guard lock(mu_);
      limits_.push_back(limit);
    }
    if (delay_.count() > 0) {
      if (auto st = ctx.sleep_for(delay_); !st) return fail(st.error());
    }
    if (!error_.empty()) return fail(error_);
    return hits_;
  }

 private:
  std::string name_;
  std::vector<SearchResult> hits_;
  bool available_;
  std::string error_;
  std::chrono::milliseconds delay_{0};
  mutable std::mutex mu_;
  mutable std::vector<int64_t> limits_;
};

inline SearchResult hit(std::string title, std::string url, std::string snippet, std::string source) {
  SearchResult r;
  r.title = std::move(title);
  r.url = std::move(url);
  r.snippet = std::move(snippet);
  r.source = std::move(source);
  return r;
}

}  // namespace zuvo::reach::testing
