// Summarizer: the contract of the two ways a group of old messages is condensed by the model
// before it becomes an episode (the plain LLMSummarizer and the Distiller), and what they share:
// the transcript the model is shown and the way they find the provider.
//
// Implementations hold no state between calls and serve concurrent calls. Their model calls go
// through complete_from_sources, so the check the caller attached to the context (the messages
// still there) decides every resend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"
#include "memory/store/memory_records.h"

namespace zuvo::memory::compression {

// A condensed group: the summary and its topics.
struct Summary {
  std::string summary;
  std::vector<std::string> topics;
};

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual Result<Summary> summarize(const Context& ctx, const std::vector<StoredMessage>& messages) = 0;
};

// Gives the provider to call now, or null while the agent has no model. Asked on every call so that
// a model configured after start is used.
using ProviderGetter = std::function<std::shared_ptr<llm::Provider>()>;

// A getter that always gives `provider`.
ProviderGetter fixed_provider(std::shared_ptr<llm::Provider> provider);

// The error of a summarizer asked to work while no model is configured.
inline constexpr std::string_view kNoProviderError = "no model provider configured";

// One line per message: "[2026-03-07 09:05] role: content\n" (local time, 24-hour clock).
std::string build_transcript(const std::vector<StoredMessage>& messages);

// The provider of `getter`, or the kNoProviderError failure.
Result<std::shared_ptr<llm::Provider>> current_provider(const ProviderGetter& getter);

}  // namespace zuvo::memory::compression
