// StyleAdapter: learns how the owner writes (formal, casual, technical or in between) from marker
// words in every user message, and gives the model a line of guidance in a matching register.
//
// The three scores only grow; the style is decided afresh from them by every analyze(). Nothing is
// saved: the style starts as "casual" with every process.
//
// Thread-safety: one reader-writer lock guards every field; analyze() holds it exclusively, the
// readers hold it shared.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zuvo::eq {

// "formal", "casual", "technical" or "friendly".
using CommunicationStyle = std::string;

// The guidance of a style; empty for any other text.
std::string_view style_prompt_modifier(std::string_view style);

class StyleAdapter {
 public:
  StyleAdapter() = default;

  // Adds the markers found in the lower-cased text (each marker once per message, also inside a
  // longer word) to the scores, then decides the style: "formal" when the formal score beats both
  // others, else "technical" when it beats the casual score, else "casual" when that beats the
  // formal score, else "friendly".
  void analyze(std::string_view text);

  CommunicationStyle current_style() const;
  std::string style_prompt_modifier() const;
  // {"formal", "casual", "tech"} to the three scores.
  std::map<std::string, double> scores() const;

 private:
  mutable std::shared_mutex mu_;  // guards every field below
  CommunicationStyle detected_style_{"casual"};
  double formal_score_ = 0;
  double casual_score_ = 0;
  double tech_score_ = 0;
  int64_t message_count_ = 0;
};

}  // namespace zuvo::eq
