// Quoting text that came from outside (an answer body, an error page) in errors and logs: only a
// short prefix is kept, and anything shaped like a key, a token or an Authorization value is
// replaced by "[redacted]" first, so a service that reflects a key never puts it in a log line.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo {

// How many bytes of an outside body an error or log line quotes.
inline constexpr std::size_t kQuotedBodyBytes = 512;

// `text` with key-shaped runs ("sk-…", "xoxb-…", "ghp_…", "AIza…", long mixed letter-and-digit
// runs) and the values after "Bearer", "Basic" and "Authorization" replaced by "[redacted]".
std::string redact_secrets(std::string_view text);
// How far past its cut quote_outside_body reads, so that a key across the cut is recognised whole.
inline constexpr std::size_t kQuoteLookBeyondBytes = 256;
// At most `max_bytes` of `body` (never half a character), redacted; a cut body ends with
// "… (N bytes)" giving its full size: `whole_size` when that is larger (`body` is then only the
// start of what came).
std::string quote_outside_body(std::string_view body, std::size_t max_bytes = kQuotedBodyBytes,
                               std::size_t whole_size = 0);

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

// The parameter that gives a connection string's password ("host=db password=x", "?password=x&").
inline constexpr std::string_view kPasswordParameter = "password=";

// Where a value stands in a text: [begin, end).
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// One "password" parameter's value: where it is written (its quotes included) and the value the
// client library sends for it.
struct PasswordParameter : TextSpan {
  std::string value;
};
// The values of every "password" parameter of a text, read as a connection string's reader reads
// them: the word in any letter case, blanks, "=", blanks, then
//  - in an address's query (the word, or "sslpassword", right after "?" or "&"): the value up to
//    "&", "#" or a blank;
//  - otherwise as the key=value form's reader reads it: a value quoted with ' ("\" escapes the next
//    byte inside, an unclosed quote runs to the end) or a bare one up to a blank, "\" escaping the
//    next byte (so "ab\ cd" is "ab cd"). A value quoted with " (which that reader takes as part of
//    the value, and which people write) is read as one quoted with ', so it is hidden whole.
std::vector<PasswordParameter> password_parameter_values(std::string_view text);

// Whether `c` may stand in a secret's name.
bool is_secret_name_byte(char c);

// The user and password written inside an address ("scheme://user:password@host").
struct AddressCredential {
  std::string user;
  std::string password;
  bool operator==(const AddressCredential&) const = default;
};

// One secret value, the name it is shown by in place of it (a setting's key, "hub-2-password",
// "old-key-1"; never made from the value itself) and the addresses it is sent to.
struct NamedSecret {
  // Both given, always: a lone text is no secret without its name.
  NamedSecret(std::string n, std::string v, std::vector<std::string> to = {})
      : name(std::move(n)), value(std::move(v)), goes_to(std::move(to)) {}
  std::string name;
  std::string value;
  // The addresses the program sends this secret to (their scheme, host and port count: the
  // outbound door lets it go nowhere else); empty where it is sent nowhere the program knows.
  std::vector<std::string> goes_to;
  // No place the program reads holds this value any more (its setting is gone or changed): still
  // hidden wherever it shows, but its name no longer stands for a secret to be written.
  bool retired = false;
  bool operator==(const NamedSecret&) const = default;
};

// The secrets the program holds, in the forms they are searched for.
struct KnownSecrets {
  // Keys, tokens and passwords, each with its own name (no two alike) and held once: each replaced
  // wherever it occurs when it is distinctive, otherwise only where it stands as an address's
  // password (":value@", "password=value").
  std::vector<NamedSecret> values;
  // The credentials of addresses, replaced whatever their length: "user:password" where it stands
  // whole (not inside a longer name or value), and the password between ":" and "@" as it sits in
  // an address. The password alone is one of `values`.
  std::vector<AddressCredential> credentials;

  // Adds what `more` holds that is not here yet. A value already held keeps the name it has and
  // gains the addresses it is now also sent to; a new one whose name is taken (or empty) gets the
  // first free of "<name>-2", "<name>-3", ... Names keep only letters, digits, '.', '_' and '-'
  // (any other byte becomes '-').
  void add(KnownSecrets more);
  void add(std::string name, std::string value, std::vector<std::string> goes_to = {});
  // Marks each value `current` does not hold as retired, and each it holds as not, sent to the
  // addresses `current` sends it to; a retired value keeps the addresses it was last sent to.
  void retire_all_but(const KnownSecrets& current);
  // The secret named `name`; null when none is.
  const NamedSecret* named(std::string_view name) const;
  // The secret whose value is `value`; null when none is.
  const NamedSecret* holding(std::string_view value) const;
  bool operator==(const KnownSecrets&) const = default;
};

// `text` with every known secret, in the forms above, replaced by kRedactedValue (the password of an
// address by "****"), as logs show them; longer forms first, so one that contains another goes
// whole. The forms, the names the model is shown and where each hidden value stood: SecretMasker
// (base/secret_masker.h).
std::string replace_secret_values(std::string_view text, const KnownSecrets& secrets);

// Where the password of the address whose "://" ends just before `from` stands, read the widest
// way: from after the user's ":" to the last "@" before the next "://", a quote, a "<", ">", "`",
// a line break or the text's end, whatever stands between ("/", "?", "#", blanks, more "@"):
// clients read such a text in differing ways, and each reading may send a part of it as the
// password. nullopt where no "user:" (no "@", "/", "?", "#", blank or quote in the user) comes
// before an "@".
std::optional<TextSpan> widest_address_password(std::string_view text, std::size_t from);

// Whether `text` is, as a whole, one address: it begins with a scheme ("letters://"). A setting
// holding one is read to its end, whatever stands in it.
bool is_whole_address(std::string_view text);
// Where the password of an address that is the whole of `text` (is_whole_address) stands: from
// after the user's ":" to the text's last "@", whatever stands between (quotes, "<", "`", "://",
// line breaks: libcurl sends them). nullopt where no "user:" comes before an "@".
std::optional<TextSpan> whole_address_password(std::string_view text);
// Where the user of a web address (http, https, ws, wss) that is the whole of `text` stands: from
// after "://" up to the user-info's first ":" or its last "@" before the host's path, query or
// fragment, whatever it holds.
std::optional<TextSpan> whole_address_user(std::string_view text);
// Where the user of a web address that is the whole of `text` stands when it is a credential
// (clients send it as Basic credentials): a user given with an empty password ("http://sk-…:@host"),
// or one shaped as a key (is_distinctive_secret, or a well-known key prefix) whatever follows it
// ("https://sk-…@host", "https://ghp_…:x-oauth-basic@github.com/…"). nullopt where there is none:
// a plain user name ("git", "u") is no credential.
std::optional<TextSpan> whole_address_user_credential(std::string_view text);

// Whether a query or fragment parameter's name names a credential: it holds "key", "token",
// "secret", "auth", "pass", "pwd", "sig" or "cred" ("api_key", "appkey", "accesskey",
// "access_token", "client_secret", "pwd", "auth", "signature"), in any letter case.
bool is_key_parameter_name(std::string_view name);
// One query parameter that names a key: its name and where its value is written.
struct KeyParameter : TextSpan {
  std::string name;
};
// The parameters naming a key (is_key_parameter_name) written right after a "?", "&" or "#" in `text`,
// each value up to the next "&", "#", blank, quote, "<", ">" or "`" (in an address that is the
// whole text: up to the next "&" or "#"), the text's password left out.
std::vector<KeyParameter> key_parameters(std::string_view text);

// The secrets written inside an address or connection string: the user and password of each
// "scheme://user:password@host" (the password also as a value), and the value of each "password="
// parameter ("host=db password=x", "?password=x&") as the client library sends it, and the widest
// reading of each address's password (widest_address_password) where it is longer, also named
// "<name>-password"; each "password" parameter's value as the client library sends it
// (password_parameter_values), named "<name>-password" (then "-2", ...); where the text writes
// that value otherwise (escaped, "ab\ cd" for "ab cd"), the form written too, named
// "<name>-password-written", so it is found where it stands. In an address that is the whole
// text, its password read to the last "@" (whole_address_password), a user given alone as its
// credential ("<name>-user") and each query parameter naming a key ("<name>-<parameter>"). Empty
// when there is none.
KnownSecrets address_secrets(std::string_view text, std::string_view name = "address");

}  // namespace zuvo
