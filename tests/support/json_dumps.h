// Text written as Python's json.dumps writes it with its default ensure_ascii: a quoted JSON string
// with every non-ASCII character as \uXXXX (a surrogate pair beyond the first plane). A form of a
// text that a command printing data makes, for the tests of copies.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::testing {

std::string json_dumps_ascii(std::string_view text);

}  // namespace zuvo::testing
