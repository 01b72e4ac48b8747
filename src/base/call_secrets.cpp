/*
 * Carries a gatherer function in the context and runs it at each lookup, so a masker gets the
 * secrets held at that moment, not when the context was made.
 */
#include "base/call_secrets.h"

#include <string>
#include <utility>

namespace zuvo {

namespace {
constexpr std::string_view kCallSecretsKey = "zuvo.call_secrets";
}  // namespace

Context with_call_secrets(const Context& ctx, SecretsSource source) {
  return ctx.with_value(std::string(kCallSecretsKey), std::move(source));
}

KnownSecrets call_secrets(const Context& ctx) {
  std::optional<SecretsSource> source = ctx.value<SecretsSource>(kCallSecretsKey);
  // The second test catches an empty std::function, which would throw when called.
  if (!source || !*source) return {};
  return (*source)();
}

SecretMasker call_masker(const Context& ctx) { return SecretMasker(call_secrets(ctx), SecretView::kNames); }

SecretMasker names_masker(const SecretsSource& source) {
  return SecretMasker(source ? source() : KnownSecrets{}, SecretView::kNames);
}

}  // namespace zuvo
