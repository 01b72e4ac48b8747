/*
 * Turns one message into an EmotionResult in up to two stages. The keyword pass scores the rows of
 * a fixed table; if its confidence stays below the sure threshold and a model is set, the same
 * text goes to the model with an instruction to answer in JSON. That answer loses its reasoning
 * part, is cut down to its outermost braces and is read through a typed field table. A failed call
 * or an unreadable answer becomes a low-confidence neutral result instead of an error. Both stages
 * yield the same type, so the final choice is a single comparison of confidences.
 */
#include "eq/emotion_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "llm/answer_reading.h"

namespace zuvo::eq {
namespace {

struct EmotionRow {
  std::string_view emotion;
  double weight;
  // The length of this list divides the row's score, so each added keyword makes every hit worth
  // less. Growing the "angry" row from 8 keywords to 10 would drop a single hit from 0.3375 to
  // 0.27, which is below kMinKeywordScore and would read as neutral.
  std::initializer_list<std::string_view> keywords;
};

// The order decides ties. Keywords are lower case and matched as substrings of the lower-cased
// message. The heart in the happy row is U+2764 U+FE0F; "?" is the ASCII question mark only.
const std::array<EmotionRow, 9> kEmotionRows = {{
    {"frustrated", 0.85, {"不行", "搞不定", "烦死", "废了", "崩溃", "怎么又", "wtf", "damn", "frustrated",
                          "annoying", "broken", "doesn't work", "failed again", "为什么又"}},
    {"angry", 0.9, {"fuck", "shit", "该死", "垃圾", "傻逼", "去死", "pissed", "furious"}},
    {"happy", 0.8, {"太好了", "完美", "棒", "excellent", "awesome", "great", "perfect", "nice", "love it",
                    "fantastic", "好耶", "牛", "厉害", "🎉", "😊", "\u2764\uFE0F"}},
    {"excited", 0.8, {"太棒了", "不敢相信", "amazing", "incredible", "wow", "omg", "震惊", "cool", "!!!", "🤩",
                      "🔥"}},
    {"sad", 0.8, {"难过", "可惜", "遗憾", "sad", "unfortunately", "disappointed", "miss", "唉", "😢", "😔"}},
    {"curious", 0.75, {"为什么", "怎么", "如何", "能不能", "是什么", "what is", "how to", "why", "could you",
                       "can you explain", "想知道", "请问", "?"}},
    {"grateful", 0.85, {"谢谢", "感谢", "多谢", "thank", "thanks", "appreciate", "grateful", "辛苦了", "🙏"}},
    {"confused", 0.8, {"不懂", "不明白", "看不懂", "confused", "don't understand", "什么意思", "huh", "wat",
                       "不太懂", "迷糊", "🤔"}},
    {"anxious", 0.8, {"急", "赶紧", "来不及", "urgent", "asap", "deadline", "紧急", "焦虑", "压力", "worried"}},
}};

// Below this best score the keywords call the message neutral.
constexpr double kMinKeywordScore = 0.3;
// Lies below kSureConfidence, so a neutral keyword result still goes to the classifier, whose
// answer then needs more than 0.5 to replace it.
constexpr double kNeutralConfidence = 0.5;
constexpr double kIntensityFactor = 0.8;

// The classifier's answer is a short JSON object; anything longer is not read.
constexpr std::size_t kMaxClassifierAnswer = 64 * 1024;

// The member names asked for here must match kEmotionResultFields, and the emotion words are the
// exact strings that the mood, rapport and guidance code compares against.
constexpr std::string_view kClassifierInstruction =
    "You are an emotion detection engine. Analyze the user's message and return JSON:\n"
    "{\"primary\":\"emotion\",\"secondary\":\"emotion\",\"confidence\":0.0-1.0,\"intensity\":0.0-1.0}\n"
    "Valid emotions: happy, sad, frustrated, curious, neutral, excited, angry, confused, grateful, anxious\n"
    "Return ONLY valid JSON, no explanation.";

// The result's form: what the classifier answers and what is written.
constexpr JsonField<EmotionResult> kEmotionResultFields[] = {
    json_field<&EmotionResult::primary>("primary"),
    json_field<&EmotionResult::secondary>("secondary", JsonOmit::kWhenEmpty),
    json_field<&EmotionResult::confidence>("confidence"),
    json_field<&EmotionResult::intensity>("intensity"),
};

// The classifier's answer as an EmotionResult, values unchanged; an error when it is not a JSON
// object with fitting member types.
Result<EmotionResult> parse_classifier_answer(std::string_view answer) {
  // The size cap applies to the whole trimmed answer, before the braces are cut out, so an
  // oversized answer never reaches the parser.
  std::string_view text = trim_space(answer);
  if (text.size() > kMaxClassifierAnswer) return fail("classifier answer too long");
  // Models may wrap the object in prose or a code fence, so the text from the first "{" to the
  // last "}" is kept. Without such a pair the text is parsed as it stands.
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    text = text.substr(open, close - open + 1);
  }
  Result<Json> parsed = json_parse(text);
  if (!parsed) return wrap("read classifier answer", parsed.error());
  if (!parsed->is_object()) return fail("classifier answer is not a JSON object");
  EmotionResult result;
  const JsonReadOptions strict{.mode = JsonRead::kStrict, .where = "classifier answer"};
  if (!read_json_fields(*parsed, kEmotionResultFields, result, strict)) {
    return fail("classifier answer has a member of the wrong type");
  }
  return result;
}

}  // namespace

Json emotion_result_to_json(const EmotionResult& result) { return json_object(result, kEmotionResultFields); }

EmotionResult heuristic_detect(std::string_view text) {
  const std::string lower = to_lower(text);
  std::string_view best = kNeutral;
  std::string_view runner_up = kNeutral;
  double best_score = 0;
  for (const EmotionRow& row : kEmotionRows) {
    // Counts keywords, not occurrences: "shit shit" is one hit. Overlapping keywords each count,
    // so "thanks" hits both "thank" and "thanks" and scores 2 x 0.85 / 9 x 3, about 0.57.
    const auto hits = std::ranges::count_if(
        row.keywords, [&](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
    if (hits == 0) continue;
    // In the "angry" row (8 keywords, weight 0.9) one hit scores 0.3375, two score 0.675, and
    // three reach 1.0125, which is capped at 1.
    const double score =
        std::min(static_cast<double>(hits) * row.weight / static_cast<double>(row.keywords.size()) * 3, 1.0);
    // The strict comparison keeps the earlier row on a tie. For "damn, this shit" the "frustrated"
    // row leads with about 0.18 until "angry" overtakes it with 0.3375, so "frustrated" becomes
    // the runner-up. The first row to lead displaces the initial "neutral", so the secondary
    // emotion is never empty here.
    if (score > best_score) {
      runner_up = best;
      best = row.emotion;
      best_score = score;
    }
  }
  EmotionResult result{.secondary = std::string(runner_up)};
  if (best_score < kMinKeywordScore) {
    result.primary = std::string(kNeutral);
    result.confidence = kNeutralConfidence;
  } else {
    result.primary = std::string(best);
    result.confidence = best_score;
  }
  result.intensity = kIntensityFactor * result.confidence;
  return result;
}

EmotionDetector::EmotionDetector(std::shared_ptr<llm::Provider> model, Logger& log)
    : model_(std::move(model)), log_(log) {}

EmotionResult EmotionDetector::detect(const Context& ctx, std::string_view text) const {
  EmotionResult keywords = heuristic_detect(text);
  // The cheap keyword pass runs first, so a sure result costs no model call.
  if (keywords.confidence >= kSureConfidence || model_ == nullptr) return keywords;
  EmotionResult classified = llm_detect(ctx, text);
  // Equal confidences keep the keyword result.
  return classified.confidence > keywords.confidence ? classified : keywords;
}

EmotionResult EmotionDetector::llm_detect(const Context& ctx, std::string_view text) const {
  // Intensity stays 0 and the secondary emotion stays empty. Both failure paths below return this
  // value, so detect() needs no error handling.
  const EmotionResult fallback{.primary = std::string(kNeutral), .confidence = kFallbackConfidence};
  llm::CompletionRequest request{
      .system_prompt = std::string(kClassifierInstruction),
      .messages = {llm::ChatMessage{.role = "user", .content = std::string(text)}},
  };
  Result<llm::CompletionResponse> answer = model_->complete(ctx, request);
  if (!answer) {
    log_.debug("LLM emotion detection failed", {{"error", answer.error()}});
    return fallback;
  }
  // Read from what the answer shows: braces in a reasoning model's thinking are none of it.
  Result<EmotionResult> parsed = parse_classifier_answer(llm::without_reasoning(answer->content));
  return parsed ? *parsed : fallback;
}

}  // namespace zuvo::eq
