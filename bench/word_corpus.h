// Synthetic chat text for the memory benchmarks: words follow a skewed (Zipf-like) distribution over
// a fixed vocabulary, as chat text does, so full-text searches rank realistic candidate sets.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::bench {

inline constexpr int kVocabulary = 20000;

// Throws when a raw SQLite call failed (benchmark set-up only).
inline void check_sqlite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

inline std::string word(int rank) { return fmt::format("w{}", rank * 7919 % 1000003); }

class TextGen {
 public:
  explicit TextGen(uint32_t seed) : rng_(seed) {}
  int rank() { return static_cast<int>(kVocabulary * std::pow(unit_(rng_), 2.5)); }
  std::string words(int n, std::string_view sep = " ") {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += sep;
      s += word(rank());
    }
    return s;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

// Search queries: one or two words of middling frequency (a few hundred to a few thousand hits per
// 10^5 messages).
inline std::vector<std::string> queries(int count) {
  TextGen gen(7);
  std::uniform_int_distribution<int> mid(50, 2000);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string q = word(mid(gen.rng()));
    if (i % 4 == 3) q = fmt::format("{} {}", q, word(mid(gen.rng()) / 10));
    out.push_back(q);
  }
  return out;
}

}  // namespace zuvo::bench
