// The substring pattern both stores search with: the searched words are taken as they are written,
// so "%", "_" and "\" in them match only themselves (SQLite and PostgreSQL alike).
#pragma once

#include <string>
#include <string_view>

namespace zuvo::memory::internal {

// "%text%" with the text's own "%", "_" and "\" escaped by "\": every LIKE/ILIKE of such a
// pattern says ESCAPE '\'.
inline std::string literal_like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace zuvo::memory::internal
