// ResultRanker: scores search hits by relevance to the query, freshness and source weight, sorts
// them best first and removes duplicate addresses. Immutable after construction; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "reach/search_result.h"

namespace zuvo::reach {

struct ScoreScratch;

using SourceWeights = std::map<std::string, double, std::less<>>;

// web 1.0, github 0.95, arxiv 0.9, youtube 0.85, reddit 0.8, rss 0.75.
SourceWeights default_source_weights();

// The de-duplication key of an address: without one leading "https://", then "http://", then
// "www.", without one trailing "/", lower-cased.
std::string normalize_url(std::string_view url);

class ResultRanker {
 public:
  explicit ResultRanker(SourceWeights weights = default_source_weights());

  // The score of one hit at `now`: 0.5 x share of query terms in title+snippet, 0.2 x share in
  // the title, 0.15 x e^(-age in days / 365) when dated, times the source weight, times 0.7 for
  // a snippet under 20 bytes.
  double score(const SearchResult& r, const std::vector<std::string>& terms, Time now) const;
  // Scores, sorts (highest first) and keeps the best of each normalised address.
  std::vector<SearchResult> rank(std::vector<SearchResult> results, std::string_view query, Time now) const;
  std::vector<SearchResult> rank(std::vector<SearchResult> results, std::string_view query) const;

 private:
  double score_with(const SearchResult& r, const std::vector<std::string>& terms, Time now, ScoreScratch& scratch) const;

  SourceWeights weights_;
};

}  // namespace zuvo::reach
