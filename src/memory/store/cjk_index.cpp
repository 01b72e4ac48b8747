/*
 * Cuts text into runs of CJK characters and writes them as overlapping pairs, once as text to
 * index and once as a query. Both sides split with cjk_runs and must build pairs alike, or phrases
 * would no longer match the stored tokens.
 */
#include "memory/store/cjk_index.h"

#include "base/unicode_text.h"

namespace zuvo::memory {
namespace {

// The maximal runs of CJK characters of `text`, each as its characters' code points.
std::vector<std::vector<char32_t>> cjk_runs(std::string_view text) {
  std::vector<std::vector<char32_t>> runs;
  std::vector<char32_t> current;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    i += r.size;
    if (is_cjk(r.value)) {
      current.push_back(r.value);
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      // A moved-from vector has unspecified content, so it is cleared before the next run.
      current.clear();
    }
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

void append_piece(std::string& out, char32_t first, const char32_t* second) {
  // No blank directly after an opening quote.
  if (!out.empty() && out.back() != '"') out.push_back(' ');
  append_rune(out, first);
  if (second != nullptr) append_rune(out, *second);
}

}  // namespace

std::string cjk_index_text(std::string_view text) {
  std::string out;
  for (const auto& run : cjk_runs(text)) {
    if (!out.empty()) out.push_back(' ');
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      append_rune(out, run[i]);
      append_rune(out, run[i + 1]);
      out.push_back(' ');
    }
    append_rune(out, run.back());
  }
  return out;
}

std::string cjk_match_expression(const std::vector<std::string>& words, bool any) {
  std::string out;
  for (const std::string& word : words) {
    const auto runs = cjk_runs(word);
    // In the AND form, skipping a word only widens the superset.
    if (runs.empty()) continue;
    if (!out.empty()) out += any ? " OR " : " AND ";
    if (any) out.push_back('(');
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const auto& run = runs[r];
      if (r > 0) out += " AND ";
      out.push_back('"');
      if (run.size() == 1) {
        append_piece(out, run[0], nullptr);
        out += "\" *";
        continue;
      }
      // Unlike the index text, the phrase leaves out the lone last character: "天气" must also match
      // inside "天气好", stored as "天气 气好 好", where "气" is no token.
      for (std::size_t i = 0; i + 1 < run.size(); ++i) append_piece(out, run[i], &run[i + 1]);
      out.push_back('"');
    }
    if (any) out.push_back(')');
  }
  return out;
}

}  // namespace zuvo::memory
