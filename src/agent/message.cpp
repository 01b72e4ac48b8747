/*
 * Reads the metadata marks on messages and answers, and derives the ids that chat messages are
 * stored under. The functions keep no state: ids depend only on the message's fields, and a
 * missing metadata key reads as false or as an empty string.
 */
#include "agent/message.h"

#include <fmt/format.h>

#include "base/sha256.h"

namespace zuvo::agent {

namespace {

// The comparison is exact, so "True" or "1" counts as false, as does a missing key.
bool metadata_true(const Response& response, std::string_view key) {
  const auto it = response.metadata.find(std::string(key));
  return it != response.metadata.end() && it->second == "true";
}

}  // namespace

bool is_streamed(const Response& response) { return metadata_true(response, kStreamedKey); }

bool is_no_answer(const Response& response) { return metadata_true(response, kNoAnswerKey); }

namespace {

// Uses the first 32 hex digits (8 + 4 + 4 + 4 + 12) and drops the rest. Only the shape is that of
// a UUID; no version or variant bits are set.
std::string uuid_shaped(const std::string& h) {
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20, 12));
}

}  // namespace

// The lengths keep field borders apart: source "ab" with chat "c" starts "2:ab1:c", while "a" with
// "bc" starts "1:a2:bc".
std::string platform_record_id(const Message& message) {
  if (message.id.empty()) return {};
  // Each part with its length: no two (source, chat, id, text) give the same text.
  return uuid_shaped(sha256_hex(fmt::format("{}:{}{}:{}{}:{}{}:{}", message.source.size(), message.source,
                                            message.chat_id.size(), message.chat_id, message.id.size(), message.id,
                                            message.text.size(), message.text)));
}

// The hashed text must stay byte for byte as it is, or copies stored under these ids would no
// longer be matched.
std::string platform_record_id_without_text(const Message& message) {
  if (message.id.empty()) return {};
  return uuid_shaped(sha256_hex(fmt::format("{}:{}{}:{}{}:{}", message.source.size(), message.source,
                                            message.chat_id.size(), message.chat_id, message.id.size(), message.id)));
}

std::string carried_question(const Message& message) {
  const auto it = message.metadata.find(std::string(kForQuestionKey));
  return it == message.metadata.end() ? std::string() : it->second;
}

// Empty ids are left out, so the list can be empty; equal ids are not merged.
std::vector<std::string> withdrawn_by(const Message& message) {
  std::vector<std::string> ids;
  if (!message.record_id.empty()) ids.push_back(message.record_id);
  if (std::string carried = carried_question(message); !carried.empty()) ids.push_back(std::move(carried));
  if (const auto it = message.metadata.find(std::string(kQuotesAnswerKey)); it != message.metadata.end() && !it->second.empty()) {
    ids.push_back(it->second);
  }
  return ids;
}

// Works on its own copy of the question. A new answer id replaces an earlier one, and an empty id
// leaves the metadata as it was.
Message quoting_answer(Message question, const std::string& answer_id) {
  if (!answer_id.empty()) question.metadata[std::string(kQuotesAnswerKey)] = answer_id;
  return question;
}

}  // namespace zuvo::agent
