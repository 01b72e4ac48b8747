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

// Lower case, with a fast path for ASCII text (most titles and snippets).
std::string lower_text(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view cut_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

SourceWeights default_source_weights() {
  return {{"web", 1.0}, {"github", 0.95}, {"arxiv", 0.9}, {"youtube", 0.85}, {"reddit", 0.8}, {"rss", 0.75}};
}

std::string normalize_url(std::string_view url) {
  std::string_view s = cut_prefix(url, "https://");
  s = cut_prefix(s, "http://");
  s = cut_prefix(s, "www.");
  if (s.ends_with('/')) s.remove_suffix(1);
  return lower_text(s);
}

ResultRanker::ResultRanker(SourceWeights weights) : weights_(std::move(weights)) {}

double ResultRanker::score(const SearchResult& r, const std::vector<std::string>& terms, Time now) const {
  double score = 0;
  if (!terms.empty()) {
    // A term holds no white space, so it occurs in title + " " + snippet exactly when it occurs
    // in one of them.
    const std::string title = lower_text(r.title);
    const std::string snippet = lower_text(r.snippet);
    std::size_t hits = 0;
    std::size_t title_hits = 0;
    for (const std::string& term : terms) {
      const bool in_title = title.find(term) != std::string::npos;
      if (in_title || snippet.find(term) != std::string::npos) ++hits;
      if (in_title) ++title_hits;
    }
    const auto n = static_cast<double>(terms.size());
    score = kRelevanceWeight * static_cast<double>(hits) / n + kTitleWeight * static_cast<double>(title_hits) / n;
  }
  if (!is_zero(r.published_at)) {
    const double age_hours = std::chrono::duration<double, std::ratio<3600>>(now - r.published_at).count();
    score += kFreshnessWeight * std::exp(-age_hours / 24 / 365);
  }
  if (auto it = weights_.find(r.source); it != weights_.end()) score *= it->second;
  if (r.snippet.size() < kShortSnippetBytes) score *= kShortSnippetFactor;
  return score;
}

std::vector<SearchResult> ResultRanker::rank(std::vector<SearchResult> results, std::string_view query, Time now) const {
  if (results.empty()) return results;
  const std::vector<std::string> terms = fields(to_lower(query));
  for (SearchResult& r : results) r.score = score(r, terms, now);
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  std::unordered_set<std::string> seen;
  std::vector<SearchResult> kept;
  kept.reserve(results.size());
  for (SearchResult& r : results) {
    if (seen.insert(normalize_url(r.url)).second) kept.push_back(std::move(r));
  }
  return kept;
}

std::vector<SearchResult> ResultRanker::rank(std::vector<SearchResult> results, std::string_view query) const {
  return rank(std::move(results), query, std::chrono::system_clock::now());
}

}  // namespace zuvo::reach
