/*
 * Sends a model request only while the material it was built from still exists. The check travels
 * in the context under one key: with_sources_check puts it there, and complete_from_sources asks
 * it before the call and passes it on for later sends.
 */
#include "memory/compression/sourced_call.h"

#include <optional>
#include <string>
#include <string_view>

#include "llm/answer_reading.h"

namespace zuvo::memory::compression {

namespace {
constexpr std::string_view kSourcesCheckKey = "zuvo.memory.sources_check";
}  // namespace

Context with_sources_check(const Context& ctx, SourcesCheck check) {
  return ctx.with_value(std::string(kSourcesCheckKey), std::move(check));
}

std::unexpected<Error> sources_deleted() { return fail(std::string(llm::kNotSentDeleted), Errc::kCanceled); }

Result<llm::CompletionResponse> complete_from_sources(const Context& ctx, llm::Provider& provider,
                                                      const llm::CompletionRequest& request) {
  const std::optional<SourcesCheck> check = ctx.value<SourcesCheck>(kSourcesCheckKey);
  // Captures this frame by reference, so it must not be called after the function returns. An
  // empty check function counts as no check.
  const auto current = [&]() -> Result<llm::CompletionRequest> {
    if (check && *check) {
      if (Status held = (*check)(); !held) return fail(held.error());
    }
    return request;
  };
  if (auto first = current(); !first) return fail(first.error());
  auto reply = provider.complete(llm::with_request_source(ctx, current), request);
  // What the memory keeps is what the answer shows: a reasoning model's thinking is none of it.
  if (reply) reply->content = llm::without_reasoning(reply->content);
  return reply;
}

}  // namespace zuvo::memory::compression
