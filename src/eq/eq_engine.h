// EQEngine: gives the cat persona a feeling for the owner.
//
// For every user message it detects the emotion, moves the cat's mood, learns the owner's writing
// style and updates the rapport, and returns a short block of guidance for the system prompt: how
// the cat feels, how the owner writes, and how to treat the owner's present emotion. One engine
// serves the whole process; all its state is in memory and starts afresh with every process.
//
// Thread-safety: the engine takes no lock of its own. Its personality engine, rapport tracker and
// style adapter each guard themselves, and the detector has no state, so any number of messages
// may be processed at once: each update is whole, but one message's guidance may already reflect a
// mood or style changed by another.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "eq/cat_quips.h"
#include "eq/emotion_detector.h"
#include "eq/personality_engine.h"
#include "eq/random_source.h"
#include "eq/rapport_tracker.h"
#include "eq/style_adapter.h"
#include "llm/provider.h"

namespace zuvo::eq {

// What process_message() gives for one message.
struct ProcessedMessage {
  EmotionResult emotion{};
  // Empty, or lines each ending in a line feed: the mood's guidance, the style's guidance and the
  // emotion's guidance where each has one.
  std::string guidance{};
};

class EQEngine {
 public:
  // `model` may be null: then emotions are read from keywords alone.
  EQEngine(std::shared_ptr<llm::Provider> model, Logger& log, Clock& clock,
           RandomSource& random = process_random());

  // Detects the emotion of `text`, updates mood, style and rapport with it, and builds the guidance
  // from the state after these updates. `ctx` reaches only the optional model call.
  ProcessedMessage process_message(const Context& ctx, std::string_view text);

  // A greeting of the current mood.
  std::string greeting() const;
  std::string task_complete_quip() const;
  std::string error_quip() const;
  // {"personality": the personality's state, "style": the style, "rapport": the tracker's state}.
  nlohmann::ordered_json state() const;
  // The personality's summary, an empty line, and the tracker's summary.
  std::string summary() const;

  PersonalityEngine& personality() { return personality_; }
  RapportTracker& rapport() { return rapport_; }
  StyleAdapter& style() { return style_; }

 private:
  std::string build_modifier(std::string_view emotion) const;

  Logger& log_;
  EmotionDetector detector_;
  PersonalityEngine personality_;
  StyleAdapter style_;
  RapportTracker rapport_;
  CatQuips quips_;
};

}  // namespace zuvo::eq
