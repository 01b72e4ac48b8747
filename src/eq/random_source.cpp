#include "eq/random_source.h"

#include <cmath>
#include <mutex>
#include <random>

namespace zuvo::eq {
namespace {

class ProcessRandom final : public RandomSource {
 public:
  ProcessRandom() : engine_(std::random_device{}()) {}

  double next_float() override {
    std::lock_guard lock(mu_);
    const double x = std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
    // The standard distribution can round up to exactly 1; keep the promised half-open range.
    return x < 1.0 ? x : std::nextafter(1.0, 0.0);
  }

  int next_int(int n) override {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;  // guards engine_
  std::mt19937_64 engine_;
};

}  // namespace

RandomSource& process_random() {
  static ProcessRandom instance;
  return instance;
}

}  // namespace zuvo::eq
