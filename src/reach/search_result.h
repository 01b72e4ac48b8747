// SearchResult: one hit of the multi-source search, and the JSON texts the router hands to the
// model and to the group research.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace zuvo::reach {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string source;  // the channel that produced it ("web", "github", "arxiv")
  double score = 0;    // 0 from a channel; set by the ranker
  Time published_at{};  // Time{} when the channel knows none
};

// A compact JSON array with the keys title, url, snippet, source, score, published_at in this
// order ("<", ">", "&", U+2028 and U+2029 escaped); an empty list is the text null.
std::string results_json(const std::vector<SearchResult>& results);
// {"error": "<message>"}: the one key, one space after the colon, the message JSON-escaped.
std::string error_json(std::string_view message);

}  // namespace zuvo::reach
