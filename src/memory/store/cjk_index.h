// The Chinese (CJK) sidecar index of the memory database: the text a message or episode adds to
// it, and the query that finds candidate rows for a search.
//
// The full-text index keeps a run of CJK characters as one token, so a word inside a Chinese
// sentence is no token of its own. The sidecar index (FTS5 with the `ascii` tokenizer, which keeps
// every non-ASCII character inside a token) holds each run as its overlapping two-character pieces
// plus the run's last character: "今天天气" is "今天 天天 天气 气". Every character then begins a
// token, so every CJK substring of a stored text is found: one character as a prefix query, two
// or more as the phrase of their pieces. The answer is a superset of the rows containing the
// words; the caller checks each word as a substring. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::memory {

// The pieces of every CJK run in `text`, separated by blanks; empty when `text` has no CJK
// character (such rows are not indexed).
std::string cjk_index_text(std::string_view text);

// The FTS5 query that every row containing all `words` as substrings matches: each CJK run of
// each word as a phrase of its pieces (a prefix query for one character), joined by AND. With
// `any`, the query that every row containing any of the words matches: each word's runs joined by
// AND in parentheses, the words by OR (a word without CJK characters is left out: the index
// cannot find it). Empty when no word has a CJK character.
std::string cjk_match_expression(const std::vector<std::string>& words, bool any = false);

}  // namespace zuvo::memory
