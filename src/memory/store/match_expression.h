// The FTS5 match expression built from a person's search text.
//
// Each word (split at runs of white space) loses its double quotes and is enclosed in double
// quotes, so it is one FTS5 phrase in which no character has a query meaning (AND, NEAR, "*",
// "column:" and parentheses stay literal); words are joined with blanks, which FTS5 reads as an
// implicit AND. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::memory {

// A text without any word (empty, or blanks only) is returned unchanged; a word made only of
// double quotes is dropped.
std::string build_match_expression(std::string_view text);

// The words the expression is made of: split at white space, double quotes dropped, empty words
// left out. The substring search that completes a Chinese search requires each of them.
std::vector<std::string> match_words(std::string_view text);

}  // namespace zuvo::memory
