#include "agent/pipeline/history_copy.h"

#include <gtest/gtest.h>

namespace zuvo::agent::testing {
namespace {

HistoryMessage history_message(std::string id, std::string role, std::string content) {
  return HistoryMessage{.id = std::move(id), .message = {.role = std::move(role), .content = std::move(content)}};
}

std::vector<std::string> history_contents(const std::vector<llm::ChatMessage>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) out.push_back(m.content);
  return out;
}

// A clear of the chat takes every stored message of it out of the history a handling read, answers
// included (a clear names only the questions); a clear of another chat, or a delete of a message
// the history does not hold, takes nothing. What the handling added since it read (tool turns,
// messages not stored) stays.
TEST(HistoryCopyTest, AClearOfItsChatTakesEveryStoredMessageOut) {
  HistoryCopy copy("c-1", {history_message("q-1", "user", "the first question"), history_message("a-1", "assistant", "its answer"),
                           history_message("q-2", "user", "the running question")});
  std::vector<llm::ChatMessage> history = copy.messages();
  history.push_back(llm::ChatMessage{.role = "assistant", .content = "a tool turn"});

  EXPECT_EQ(copy.drop({.ids = {"q-9"}, .chat_id = "c-2"}), 0u) << "another chat's clear";
  EXPECT_EQ(copy.drop({.ids = {"q-unknown"}, .chat_id = ""}), 0u);
  EXPECT_EQ(copy.apply(history), 0u);
  EXPECT_EQ(history.size(), 4u);

  EXPECT_EQ(copy.drop({.ids = {"q-1"}, .chat_id = "c-1"}), 3u);
  EXPECT_EQ(copy.apply(history), 3u);
  EXPECT_EQ(history_contents(history), std::vector<std::string>{"a tool turn"});
  EXPECT_EQ(copy.drop({.ids = {}, .chat_id = "c-1"}), 0u) << "dropped once";
}

}  // namespace
}  // namespace zuvo::agent::testing
