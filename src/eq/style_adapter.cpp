/*
 * Scores each message against three fixed word lists and keeps running totals that decide the
 * register the guidance text is written for. analyze() is the only writer: it lower-cases the
 * text, adds the weights of the markers found and picks the style again from the totals of all
 * messages so far. The readers take the same lock shared and return copies, so a caller holds
 * nothing that a later analyze() can change.
 */
#include "eq/style_adapter.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>

#include "base/text.h"

namespace zuvo::eq {
namespace {

struct StyleMarkers {
  double weight;  // added once per marker found in a message
  std::initializer_list<std::string_view> markers;
};

const StyleMarkers kFormalMarkers = {
    0.3, {"please", "kindly", "would you", "could you", "i would like", "appreciated", "请", "麻烦", "您", "能否",
          "可否", "劳烦"}};
const StyleMarkers kCasualMarkers = {
    0.3, {"lol", "haha", "gonna", "wanna", "yeah", "nah", "btw", "brb", "哈哈", "嘿", "呀", "啦", "嘛", "咯", "呢",
          "吧"}};
// At 0.2 a technical marker counts less than a formal or casual one at 0.3, so one technical word
// does not outweigh one casual word. Matching is by substring: "rapid" also counts as "api".
const StyleMarkers kTechMarkers = {
    0.2, {"api", "function", "error", "debug", "compile", "deploy", "refactor", "接口", "函数", "编译", "部署", "调试",
          "重构"}};

struct StyleRow {
  std::string_view style;
  std::string_view guidance;
};

constexpr std::array<StyleRow, 4> kStyleRows = {{
    {"formal",
     "The user prefers formal communication. Use polite, professional language. Avoid slang and casual "
     "expressions."},
    {"casual", "The user is casual. Be relaxed and conversational. Use contractions and informal language."},
    {"technical",
     "The user is technically oriented. Use precise technical terminology. Be concise and "
     "implementation-focused."},
    {"friendly", "The user is friendly and warm. Match their energy with warmth while being helpful."},
}};

// Each marker found adds its weight straight to the running score, so the sums round as they
// accumulate.
void add_markers(const std::string& lower, const StyleMarkers& list, double& score) {
  for (std::string_view marker : list.markers) {
    if (lower.find(marker) != std::string::npos) score += list.weight;
  }
}

}  // namespace

// The returned view points into string literals, so it stays valid for the life of the program.
std::string_view style_prompt_modifier(std::string_view style) {
  const auto it = std::ranges::find(kStyleRows, style, &StyleRow::style);
  return it == kStyleRows.end() ? std::string_view{} : it->guidance;
}

void StyleAdapter::analyze(std::string_view text) {
  // Lower-casing happens before the lock is taken, so readers are not held up by it.
  const std::string lower = to_lower(text);
  std::unique_lock lock(mu_);
  ++message_count_;
  add_markers(lower, kFormalMarkers, formal_score_);
  add_markers(lower, kCasualMarkers, casual_score_);
  add_markers(lower, kTechMarkers, tech_score_);
  // Ties matter here. "friendly" is reached only when the formal and casual totals are equal and
  // the technical one is no higher, for instance 0.3, 0.3 and 0. A first message without markers
  // leaves 0, 0 and 0 and so turns the initial "casual" into "friendly". Equal formal and
  // technical totals above the casual one give "technical".
  if (formal_score_ > casual_score_ && formal_score_ > tech_score_) {
    detected_style_ = "formal";
  } else if (tech_score_ > casual_score_) {
    detected_style_ = "technical";
  } else if (casual_score_ > formal_score_) {
    detected_style_ = "casual";
  } else {
    detected_style_ = "friendly";
  }
}

CommunicationStyle StyleAdapter::current_style() const {
  std::shared_lock lock(mu_);
  return detected_style_;
}

std::string StyleAdapter::style_prompt_modifier() const {
  std::shared_lock lock(mu_);
  // The eq:: prefix is needed because the member of the same name hides the free function.
  return std::string(eq::style_prompt_modifier(detected_style_));
}

std::map<std::string, double> StyleAdapter::scores() const {
  std::shared_lock lock(mu_);
  return {{"formal", formal_score_}, {"casual", casual_score_}, {"tech", tech_score_}};
}

}  // namespace zuvo::eq
