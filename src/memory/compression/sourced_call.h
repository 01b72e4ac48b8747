// A model call made of the owner's messages or episodes (a compression, a merge, a triple
// extraction). Whoever holds what the request was built from attaches a check to the call's
// context (with_sources_check); the call asks it before the first send and before every resend (a
// client's retry, the router's failover), so once the owner deleted one of those sources nothing
// more is sent: the call ends with llm::kNotSentDeleted (Errc::kCanceled). Every resend sends the
// request as built (the sources it holds never change), never a request an outer caller attached.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"

namespace zuvo::memory::compression {

// ok() while every source of the call is still there; an error once one was deleted.
using SourcesCheck = std::function<Status()>;

Context with_sources_check(const Context& ctx, SourcesCheck check);

// `request` sent through `provider`, under the check `ctx` carries (none: sent as any call). The
// answer's text comes without its reasoning blocks (llm::without_reasoning), trimmed.
Result<llm::CompletionResponse> complete_from_sources(const Context& ctx, llm::Provider& provider,
                                                      const llm::CompletionRequest& request);

// The check's error for a deleted source.
std::unexpected<Error> sources_deleted();

}  // namespace zuvo::memory::compression
