// Addresses of a service's endpoints: a configured base address and an endpoint path joined with
// exactly one "/" between them, whatever slashes the setting ends with; a query the base address
// carries stays at the end of every address made from it.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::net {

// `base` without its trailing "/" characters, one "/", then `path` without its leading ones:
// ("http://h:1/v1/", "/chat/completions") gives "http://h:1/v1/chat/completions". An empty `path`
// gives `base` without its trailing "/"; an empty `base` gives "/" and the path. A query of `base`
// follows the path: ("http://h/v1?api-version=2", "/models") gives "http://h/v1/models?api-version=2"
// (after "&" when the path has a query of its own).
std::string join_url(std::string_view base, std::string_view path);

}  // namespace zuvo::net
