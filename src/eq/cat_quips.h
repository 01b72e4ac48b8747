// CatQuips: the cat persona's canned lines (greetings by mood, task-complete, error, idle and
// encouragement lines), each picked uniformly from its fixed list.
//
// Thread-safety: holds no state of its own; safe from any number of threads as far as the random
// source is (process_random() is).
#pragma once

#include <string>

#include "eq/cat_mood.h"
#include "eq/random_source.h"

namespace zuvo::eq {

class CatQuips {
 public:
  explicit CatQuips(RandomSource& random = process_random());

  // One of three greetings of `mood`.
  std::string greeting(CatMood mood) const;
  // A task-complete line; the mood does not change the choice.
  std::string task_complete(CatMood mood) const;
  std::string error_quip() const;
  std::string idle_quip() const;
  std::string encouragement_quip() const;

 private:
  RandomSource& random_;
};

}  // namespace zuvo::eq
