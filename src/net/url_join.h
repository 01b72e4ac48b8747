// Addresses of a service's endpoints: a configured base address and an endpoint path joined with
// exactly one "/" between them, whatever slashes the setting ends with.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::net {

// `base` without its trailing "/" characters, one "/", then `path` without its leading ones:
// ("http://h:1/v1/", "/chat/completions") gives "http://h:1/v1/chat/completions". An empty `path`
// gives `base` without its trailing "/"; an empty `base` gives "/" and the path.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace zuvo::net
