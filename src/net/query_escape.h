// Query components of URLs: escaping and unescaping as forms and search services expect them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuvo::net {

// ASCII letters, digits and "-_.~" stay, a space becomes "+", every other byte %XX (upper case).
std::string query_escape(std::string_view s);
// "+" becomes a space and %XX is decoded; nullopt when an escape is malformed.
std::optional<std::string> query_unescape(std::string_view s);

}  // namespace zuvo::net
