// Words the HTTP client's errors carry for failures a caller names to a person.
#pragma once

#include <string_view>

namespace zuvo::net {

// A secure connection that failed (a TLS handshake that did not complete, as with https to a port
// that speaks plain http); the library's own reason follows these words.
inline constexpr std::string_view kTlsHandshakeFailed = "TLS handshake failed";

}  // namespace zuvo::net
