/*
 * Supplies the provider lookup and the transcript text that summarizers share; current_provider
 * turns both an empty getter and a null result into one error, so callers can dereference what it
 * returns.
 */
#include "memory/compression/summarizer.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::memory::compression {

ProviderGetter fixed_provider(std::shared_ptr<llm::Provider> provider) {
  return [provider = std::move(provider)] { return provider; };
}

std::string build_transcript(const std::vector<StoredMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    // The layout string is a sample that shows the form, not a date to print.
    out += fmt::format("[{}] {}: {}\n", format_time(m.created_at, "2006-01-02 15:04"), m.role, m.content);
  }
  return out;
}

Result<std::shared_ptr<llm::Provider>> current_provider(const ProviderGetter& getter) {
  std::shared_ptr<llm::Provider> provider = getter ? getter() : nullptr;
  if (!provider) return fail(std::string(kNoProviderError));
  return provider;
}

}  // namespace zuvo::memory::compression
