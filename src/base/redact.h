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
// Values shorter than this are never searched for on their own.
inline constexpr std::size_t kMinSecretValueBytes = 8;
// Values at least this long are searched for on their own whatever they are made of.
inline constexpr std::size_t kLongSecretValueBytes = 24;

// Whether a known secret is distinctive enough to be searched for on its own in any text: at least
// kMinSecretValueBytes, and either mixing at least two kinds of characters among letters, digits
// and symbols (white space is none of them) or at least kLongSecretValueBytes long. A plain word
// ("password"), a number ("12345678") or a short phrase ("open sesame") is not: erasing it
// everywhere would mangle ordinary text.
bool is_distinctive_secret(std::string_view value);

// The user and password written inside an address ("scheme://user:password@host").
struct AddressCredential {
  std::string user;
  std::string password;
  bool operator==(const AddressCredential&) const = default;
};

// The secrets the program holds, in the forms they are searched for.
struct KnownSecrets {
  // Keys, tokens and passwords: each replaced wherever it occurs when it is distinctive.
  std::vector<std::string> values;
  // The credentials of addresses, replaced whatever their length: "user:password" where it stands
  // whole (not inside a longer name or value), and the password between ":" and "@" as it sits in
  // an address. The password alone counts as one of `values`.
  std::vector<AddressCredential> credentials;

  void add(KnownSecrets more);
  bool operator==(const KnownSecrets&) const = default;
};

// `text` with every known secret, in the forms above, replaced by kRedactedValue (the password of an
// address by "****"); longer forms first, so one that contains another goes whole. The forms and
// where each hidden value stood: SecretMasker (base/secret_masker.h).
std::string replace_secret_values(std::string_view text, const KnownSecrets& secrets);

// The secrets written inside an address or connection string: the user and password of each
// "scheme://user:password@host" (the password also as a value), and the value of each "password="
// parameter ("host=db password=x", "?password=x&"). Empty when there is none.
KnownSecrets address_secrets(std::string_view text);

}  // namespace zuvo
