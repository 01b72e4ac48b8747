// Quoting text that came from outside (an answer body, an error page) in errors and logs: only a
// short prefix is kept, and anything shaped like a key, a token or an Authorization value is
// replaced by "[redacted]" first, so a service that reflects a key never puts it in a log line.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

// How many bytes of an outside body an error or log line quotes.
inline constexpr std::size_t kQuotedBodyBytes = 512;

// `text` with key-shaped runs ("sk-…", "xoxb-…", "ghp_…", "AIza…", long mixed letter-and-digit
// runs) and the values after "Bearer", "Basic" and "Authorization" replaced by "[redacted]".
std::string redact_secrets(std::string_view text);
// At most `max_bytes` of `body` (never half a character), redacted; a cut body ends with
// "… (N bytes)" giving its full size.
std::string quote_outside_body(std::string_view body, std::size_t max_bytes = kQuotedBodyBytes);

// What a known secret value is replaced by where it must not be shown.
inline constexpr std::string_view kRedactedValue = "***REDACTED***";
// Values shorter than this are not searched for (a short one would erase ordinary words).
inline constexpr std::size_t kMinSecretValueBytes = 8;
// `text` with every occurrence of each of `values` (the program's configured keys and tokens)
// replaced by kRedactedValue; longer values first, so one that contains another goes whole.
std::string replace_secret_values(std::string_view text, std::vector<std::string> values);

// The secrets written inside an address or connection string, to be replaced wherever they occur:
// for each "scheme://user:password@host" the password and "user:password", and the value of each
// "password=" parameter ("host=db password=x", "?password=x&"). Empty when there is none.
std::vector<std::string> address_secrets(std::string_view text);

}  // namespace zuvo
