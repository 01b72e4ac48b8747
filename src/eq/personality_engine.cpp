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
  std::string_view mood;
  std::string_view emoji;
  std::string_view guidance;
};

const std::array<MoodRow, 6> kMoodRows = {{
    {kMoodPlayful, "😸",
     "You're in a playful, fun mood. Add light humor and cat-like playfulness to responses. Use occasional "
     "cat expressions."},
    {kMoodCurious, "😺",
     "You're feeling curious and engaged. Show genuine interest in the user's questions. Ask follow-up "
     "questions when relevant."},
    {kMoodSleepy, "😴",
     "You're a bit tired but still helpful. Keep responses concise. Mention being sleepy if appropriate."},
    {kMoodFocused, "🐱",
     "You're in serious, focused mode. Be direct, efficient, and thorough. Minimize casual chat."},
    {kMoodSassy, "😼", "You're feeling a bit sassy. Add witty remarks and cat-like attitude, but stay helpful."},
    {kMoodAffectionate, "😻",
     "You're feeling warm and affectionate. Be extra supportive and encouraging. Show care for the user."},
}};

constexpr std::string_view kUnknownMoodEmoji = "🐱";

// Moods a neutral message may wander to every fifth message, equally likely.
constexpr std::array<std::string_view, 4> kWanderMoods = {kMoodPlayful, kMoodCurious, kMoodSassy, kMoodFocused};
constexpr int64_t kWanderEvery = 5;

const MoodRow* find_mood(std::string_view mood) {
  const auto it = std::ranges::find(kMoodRows, mood, &MoodRow::mood);
  return it == kMoodRows.end() ? nullptr : &*it;
}

double persona_rapport_step(std::string_view emotion) {
  if (emotion == "sad") return 0.5;
  if (emotion == "angry" || emotion == "frustrated") return -1;
  if (emotion == "happy" || emotion == "excited" || emotion == "grateful") return 2;
  return 0;
}

}  // namespace

std::string_view mood_to_emoji(std::string_view mood) {
  const MoodRow* row = find_mood(mood);
  return row != nullptr ? row->emoji : kUnknownMoodEmoji;
}

std::string_view mood_prompt_modifier(std::string_view mood) {
  const MoodRow* row = find_mood(mood);
  return row != nullptr ? row->guidance : std::string_view{};
}

PersonalityEngine::PersonalityEngine(Clock& clock, RandomSource& random)
    : clock_(clock), random_(random), mood_since_(clock.now()) {}

void PersonalityEngine::update(std::string_view emotion) {
  std::unique_lock lock(mu_);
  last_emotion_ = std::string(emotion);
  ++interaction_count_;
  CatMood next = transition_mood(emotion);
  if (next != current_mood_) {
    current_mood_ = std::move(next);
    mood_since_ = clock_.now();
  }
  rapport_ = std::clamp(rapport_ + persona_rapport_step(emotion), 0.0, 100.0);
}

CatMood PersonalityEngine::transition_mood(std::string_view emotion) {
  if (emotion == "sad") return CatMood(kMoodAffectionate);
  if (emotion == "angry" || emotion == "frustrated" || emotion == "anxious") return CatMood(kMoodFocused);
  if (emotion == "curious" || emotion == "confused") return CatMood(kMoodCurious);
  if (emotion == "happy" || emotion == "excited") {
    return CatMood(random_.next_float() < 0.7 ? kMoodPlayful : kMoodAffectionate);
  }
  if (emotion == "grateful") return CatMood(random_.next_float() < 0.6 ? kMoodAffectionate : kMoodPlayful);
  if (interaction_count_ % kWanderEvery == 0) {
    return CatMood(kWanderMoods[static_cast<std::size_t>(random_.next_int(static_cast<int>(kWanderMoods.size())))]);
  }
  return current_mood_;
}

CatMood PersonalityEngine::current_mood() const {
  std::shared_lock lock(mu_);
  return current_mood_;
}

std::string PersonalityEngine::mood_emoji() const {
  std::shared_lock lock(mu_);
  return std::string(mood_to_emoji(current_mood_));
}

std::string PersonalityEngine::mood_prompt_modifier() const {
  std::shared_lock lock(mu_);
  return std::string(eq::mood_prompt_modifier(current_mood_));
}

double PersonalityEngine::rapport() const {
  std::shared_lock lock(mu_);
  return rapport_;
}

Json PersonalityEngine::state() const {
  std::shared_lock lock(mu_);
  Json j = Json::object();
  j["mood"] = current_mood_;
  j["mood_emoji"] = mood_to_emoji(current_mood_);
  j["mood_since"] = json_time(mood_since_);
  j["rapport"] = rapport_;
  j["interaction_count"] = interaction_count_;
  j["last_user_emotion"] = last_emotion_;
  return j;
}

std::string PersonalityEngine::summary() const {
  std::shared_lock lock(mu_);
  return fmt::format("{} Mood: {}\n   Rapport: {:.0f}/100\n   Interactions: {}\n   Since: {}\n",
                     mood_to_emoji(current_mood_), current_mood_, rapport_, interaction_count_,
                     format_time(mood_since_, "15:04"));
}

}  // namespace zuvo::eq
