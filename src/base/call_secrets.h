// The secrets of one call, carried by its context: whoever runs a tool for the model puts where
// the program's secrets are gathered into the call's context, and the tool (and the services it
// calls) mask their text whole with them before they cut it, so no part of a secret survives a
// cut unrecognised, and a tool that stores the model's text puts back the secrets it names. Thread-safe as the gatherer it carries.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/redact.h"
#include "base/secret_masker.h"

namespace zuvo {

// Gathers the secrets the program holds now.
using SecretsSource = std::function<KnownSecrets()>;

// A child of `ctx` carrying `source`.
Context with_call_secrets(const Context& ctx, SecretsSource source);

// The secrets `ctx` carries, gathered now; none when it carries no source (a tool run by a test).
KnownSecrets call_secrets(const Context& ctx);
// A masker of those secrets, showing each by its name (what the model is shown).
SecretMasker call_masker(const Context& ctx);

// A masker of the secrets `source` gathers now, showing each by its name; one that hides nothing
// without a source.
SecretMasker names_masker(const SecretsSource& source);

}  // namespace zuvo
