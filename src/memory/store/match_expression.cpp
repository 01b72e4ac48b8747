#include "memory/store/match_expression.h"

#include <algorithm>
#include <unordered_map>

#include "base/unicode_text.h"

namespace zuvo::memory {
namespace {

struct Candidate {
  std::string word;
  std::size_t first = 0;  // position of its first occurrence
  std::size_t count = 0;  // occurrences in the passage (letter case aside)
};

// The distinct words (letter case aside, as the index reads them), in their first spelling.
std::vector<Candidate> distinct_words(std::vector<std::string> words) {
  std::unordered_map<std::string, std::size_t> index;  // lower-cased word -> candidate
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto [it, fresh] = index.try_emplace(to_lower(words[i]), candidates.size());
    if (fresh) candidates.push_back(Candidate{.word = std::move(words[i]), .first = i, .count = 0});
    ++candidates[it->second].count;
  }
  return candidates;
}

std::vector<std::string> spellings(std::vector<Candidate> candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (Candidate& c : candidates) out.push_back(std::move(c.word));
  return out;
}

// The most telling words of a passage: longest first, then the least repeated, then the earliest.
std::vector<std::string> passage_words(std::vector<Candidate> candidates) {
  std::erase_if(candidates, [](const Candidate& c) { return c.word.size() > kMaxPassageWordBytes; });
  const std::size_t keep = std::min(candidates.size(), kMaxSearchWords);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      if (a.word.size() != b.word.size()) return a.word.size() > b.word.size();
                      if (a.count != b.count) return a.count < b.count;
                      return a.first < b.first;
                    });
  candidates.resize(keep);
  return spellings(std::move(candidates));
}

}  // namespace

SearchWords search_words(std::string_view text) {
  SearchWords out;
  std::vector<std::string> words;
  for (std::string& word : fields(text)) {
    std::string bare = replace_all(word, "\"", "");
    if (!bare.empty()) words.push_back(std::move(bare));
  }
  if (words.size() <= kMaxSearchWords) {
    out.words = std::move(words);
    return out;
  }
  // Only a count of distinct words above the bound makes a passage: a few words repeated stay
  // search words (requiring a word twice is requiring it once).
  std::vector<Candidate> distinct = distinct_words(std::move(words));
  out.any = distinct.size() > kMaxSearchWords;
  out.words = out.any ? passage_words(std::move(distinct)) : spellings(std::move(distinct));
  return out;
}

std::string build_match_expression(const SearchWords& words) {
  std::string out;
  for (const std::string& bare : words.words) {
    if (!out.empty()) out += words.any ? " OR " : " ";
    out.push_back('"');
    out += bare;
    out.push_back('"');
  }
  return out;
}

std::string build_match_expression(std::string_view text) {
  SearchWords words = search_words(text);
  if (words.words.empty() && trim_space(text).empty()) return std::string(text);
  return build_match_expression(words);
}

}  // namespace zuvo::memory
