// Text as UTF-8, with the exact behaviour of the forms the system shows and stores: validity and
// repair, byte and character cuts, Unicode-aware trimming, splitting and case mapping, CJK
// detection and %q quoting. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

// ---- UTF-8 -----------------------------------------------------------------------------------

bool valid_utf8(std::string_view s);
// Replaces each invalid byte with one U+FFFD (as Go's encoding/json does).
std::string to_valid_utf8(std::string_view s);
// Decodes one code point at s[i]; invalid input gives {0xFFFD, 1}; i at or past the end gives
// {0xFFFD, 0}.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decode_rune(std::string_view s, std::size_t i);
void append_rune(std::string& out, char32_t r);
// Number of code points (each invalid byte counts as one).
std::size_t rune_count(std::string_view s);

// ---- cuts ------------------------------------------------------------------------------------

// The first n bytes (may split a character; the JSON writer repairs that).
std::string cut_bytes(std::string_view s, std::size_t n);
// s when it has at most n bytes, else its first n bytes followed by "...".
std::string truncate_bytes(std::string_view s, std::size_t n);
// The first n characters.
std::string cut_runes(std::string_view s, std::size_t n);
// s when it has at most n characters, else its first n characters followed by "...".
std::string truncate_runes(std::string_view s, std::size_t n);

// ---- Unicode-aware helpers (Go's strings package) --------------------------------------------

bool is_space(char32_t r);
std::string_view trim_space(std::string_view s);
// True when `s` holds a character that shows: one that is not white space (is_space), not a
// control character (C0, DEL, C1), not a format character (Unicode category Cf) and not
// default-ignorable (Default_Ignorable_Code_Point: zero-width characters, joiners, direction
// marks, variation selectors, fillers, tags) and not the blank Braille cell (U+2800, drawn as empty
// space). An invalid byte shows (as U+FFFD does).
bool has_visible_char(std::string_view s);
// Splits around runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
// Go's strings.Split: n+1 parts for n separators; an empty separator splits into characters.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Go's strings.EqualFold: equal under simple Unicode case folding ("ſ" = "S", "ß" ≠ "SS").
bool equal_fold(std::string_view a, std::string_view b);
bool contains(std::string_view s, std::string_view sub);
// True when some substring of s is equal_fold to sub.
bool contains_fold(std::string_view s, std::string_view sub);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// True for CJK ideographs and the kana and hangul blocks; not for CJK punctuation (U+3000..U+303F)
// or fullwidth ASCII forms. The exact ranges are listed in unicode_text.cpp.
bool is_cjk(char32_t r);
bool has_cjk(std::string_view s);

// ---- quoting ---------------------------------------------------------------------------------

// Go's strconv.Quote (the %q verb): double-quoted, with \a \b \f \n \r \t \v \\ \" escapes,
// printable characters kept, other characters as \xNN, \uNNNN or \UNNNNNNNN.
std::string go_quote(std::string_view s);

}  // namespace zuvo
