// Finding a piece of a secret in a text a test looks at: any run of `run` bytes of the secret, so
// a secret cut short (its head before a cut, its tail after one) is found as well as a whole one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/call_secrets.h"

namespace zuvo::testing {

// A source gathering one held secret: `value` under the name `name`.
inline SecretsSource holding_secret(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)] {
    KnownSecrets s;
    s.add(name, value);
    return s;
  };
}

// The first run of `run` consecutive bytes of `secret` that `text` holds; empty when none does.
inline std::string secret_piece_in(std::string_view text, std::string_view secret, std::size_t run = 8) {
  for (std::size_t at = 0; at + run <= secret.size(); ++at) {
    const std::string_view piece = secret.substr(at, run);
    if (text.find(piece) != std::string_view::npos) return std::string(piece);
  }
  return {};
}

// `text` with every whole `secret` left out: the secret where its owner wrote it whole (a stored
// message), so that only its pieces remain to be looked for.
inline std::string without_whole(std::string text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.erase(at, secret.size());
  }
  return text;
}

}  // namespace zuvo::testing
