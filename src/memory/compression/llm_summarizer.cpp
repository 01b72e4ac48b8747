/*
 * Condenses a group of messages with one model call and reads the answer back into a summary and
 * topics. summarize looks up the provider, sends the transcript as a single user message and hands
 * the answer text to read_summary_reply, which copes with an answer that ignored the requested
 * form.
 */
#include "memory/compression/llm_summarizer.h"

#include "base/text.h"
#include "memory/compression/sourced_call.h"

namespace zuvo::memory::compression {

namespace {

constexpr std::string_view kSummarizerPrompt =
    "You are a memory compression assistant. Summarize the following conversation into a concise episode summary "
    "(2-3 sentences). Also extract 3-5 key topics as a comma-separated list.\n\nFormat your response as:\nSUMMARY: "
    "<your summary>\nTOPICS: <topic1>, <topic2>, <topic3>\n\nFocus on: decisions made, information learned, tasks "
    "discussed, and emotions expressed.";
// These have to match the labels the prompt asks for: read_summary_reply skips a line that starts
// with neither.
constexpr std::string_view kSummaryPrefix = "SUMMARY:";
constexpr std::string_view kTopicsPrefix = "TOPICS:";

}  // namespace

LLMSummarizer::LLMSummarizer(ProviderGetter provider, Logger& log) : provider_(std::move(provider)), log_(log) {}

Result<Summary> LLMSummarizer::summarize(const Context& ctx, const std::vector<StoredMessage>& messages) {
  auto provider = current_provider(provider_);
  if (!provider) return fail(provider.error());
  llm::CompletionRequest request{
      .system_prompt = std::string(kSummarizerPrompt),
      .messages = {llm::ChatMessage{.role = "user", .content = build_transcript(messages)}},
      .max_tokens = kSummarizerMaxTokens,
      .temperature = kSummarizerTemperature,
  };
  auto reply = complete_from_sources(ctx, **provider, request);
  if (!reply) return wrap("llm summarize", reply.error());
  return read_summary_reply(reply->content);
}

Summary read_summary_reply(std::string_view reply) {
  Summary out;
  for (const auto& raw : split(reply, "\n")) {
    std::string_view line = trim_space(raw);
    if (line.starts_with(kSummaryPrefix)) {
      out.summary = std::string(trim_space(line.substr(kSummaryPrefix.size())));
    } else if (line.starts_with(kTopicsPrefix)) {
      // "TOPICS: a, , b" adds a and b; the blank piece trims to nothing and is dropped.
      for (const auto& piece : split(line.substr(kTopicsPrefix.size()), ",")) {
        std::string_view topic = trim_space(piece);
        if (!topic.empty()) out.topics.emplace_back(topic);
      }
    }
  }
  // Applies also when the summary line was there but blank, so a non-empty reply still gives a
  // non-empty summary.
  if (out.summary.empty()) out.summary = std::string(reply);
  return out;
}

}  // namespace zuvo::memory::compression
