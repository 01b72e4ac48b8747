// PersonalityEngine: the cat persona's mood and its own rapport value.
//
// After each user message the mood moves by the detected emotion, partly by chance; the engine
// gives the mood's emoji, a line of guidance for the model, a state table and a short summary.
// Nothing is saved: the mood starts at "curious" and the rapport at 50 with every process.
//
// Thread-safety: one reader-writer lock guards every field. update() holds it exclusively for the
// whole step, the random draws included; every reader holds it shared and never takes it twice.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "eq/cat_mood.h"
#include "eq/emotion_detector.h"
#include "eq/random_source.h"

namespace zuvo::eq {

// The mood's emoji.
std::string_view mood_to_emoji(CatMood mood);
// The model guidance of the mood.
std::string_view mood_prompt_modifier(CatMood mood);

class PersonalityEngine {
 public:
  PersonalityEngine(Clock& clock, RandomSource& random);

  // Records one user message: remembers the emotion, counts it, moves the mood (the mood's start
  // time changes only with the mood) and moves the persona's rapport, kept within 0..100.
  void update(std::string_view emotion);

  CatMood current_mood() const;
  std::string mood_emoji() const;
  std::string mood_prompt_modifier() const;
  double rapport() const;
  // {"mood", "mood_emoji", "mood_since", "rapport", "interaction_count", "last_user_emotion"}.
  nlohmann::ordered_json state() const;
  // Four lines, each ending in a line feed: emoji and mood, rapport, interactions, and the local
  // hour and minute the mood began.
  std::string summary() const;

 private:
  // REQUIRES: mu_ held exclusively, interaction_count_ already counts this message.
  CatMood transition_mood(std::string_view emotion);

  Clock& clock_;
  RandomSource& random_;
  mutable std::shared_mutex mu_;  // guards every field below
  CatMood current_mood_ = CatMood::kCurious;
  Time mood_since_;
  int64_t interaction_count_ = 0;
  Emotion last_emotion_{};
  double rapport_ = 50;
};

}  // namespace zuvo::eq
