/*
 * Runs the cat persona's mood as a small state machine driven by emotion strings. update() counts
 * the message, lets transition_mood() choose the next mood, and then adjusts the persona's
 * rapport, all under one exclusive lock. A constant table maps each mood to its emoji and model
 * guidance. Readers hold the lock shared and return copies, so no caller keeps a view into guarded
 * state.
 */
#include "eq/personality_engine.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::eq {
namespace {

struct MoodRow {
  CatMood mood;
  std::string_view emoji;
  std::string_view guidance;
};

const std::array<MoodRow, 6> kMoodRows = {{
    {CatMood::kPlayful, "😸",
     "You're in a playful, fun mood. Add light humor and cat-like playfulness to responses. Use occasional "
     "cat expressions."},
    {CatMood::kCurious, "😺",
     "You're feeling curious and engaged. Show genuine interest in the user's questions. Ask follow-up "
     "questions when relevant."},
    {CatMood::kSleepy, "😴",
     "You're a bit tired but still helpful. Keep responses concise. Mention being sleepy if appropriate."},
    {CatMood::kFocused, "🐱",
     "You're in serious, focused mode. Be direct, efficient, and thorough. Minimize casual chat."},
    {CatMood::kSassy, "😼", "You're feeling a bit sassy. Add witty remarks and cat-like attitude, but stay helpful."},
    {CatMood::kAffectionate, "😻",
     "You're feeling warm and affectionate. Be extra supportive and encouraging. Show care for the user."},
}};

// Moods a neutral message may wander to every fifth message, equally likely.
constexpr std::array<CatMood, 4> kWanderMoods = {CatMood::kPlayful, CatMood::kCurious, CatMood::kSassy,
                                                 CatMood::kFocused};
// Counts all messages, not just neutral ones: if the fifth message is angry the mood becomes
// focused, and the next chance to wander is the tenth.
constexpr int64_t kWanderEvery = 5;

// Every mood has its row.
const MoodRow& mood_row(CatMood mood) { return *std::ranges::find(kMoodRows, mood, &MoodRow::mood); }

// Moves only the persona's own rapport. RapportTracker keeps a separate score with other steps:
// "happy" adds 2 here, but 1.5 there before its engaged step.
double persona_rapport_step(std::string_view emotion) {
  if (emotion == "sad") return 0.5;
  if (emotion == "angry" || emotion == "frustrated") return -1;
  if (emotion == "happy" || emotion == "excited" || emotion == "grateful") return 2;
  return 0;
}

}  // namespace

std::string_view mood_to_emoji(CatMood mood) { return mood_row(mood).emoji; }

std::string_view mood_prompt_modifier(CatMood mood) { return mood_row(mood).guidance; }

PersonalityEngine::PersonalityEngine(Clock& clock, RandomSource& random)
    : clock_(clock), random_(random), mood_since_(clock.now()) {}

void PersonalityEngine::update(std::string_view emotion) {
  std::unique_lock lock(mu_);
  last_emotion_ = std::string(emotion);
  // Must come before transition_mood(), which tests the count: the fifth message has to see 5, not
  // 4.
  ++interaction_count_;
  const CatMood next = transition_mood(emotion);
  if (next != current_mood_) {
    current_mood_ = next;
    mood_since_ = clock_.now();
  }
  // What passes a bound is lost: "happy" at 99 gives 100, and a following "angry" gives 99, not
  // 100.
  rapport_ = std::clamp(rapport_ + persona_rapport_step(emotion), 0.0, 100.0);
}

// The number of draws depends on the emotion, which matters to a scripted random source: "happy",
// "excited" and "grateful" take one float, a wandering message takes one integer, and the rest
// take none.
CatMood PersonalityEngine::transition_mood(std::string_view emotion) {
  if (emotion == "sad") return CatMood::kAffectionate;
  if (emotion == "angry" || emotion == "frustrated" || emotion == "anxious") return CatMood::kFocused;
  if (emotion == "curious" || emotion == "confused") return CatMood::kCurious;
  if (emotion == "happy" || emotion == "excited") {
    // next_float() is below 1, so this is a 70 percent chance: 0.69 gives playful, 0.7 gives
    // affectionate.
    return random_.next_float() < 0.7 ? CatMood::kPlayful : CatMood::kAffectionate;
  }
  if (emotion == "grateful") return random_.next_float() < 0.6 ? CatMood::kAffectionate : CatMood::kPlayful;
  // Reached by "neutral" and by any emotion text not matched above. The draw may return the
  // current mood, in which case update() leaves the mood's start time alone.
  if (interaction_count_ % kWanderEvery == 0) {
    return kWanderMoods[static_cast<std::size_t>(random_.next_int(static_cast<int>(kWanderMoods.size())))];
  }
  return current_mood_;
}

CatMood PersonalityEngine::current_mood() const {
  std::shared_lock lock(mu_);
  return current_mood_;
}

std::string PersonalityEngine::mood_emoji() const {
  std::shared_lock lock(mu_);
  // Reads the field directly, since calling current_mood() would lock the shared_mutex a second
  // time on this thread, which is undefined behaviour.
  return std::string(mood_to_emoji(current_mood_));
}

std::string PersonalityEngine::mood_prompt_modifier() const {
  std::shared_lock lock(mu_);
  // The eq:: is needed: inside the class the plain name finds this member function, which takes no
  // argument, and hides the free one.
  return std::string(eq::mood_prompt_modifier(current_mood_));
}

double PersonalityEngine::rapport() const {
  std::shared_lock lock(mu_);
  return rapport_;
}

Json PersonalityEngine::state() const {
  std::shared_lock lock(mu_);
  Json j = Json::object();
  j["mood"] = to_text(current_mood_);
  j["mood_emoji"] = mood_to_emoji(current_mood_);
  j["mood_since"] = json_time(mood_since_);
  j["rapport"] = rapport_;
  j["interaction_count"] = interaction_count_;
  j["last_user_emotion"] = last_emotion_;
  return j;
}

std::string PersonalityEngine::summary() const {
  std::shared_lock lock(mu_);
  // The rapport is rounded for display here; state() gives it unrounded.
  return fmt::format("{} Mood: {}\n   Rapport: {:.0f}/100\n   Interactions: {}\n   Since: {}\n",
                     mood_to_emoji(current_mood_), to_text(current_mood_), rapport_, interaction_count_,
                     format_time(mood_since_, "15:04"));
}

}  // namespace zuvo::eq
