// Skill matching: which stored skills fit a message, by keyword scoring over each skill's
// trigger, tags, name and description. The message is first widened with mostly English keywords
// for common Chinese terms (the synonym table), so that Chinese messages reach skills written in
// English. No model is involved and nothing is cached. All functions are pure and thread-safe
// (the synonym table is fixed in the program).
//
// Scores, all substring tests on lower-cased text, lengths in bytes of UTF-8:
//   trigger: +3 for every trigger word of 3 bytes or more, not on the stop list, found in the
//            expanded message (repeats count);
//   tags:    +5 for every tag found in the expanded message (an empty tag is found everywhere);
//   name:    +4 for every message word of more than 3 bytes found in the name (repeats count);
//   description: +2 for every message word of more than 3 bytes found in it (repeats count).
// A disabled skill that scores gets a third of its score, rounded down, but at least 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skills/skill.h"

namespace zuvo::skills {

// The skill that match_skills never returns: it is the protocol that asks for matching itself.
inline constexpr std::string_view kUsingSkillsID = "builtin-using-skills";

// `lowered` followed by one space and the keywords of every synonym row whose key occurs in it,
// joined by single spaces (duplicates kept); `lowered` unchanged when no key occurs.
std::string expand_with_synonyms(std::string_view lowered);

// A message's words that count towards a score (long enough), each once with the number of times
// it occurs: a score counts repeats, and a long question repeats most of its words, so each skill
// is checked against every distinct word once.
struct CountedWord {
  std::string word;
  int count = 0;
};
std::vector<CountedWord> counted_words(const std::vector<std::string>& words);

// The score of one skill against an expanded, lower-cased message and its white-space words.
int score_skill(const Skill& skill, std::string_view expanded, const std::vector<CountedWord>& words);
int score_skill(const Skill& skill, std::string_view expanded, const std::vector<std::string>& words);

}  // namespace zuvo::skills
