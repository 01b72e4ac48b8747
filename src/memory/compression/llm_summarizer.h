// LLMSummarizer: the plain summarizer. It shows the model the whole transcript and asks for a
// two-line answer, "SUMMARY: ..." and "TOPICS: a, b, c"; a reply without a summary line becomes
// the summary as a whole.
//
// Thread-safe: no state between calls; each call blocks for one model call.
#pragma once

#include "base/logger.h"
#include "memory/compression/summarizer.h"

namespace zuvo::memory::compression {

inline constexpr int64_t kSummarizerMaxTokens = 256;
inline constexpr double kSummarizerTemperature = 0.3;

class LLMSummarizer final : public Summarizer {
 public:
  // `log` must outlive the summarizer.
  LLMSummarizer(ProviderGetter provider, Logger& log);

  // Errors: "llm summarize: ..." for a failed call, the no-provider error without a model.
  Result<Summary> summarize(const Context& ctx, const std::vector<StoredMessage>& messages) override;

 private:
  const ProviderGetter provider_;
  Logger& log_;
};

// Reads a "SUMMARY:" / "TOPICS:" reply (prefixes in capitals only; a later summary line wins,
// topics of several lines add up; no summary line: the whole reply).
Summary read_summary_reply(std::string_view reply);

}  // namespace zuvo::memory::compression
