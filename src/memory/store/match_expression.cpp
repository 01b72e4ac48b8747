#include "memory/store/match_expression.h"

#include <vector>

#include "base/text.h"

namespace zuvo::memory {

std::string build_match_expression(std::string_view text) {
  std::vector<std::string> words = fields(trim_space(text));
  if (words.empty()) return std::string(text);
  std::string out;
  for (const std::string& word : words) {
    std::string bare = replace_all(word, "\"", "");
    if (bare.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out += bare;
    out.push_back('"');
  }
  return out;
}

}  // namespace zuvo::memory
