// EmotionDetector: reads the emotion of one user message.
//
// A keyword table over Chinese and English words and emoji decides alone when it is sure
// (confidence 0.7 or more); otherwise an optional model classifier is asked and the more confident
// of the two answers wins. Detection never fails: a failed or unreadable classifier answer simply
// loses to the keywords. The detector holds no mutable state; concurrent calls are safe as far as
// the supplied provider is (every Provider is).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/logger.h"
#include "llm/provider.h"

namespace zuvo::eq {

// The keyword table yields "frustrated", "angry", "happy", "excited", "sad", "curious", "grateful",
// "confused", "anxious" or "neutral"; a classifier's answer is taken as it comes, so other texts
// can occur.
using Emotion = std::string;

inline constexpr std::string_view kNeutral = "neutral";

struct EmotionResult {
  Emotion primary{};
  Emotion secondary{};    // the runner-up; empty when none
  double confidence = 0;  // 0..1 from the keywords; a classifier's value as it came
  double intensity = 0;   // 0.8 x confidence from the keywords

  bool operator==(const EmotionResult&) const = default;
};

// JSON: {"primary", "secondary" (left out when empty), "confidence", "intensity"}.
nlohmann::ordered_json emotion_result_to_json(const EmotionResult& result);

// The keyword heuristic alone. Every row of the table counts its distinct keywords found in the
// lower-cased text; a row scores hits x weight / keywords x 3 (at most 1). The best row wins, the
// earlier row on a tie; the runner-up is the row that was best before the winner overtook it. A
// best score below 0.3 gives "neutral" at confidence 0.5 (the runner-up is still reported).
EmotionResult heuristic_detect(std::string_view text);

class EmotionDetector {
 public:
  // The answer of a classifier call that failed or could not be read; it never beats the
  // keywords, whose confidence is at least 0.3.
  static constexpr double kFallbackConfidence = 0.3;
  // The keywords decide alone from this confidence up.
  static constexpr double kSureConfidence = 0.7;

  // `model` may be null: then only the keywords run.
  EmotionDetector(std::shared_ptr<llm::Provider> model, Logger& log);

  // The emotion of `text`. `ctx` reaches only the classifier call.
  EmotionResult detect(const Context& ctx, std::string_view text) const;

 private:
  EmotionResult llm_detect(const Context& ctx, std::string_view text) const;

  std::shared_ptr<llm::Provider> model_;
  Logger& log_;
};

}  // namespace zuvo::eq
