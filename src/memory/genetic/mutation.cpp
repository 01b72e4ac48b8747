/*
 * Mixes two trait maps into a child's and supplies the default random numbers. inherit draws two
 * numbers per trait name in sorted order, so a fixed sequence gives a repeatable result.
 */
#include "memory/genetic/mutation.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

namespace zuvo::memory::genetic {

double process_random() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  static std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Each draw changes the engine's state, so threads must take turns.
  std::lock_guard lock(mu);
  return uniform(engine);
}

std::map<std::string, double> inherit(const std::map<std::string, double>& parent,
                                      const std::map<std::string, double>& base, double parent_weight,
                                      double base_weight, double rate, const RandomSource& random) {
  std::set<std::string> names;
  for (const auto& entry : parent) names.insert(entry.first);
  for (const auto& entry : base) names.insert(entry.first);

  std::map<std::string, double> out;
  for (const std::string& name : names) {
    const auto p_it = parent.find(name);
    const auto b_it = base.find(name);
    const double p = p_it == parent.end() ? 0.0 : p_it->second;
    const double b = b_it == base.end() ? 0.0 : b_it->second;
    double m = 0.05 + 0.1 * random();
    if (random() < 0.5) m = -m;
    // With p and b 0.8, weights 0.7 and 0.2, rate 0.1 and draws 0.5 then 0.3, m is -0.1 and the
    // result 0.62.
    out[name] = std::clamp(p * parent_weight + b * base_weight + m * rate / 0.1, 0.0, 1.0);
  }
  return out;
}

}  // namespace zuvo::memory::genetic
