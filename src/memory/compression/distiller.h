// Distiller: condenses a group of messages into a record of reusable knowledge. The model is asked
// for strict JSON (summary, facts, decisions, owner directives, topics, entities, emotion,
// importance, category, noise flag); the reply is read tolerantly (code fences and prose around
// the object are dropped), and a reply that still does not read becomes a recovery record, so a
// successful model call always gives a record. Owner directives force an importance of at least
// 0.9 and are copied into the facts.
//
// Thread-safe: no state between calls; each call blocks for one model call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/call_secrets.h"
#include "base/logger.h"
#include "memory/compression/summarizer.h"

namespace zuvo::memory::compression {

inline constexpr int64_t kDistillerMaxTokens = 800;
inline constexpr double kDistillerTemperature = 0.2;
// A transcript longer than this is cut and marked "\n...(truncated)".
inline constexpr std::size_t kDistillerTranscriptLimit = 8000;
// Owner directives force at least this importance.
inline constexpr double kDirectiveImportance = 0.9;
// The recovery record: importance, and the cut of the reply that becomes its summary.
inline constexpr double kRecoveryImportance = 0.3;
inline constexpr std::size_t kRecoverySummaryLimit = 500;

struct DistilledMemory {
  std::string summary;
  std::vector<std::string> facts;  // owner directives are copied in as well
  std::vector<std::string> decisions;
  std::vector<std::string> directives;
  std::vector<std::string> key_topics;
  std::vector<std::string> entities;
  std::string emotion = "neutral";
  double importance = 0;  // 0..1
  std::string category = "unknown";
  bool is_noise = false;
};

class Distiller final : public Summarizer {
 public:
  // `log` must outlive the distiller.
  // The transcript shows the secrets `secrets` gathers by their names, named before it is cut.
  Distiller(ProviderGetter provider, Logger& log, SecretsSource secrets = {});

  // Errors: "no messages to distill", "distill LLM call: ...", the no-provider error.
  Result<DistilledMemory> distill_full(const Context& ctx, const std::vector<StoredMessage>& messages);
  // distill_full reduced to its summary and key topics (a noise group still gives a summary).
  Result<Summary> summarize(const Context& ctx, const std::vector<StoredMessage>& messages) override;

 private:
  const ProviderGetter provider_;
  Logger& log_;
  const SecretsSource secrets_;
};

// Reads the model's reply: fences and text around the JSON object dropped, unknown keys ignored,
// importance clamped to 0..1, defaults for category and emotion, the directive rule applied.
// Errors: "json unmarshal: <cause> (content: <first 200 characters of the cleaned text>)" and
// "distilled response has empty summary".
Result<DistilledMemory> read_distilled_reply(std::string_view reply);

// What distill_full gives for a reply that does not read.
DistilledMemory recovery_record(std::string_view reply);

// The distiller's system prompt.
std::string_view distiller_prompt();

}  // namespace zuvo::memory::compression
