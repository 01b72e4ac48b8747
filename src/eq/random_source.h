// RandomSource: the chance behind the cat persona's mood changes and its canned lines.
//
// Components take a RandomSource& so tests can script every draw; the process uses one shared
// pseudo-random generator seeded unpredictably at start. process_random() is safe to call from any
// number of threads at once.
#pragma once

namespace zuvo::eq {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform float in [0, 1).
  virtual double next_float() = 0;
  // A uniform integer in [0, n). REQUIRES: n > 0.
  virtual int next_int(int n) = 0;
};

// The process-wide generator (thread-safe).
RandomSource& process_random();

}  // namespace zuvo::eq
