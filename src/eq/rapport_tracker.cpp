/*
 * Scores how well the owner and the cat get along, from 0 to 100, and tracks a day streak and
 * milestones beside it. Each update() applies the emotion's step, then the engaged step, then the
 * streak, and checks milestones last so that they see this message's values. The level is not
 * stored but derived from the score whenever it is asked for. Updates hold the lock exclusively,
 * and readers share it.
 */
#include "eq/rapport_tracker.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::eq {
namespace {

constexpr std::chrono::hours kStreakGap{48};
constexpr double kEngagedStep = 0.5;

double clamp_score(double score) { return std::clamp(score, 0.0, 100.0); }

}  // namespace

// Each bound belongs to the higher level: 90 is "best_friend", 89.9 is still "trusted".
RapportLevel rapport_level(double score) {
  if (score >= 90) return "best_friend";
  if (score >= 70) return "trusted";
  if (score >= 50) return "friendly";
  if (score >= 25) return "acquainted";
  return "stranger";
}

RapportTracker::RapportTracker(Clock& clock) : clock_(clock), last_interaction_(clock.now()) {}

void RapportTracker::update(std::string_view emotion, bool engaged) {
  std::unique_lock lock(mu_);
  ++total_messages_;
  if (emotion == "happy" || emotion == "excited" || emotion == "grateful") {
    ++positive_count_;
    score_ = clamp_score(score_ + 1.5);
  } else if (emotion == "angry" || emotion == "frustrated") {
    ++negative_count_;
    score_ = clamp_score(score_ - 0.5);
  } else if (emotion != "sad") {
    score_ = clamp_score(score_ + 0.2);
  }
  // Clamped separately from the emotion's step, so order matters at the bounds: an engaged "angry"
  // message takes 60 to 59.5 and back to 60, but takes 0 to 0.5.
  if (engaged) score_ = clamp_score(score_ + kEngagedStep);

  const Time now = clock_.now();
  // Must run before last_interaction_ is overwritten. Monday 23:00 to Tuesday 01:00 adds a day,
  // and a second message on Tuesday adds none. Under 48 hours two different dates cannot share a
  // day number, so comparing the day is enough.
  if (now - last_interaction_ < kStreakGap) {
    if (local_date(now).day != local_date(last_interaction_).day) ++streak_days_;
  } else {
    streak_days_ = 0;
  }
  last_interaction_ = now;
  check_milestones();
}

void RapportTracker::check_milestones() {
  auto reach = [this](bool reached, const char* name) {
    // The conditions stay true on later messages, so the search keeps each name from being added
    // twice. Nothing here removes a milestone when the score or streak falls again.
    if (reached && std::ranges::find(milestones_, name) == milestones_.end()) milestones_.emplace_back(name);
  };
  reach(total_messages_ >= 10, "first_10");
  reach(total_messages_ >= 100, "first_100");
  reach(streak_days_ >= 7, "week_streak");
  reach(score_ >= 90, "best_friend");
}

double RapportTracker::score() const {
  std::shared_lock lock(mu_);
  return score_;
}

RapportLevel RapportTracker::level() const {
  std::shared_lock lock(mu_);
  return rapport_level(score_);
}

std::string RapportTracker::summary() const {
  std::shared_lock lock(mu_);
  std::string out = fmt::format("💕 Rapport: {:.0f}/100 ({})\n   Messages: {} (👍 {} / 👎 {})\n   Streak: {} days\n",
                                score_, rapport_level(score_), total_messages_, positive_count_, negative_count_,
                                streak_days_);
  if (!milestones_.empty()) out += fmt::format("   Milestones: {}\n", join(milestones_, ", "));
  return out;
}

Json RapportTracker::state() const {
  std::shared_lock lock(mu_);
  Json j = Json::object();
  j["score"] = score_;
  j["level"] = rapport_level(score_);
  j["total_messages"] = total_messages_;
  j["positive_count"] = positive_count_;
  j["negative_count"] = negative_count_;
  j["streak_days"] = streak_days_;
  j["milestones"] = json_string_list(milestones_, /*nil_when_empty=*/false);
  j["last_interaction"] = json_time(last_interaction_);
  return j;
}

}  // namespace zuvo::eq
