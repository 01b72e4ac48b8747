#include "base/redact.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Prefixes of keys issued by well-known services; a run starting with one is a key whatever its length.
constexpr std::array<std::string_view, 9> kKeyPrefixes = {"sk-", "sk_", "pk_", "xoxb-", "xoxp-", "xapp-",
                                                          "ghp_", "github_pat_", "AIza"};
// A run this long holding both letters and digits is taken for a key or token.
constexpr std::size_t kLongTokenBytes = 24;
constexpr std::size_t kMinPrefixedKeyBytes = 8;

bool redact_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool redact_looks_like_key(std::string_view run) {
  for (std::string_view p : kKeyPrefixes)
    if (run.starts_with(p) && run.size() >= kMinPrefixedKeyBytes) return true;
  if (run.size() < kLongTokenBytes) return false;
  bool letter = false;
  bool digit = false;
  for (char c : run) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

// True when the words just before `pos` introduce a credential ("Bearer ", "Authorization: ").
bool redact_after_credential_word(std::string_view text, std::size_t pos) {
  const std::string before = to_lower(text.substr(pos >= 32 ? pos - 32 : 0, pos >= 32 ? 32 : pos));
  std::string_view b = before;
  while (!b.empty() && (b.back() == ' ' || b.back() == ':' || b.back() == '"' || b.back() == '=' || b.back() == '\t'))
    b.remove_suffix(1);
  return b.ends_with("bearer") || b.ends_with("basic") || b.ends_with("authorization") || b.ends_with("api_key") ||
         b.ends_with("api-key") || b.ends_with("apikey") || b.ends_with("token");
}

// The first `n` bytes of `s`, shortened so that no character is cut in half.
std::string_view redact_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!redact_token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && redact_token_char(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    const bool credential = redact_after_credential_word(text, i) && !redact_after_credential_word(run, run.size());
    if (credential || redact_looks_like_key(run)) {
      out += kRedacted;
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

std::string quote_outside_body(std::string_view body, std::size_t max_bytes) {
  if (body.size() <= max_bytes) return redact_secrets(body);
  // Redact a little beyond the cut, so that a key crossing it is recognised whole.
  const std::string redacted = redact_secrets(redact_cut(body, max_bytes + 256));
  return fmt::format("{}… ({} bytes)", redact_cut(redacted, max_bytes), body.size());
}

std::string replace_secret_values(std::string_view text, std::vector<std::string> values) {
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& value : values) {
    if (value.size() < kMinSecretValueBytes) continue;
    std::size_t pos = 0;
    while ((pos = out.find(value, pos)) != std::string::npos) {
      out.replace(pos, value.size(), kRedactedValue);
      pos += kRedactedValue.size();
    }
  }
  return out;
}

}  // namespace zuvo
