// Percent-escaping as addresses and forms write a value (RFC 3986): ASCII letters, digits and
// "-._~" stay, every other byte becomes %XX in upper-case hex. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zuvo {

// `bytes` percent-escaped; with `space_as_plus`, a space is written "+" as an HTML form writes it.
std::string percent_escape(std::string_view bytes, bool space_as_plus = false);

}  // namespace zuvo
