// The words a search text is searched by, and the FTS5 match expression built from them.
//
// Each word (split at runs of white space) loses its double quotes and is enclosed in double
// quotes, so it is one FTS5 phrase in which no character has a query meaning (AND, NEAR, "*",
// "column:" and parentheses stay literal). Search words are joined with blanks, which FTS5 reads as
// an implicit AND: every word must occur.
//
// A text of more than kMaxSearchWords distinct words is a passage (a question handed to recall, a
// pasted document), not a list of search words: requiring every one of its words finds nothing
// but rows that hold the whole passage, and a query of 100,000 terms keeps the database busy for
// minutes. A passage is searched by its kMaxSearchWords most telling words, of which any may occur
// (joined with OR; bm25 ranks the rows holding more and rarer of them first): the longest ones,
// since a language's frequent words are its short ones, and among words of one length those the
// passage repeats least. Longer "words" than kMaxPassageWordBytes (a sentence without blanks, a
// link, encoded data) are left out of a passage: such a term matches only rows holding it whole.
// Choosing the words takes time linear in the text. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::memory {

// Each word of a passage is one index lookup: 64 keep its query within milliseconds however
// large the index, and keep every search an owner types (a handful of words) literal.
inline constexpr std::size_t kMaxSearchWords = 64;
inline constexpr std::size_t kMaxPassageWordBytes = 64;

struct SearchWords {
  std::vector<std::string> words;  // double quotes dropped, no empty word
  bool any = false;                // a passage: a row holding any of the words matches
};

// The words `text` is searched by: all of its words, or those chosen from a passage.
SearchWords search_words(std::string_view text);

// A text without any word (empty, or blanks only) is returned unchanged; a word made only of
// double quotes is dropped.
std::string build_match_expression(std::string_view text);
std::string build_match_expression(const SearchWords& words);

}  // namespace zuvo::memory
