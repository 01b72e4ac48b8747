#include "agent/message.h"

namespace zuvo::agent {

namespace {

bool metadata_true(const Response& response, std::string_view key) {
  const auto it = response.metadata.find(std::string(key));
  return it != response.metadata.end() && it->second == "true";
}

}  // namespace

bool is_streamed(const Response& response) { return metadata_true(response, kStreamedKey); }

bool is_no_answer(const Response& response) { return metadata_true(response, kNoAnswerKey); }

}  // namespace zuvo::agent
