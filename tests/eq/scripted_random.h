// A RandomSource whose draws are scripted: floats and integers are handed out in order from their
// own queues. A draw beyond the script fails the running test (an unexpected draw is a fault) and
// gives 0. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "eq/random_source.h"

namespace zuvo::eq {

class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom(std::deque<double> floats = {}, std::deque<int> ints = {})
      : floats_(std::move(floats)), ints_(std::move(ints)) {}

  double next_float() override {
    std::lock_guard lock(mu_);
    ++float_draws_;
    if (floats_.empty()) {
      ADD_FAILURE() << "unexpected float draw";
      return 0;
    }
    const double x = floats_.front();
    floats_.pop_front();
    return x;
  }

  int next_int(int n) override {
    std::lock_guard lock(mu_);
    ++int_draws_;
    last_int_bound_ = n;
    if (ints_.empty()) {
      ADD_FAILURE() << "unexpected integer draw";
      return 0;
    }
    const int x = ints_.front();
    ints_.pop_front();
    return x;
  }

  void push_float(double x) {
    std::lock_guard lock(mu_);
    floats_.push_back(x);
  }
  void push_int(int x) {
    std::lock_guard lock(mu_);
    ints_.push_back(x);
  }
  int float_draws() const {
    std::lock_guard lock(mu_);
    return float_draws_;
  }
  int int_draws() const {
    std::lock_guard lock(mu_);
    return int_draws_;
  }
  int last_int_bound() const {
    std::lock_guard lock(mu_);
    return last_int_bound_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<double> floats_;
  std::deque<int> ints_;
  int float_draws_ = 0;
  int int_draws_ = 0;
  int last_int_bound_ = 0;
};

}  // namespace zuvo::eq
