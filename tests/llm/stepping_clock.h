// SteppingClock: a test clock over FakeClock whose sleeps pass at once. Each sleep is recorded and
// moves the FakeClock forward by its length, so code that waits (back-off, fixed retry waits) runs
// without real waiting while its time arithmetic stays exact. A sleep under an ended context fails
// with the context's error, as a real sleep would. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "support/fake_clock.h"

namespace zuvo::llm::testing {

class SteppingClock final : public Clock {
 public:
  Time now() const override { return fake_.now(); }
  Status sleep_for(const Context& ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    if (auto err = ctx.err()) return fail(*err);
    fake_.advance(d);
    return ok();
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  FakeClock& fake() { return fake_; }

 private:
  FakeClock fake_;
  mutable std::mutex mu_;
  std::vector<Duration> sleeps_;  // guarded by mu_
};

}  // namespace zuvo::llm::testing
