#include "memory/store/match_expression.h"

#include <vector>

#include "base/text.h"

namespace zuvo::memory {

std::vector<std::string> match_words(std::string_view text) {
  std::vector<std::string> words;
  for (const std::string& word : fields(trim_space(text))) {
    std::string bare = replace_all(word, "\"", "");
    if (!bare.empty()) words.push_back(std::move(bare));
  }
  return words;
}

std::string build_match_expression(std::string_view text) {
  if (fields(trim_space(text)).empty()) return std::string(text);
  std::string out;
  for (const std::string& bare : match_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out += bare;
    out.push_back('"');
  }
  return out;
}

}  // namespace zuvo::memory
