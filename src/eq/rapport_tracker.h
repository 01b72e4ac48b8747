// RapportTracker: how the relationship with the owner develops.
//
// A score from 0 to 100 that rises with positive messages and falls with negative ones, counts of
// messages, a streak of days with contact, milestones reached once and a named level. Separate from
// the persona's own rapport value (PersonalityEngine), which moves by other steps. Nothing is
// saved; the tracker's creation counts as the first contact for the streak.
//
// Thread-safety: one reader-writer lock guards every field; update() holds it exclusively, the
// readers hold it shared and never take it twice.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"

namespace zuvo::eq {

// "stranger", "acquainted", "friendly", "trusted" or "best_friend".
using RapportLevel = std::string;

// The level of a score: from 90 "best_friend", from 70 "trusted", from 50 "friendly", from 25
// "acquainted", below that "stranger".
RapportLevel rapport_level(double score);

class RapportTracker {
 public:
  explicit RapportTracker(Clock& clock);

  // Records one message: counts it, moves the score by the emotion (and by 0.5 more when
  // `engaged`), keeping every step within 0..100, moves the streak and adds new milestones.
  // The streak grows when the local day of the month changed since the previous message and less
  // than 48 hours passed; after 48 hours or more it starts again from 0.
  void update(std::string_view emotion, bool engaged);

  double score() const;
  RapportLevel level() const;
  // Three or four lines, each ending in a line feed; the milestone line only when one was reached.
  std::string summary() const;
  // {"score", "level", "total_messages", "positive_count", "negative_count", "streak_days",
  //  "milestones", "last_interaction"}.
  nlohmann::ordered_json state() const;

 private:
  // REQUIRES: mu_ held exclusively.
  void check_milestones();

  Clock& clock_;
  mutable std::shared_mutex mu_;  // guards every field below
  double score_ = 50;
  int64_t total_messages_ = 0;
  int64_t positive_count_ = 0;
  int64_t negative_count_ = 0;
  int64_t streak_days_ = 0;
  Time last_interaction_;
  std::vector<std::string> milestones_;  // in the order reached, each once
};

}  // namespace zuvo::eq
