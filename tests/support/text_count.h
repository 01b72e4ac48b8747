// How often a text appears in another (non-overlapping), for tests that check what a page or file holds.
#pragma once

#include <cstddef>
#include <string_view>

namespace zuvo::testing {

inline std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace zuvo::testing
