/*
 * Multiplies a score by an exponential of its age: 1.0 becomes 0.5 after seven days, 0.25 after
 * fourteen.
 */
#include "memory/retrieval/recency_scorer.h"

#include <cmath>

namespace zuvo::memory::retrieval {

double RecencyScorer::score(double score, Time at) const {
  const double seconds = std::chrono::duration<double>(clock_.now() - at).count();
  return score * std::exp(-kRecencyLambda * seconds);
}

}  // namespace zuvo::memory::retrieval
