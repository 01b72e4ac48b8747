// Trait inheritance with mutation: a child's traits are a weighted mix of its parent's and the
// built-in defaults, each moved up or down by a small random amount and clamped to 0..1.
// Thread-safe when the random source is (the process-wide one is).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace zuvo::memory::genetic {

// Uniform numbers in [0, 1). Tests inject a fixed sequence.
using RandomSource = std::function<double()>;

// The process-wide generator, seeded unpredictably at first use; thread-safe.
double process_random();

// For every trait name of `parent` or `base` (ascending): p * parent_weight + b * base_weight +
// m * rate / 0.1, clamped to 0..1, where a missing value counts 0 and m = ±(0.05 + 0.1 u) with
// u drawn first and the sign drawn second (negative below 0.5).
std::map<std::string, double> inherit(const std::map<std::string, double>& parent,
                                      const std::map<std::string, double>& base, double parent_weight,
                                      double base_weight, double rate, const RandomSource& random);

}  // namespace zuvo::memory::genetic
