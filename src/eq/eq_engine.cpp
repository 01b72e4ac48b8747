/*
 * Passes each user message through emotion detection, mood, writing style and rapport, then
 * assembles the guidance text from the result. The primary emotion string is what links the parts:
 * mood, rapport and guidance react to it, while the style adapter reads the raw text. Greetings
 * and task-complete lines use the mood left by earlier messages and change nothing. The persona's
 * own rapport and the tracker's score are separate values, and state() reports both.
 */
#include "eq/eq_engine.h"

#include <utility>

#include "base/json.h"

namespace zuvo::eq {
namespace {

// The guidance line for the owner's present emotion; empty for emotions without one.
std::string_view emotion_guidance(std::string_view emotion) {
  // The match is exact, so a classifier text outside these words gets no line. Each line brings
  // its own line feed, because build_modifier() appends it unchanged.
  if (emotion == "sad") return "The user seems sad. Be gentle and supportive. Offer encouragement.\n";
  if (emotion == "angry" || emotion == "frustrated") {
    return "The user seems frustrated. Be extra patient, empathetic, and solution-focused. Don't add jokes.\n";
  }
  if (emotion == "anxious") return "The user seems anxious or rushed. Be efficient and reassuring. Prioritize speed.\n";
  if (emotion == "confused") {
    return "The user seems confused. Explain things clearly and step-by-step. Use examples.\n";
  }
  return {};
}

}  // namespace

// The personality and the quips share one random source, so a scripted source must supply their
// draws in call order.
EQEngine::EQEngine(std::shared_ptr<llm::Provider> model, Logger& log, Clock& clock, RandomSource& random)
    : log_(log), detector_(std::move(model), log), personality_(clock, random), rapport_(clock), quips_(random) {}

ProcessedMessage EQEngine::process_message(const Context& ctx, std::string_view text) {
  ProcessedMessage out;
  out.emotion = detector_.detect(ctx, text);
  personality_.update(out.emotion.primary);
  style_.analyze(text);
  rapport_.update(out.emotion.primary, /*engaged=*/true);
  out.guidance = build_modifier(out.emotion.primary);
  // Tested first so that mood, style and rapport are not fetched when debug logging is off.
  if (log_.enabled(LogLevel::kDebug)) {
    log_.debug("EQ processed", {{"emotion", out.emotion.primary},
                                {"confidence", out.emotion.confidence},
                                {"mood", to_text(personality_.current_mood())},
                                {"style", style_.current_style()},
                                {"rapport", rapport_.score()}});
  }
  return out;
}

std::string EQEngine::build_modifier(std::string_view emotion) const {
  std::string out;
  // For "sad", update() has just made the mood affectionate, so the block opens with that mood's
  // line and closes with the gentle-support line.
  if (std::string mood = personality_.mood_prompt_modifier(); !mood.empty()) out += mood + "\n";
  if (std::string style = style_.style_prompt_modifier(); !style.empty()) out += style + "\n";
  out += emotion_guidance(emotion);
  return out;
}

std::string EQEngine::greeting() const { return quips_.greeting(personality_.current_mood()); }

std::string EQEngine::task_complete_quip() const { return quips_.task_complete(personality_.current_mood()); }

std::string EQEngine::error_quip() const { return quips_.error_quip(); }

Json EQEngine::state() const {
  Json j = Json::object();
  j["personality"] = personality_.state();
  j["style"] = style_.current_style();
  j["rapport"] = rapport_.state();
  return j;
}

// The personality's summary already ends in a line feed, so this one makes the empty line.
std::string EQEngine::summary() const { return personality_.summary() + "\n" + rapport_.summary(); }

}  // namespace zuvo::eq
