/*
 * Turns merged search hits into a best-first list without repeated addresses. Ranking lower-cases
 * the query and splits it into terms, scores the hits against them, sorts indices by score and
 * then walks that order, so the first hit met for a normalised address is its highest scored one.
 * The text buffers belong to one call, so concurrent calls share only the weights, which they
 * read.
 */
#include "reach/result_ranker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/text.h"

namespace zuvo::reach {
namespace {

constexpr double kRelevanceWeight = 0.5;
constexpr double kTitleWeight = 0.2;
constexpr double kFreshnessWeight = 0.15;
constexpr double kShortSnippetFactor = 0.7;
constexpr std::size_t kShortSnippetBytes = 20;

// Lower case into `out` (whose buffer is reused), with a fast path for ASCII text (most titles
// and snippets).
void lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The first non-ASCII byte hands the whole text to to_lower, which replaces what was written
    // so far.
    if (c >= 0x80) {
      out = to_lower(s);
      return;
    }
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
}

std::string_view cut_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

// Buffers reused across the hits of one ranking.
struct ScoreScratch {
  std::string title;
  std::string snippet;
};

SourceWeights default_source_weights() {
  return {{"web", 1.0}, {"github", 0.95}, {"arxiv", 0.9}, {"youtube", 0.85}, {"reddit", 0.8}, {"rss", 0.75}};
}

std::string normalize_url(std::string_view url) {
  std::string_view s = cut_prefix(url, "https://");
  s = cut_prefix(s, "http://");
  s = cut_prefix(s, "www.");
  if (s.ends_with('/')) s.remove_suffix(1);
  std::string out;
  lower_into(s, out);
  return out;
}

ResultRanker::ResultRanker(SourceWeights weights) : weights_(std::move(weights)) {}

// The terms must already be lower case, since only the hit's own text is lowered.
double ResultRanker::score(const SearchResult& r, const std::vector<std::string>& terms, Time now) const {
  ScoreScratch scratch;
  return score_with(r, terms, now, scratch);
}

double ResultRanker::score_with(const SearchResult& r, const std::vector<std::string>& terms, Time now,
                                ScoreScratch& scratch) const {
  double score = 0;
  // Without terms the shares would divide by zero; the hit then scores on freshness alone.
  if (!terms.empty()) {
    // A term holds no white space, so it occurs in title + " " + snippet exactly when it occurs
    // in one of them.
    lower_into(r.title, scratch.title);
    lower_into(r.snippet, scratch.snippet);
    const std::string& title = scratch.title;
    const std::string& snippet = scratch.snippet;
    std::size_t hits = 0;
    std::size_t title_hits = 0;
    // Terms match as substrings. With two terms, one in the title and one only in the snippet, the
    // sum is 0.5 x 2/2 + 0.2 x 1/2 = 0.6.
    for (const std::string& term : terms) {
      const bool in_title = title.find(term) != std::string::npos;
      if (in_title || snippet.find(term) != std::string::npos) ++hits;
      if (in_title) ++title_hits;
    }
    const auto n = static_cast<double>(terms.size());
    score = kRelevanceWeight * static_cast<double>(hits) / n + kTitleWeight * static_cast<double>(title_hits) / n;
  }
  // An undated hit gets no bonus; one 365 days old gets 0.15 / e, about 0.055.
  if (!is_zero(r.published_at)) {
    const double age_hours = std::chrono::duration<double, std::ratio<3600>>(now - r.published_at).count();
    score += kFreshnessWeight * std::exp(-age_hours / 24 / 365);
  }
  // A source without a weight keeps its score, as if weighted 1.
  if (auto it = weights_.find(r.source); it != weights_.end()) score *= it->second;
  if (r.snippet.size() < kShortSnippetBytes) score *= kShortSnippetFactor;
  return score;
}

std::vector<SearchResult> ResultRanker::rank(std::vector<SearchResult> results, std::string_view query, Time now) const {
  if (results.empty()) return results;
  const std::vector<std::string> terms = fields(to_lower(query));
  ScoreScratch scratch;
  for (SearchResult& r : results) r.score = score_with(r, terms, now, scratch);
  // Sorted by index, so that the records themselves move once.
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so hits of equal score keep their incoming order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return results[a].score > results[b].score; });
  std::unordered_set<std::string> seen;
  seen.reserve(results.size());
  std::vector<SearchResult> kept;
  kept.reserve(results.size());
  for (std::size_t i : order) {
    // The key is built before the record is moved out, and each index occurs once, so no
    // moved-from record is read.
    if (seen.insert(normalize_url(results[i].url)).second) kept.push_back(std::move(results[i]));
  }
  return kept;
}

std::vector<SearchResult> ResultRanker::rank(std::vector<SearchResult> results, std::string_view query) const {
  return rank(std::move(results), query, std::chrono::system_clock::now());
}

}  // namespace zuvo::reach
