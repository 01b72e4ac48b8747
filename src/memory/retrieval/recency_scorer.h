// RecencyScorer: weights a score by the age of a memory, halving it every seven days
// (score x e^(-lambda x seconds of age)). Thread-safe: immutable after construction.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace zuvo::memory::retrieval {

// ln 2 / (7 x 86400 s): the score halves every week.
inline constexpr double kRecencyLambda = 1.1460766874337719e-6;
inline constexpr Duration kRecencyHalfLife = std::chrono::hours(24 * 7);

class RecencyScorer {
 public:
  // `clock` gives "now" and must outlive the scorer.
  explicit RecencyScorer(Clock& clock) : clock_(clock) {}

  // `score` weighted by the seconds (fractional) elapsed from `at` to now.
  double score(double score, Time at) const;
  Duration half_life() const { return kRecencyHalfLife; }

 private:
  Clock& clock_;
};

}  // namespace zuvo::memory::retrieval
