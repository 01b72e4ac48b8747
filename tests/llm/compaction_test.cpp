#include "llm/compaction.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvo::llm {
namespace {

// n messages: a system message first when `system_first`, then alternating user/assistant; the
// message at each position in `tool_at` becomes a tool result.
std::vector<ChatMessage> conversation(int n, bool system_first, std::vector<int> tool_at = {}) {
  std::vector<ChatMessage> out;
  for (int i = 0; i < n; ++i) {
    ChatMessage m;
    m.content = "m" + std::to_string(i);
    if (i == 0 && system_first) {
      m.role = "system";
    } else {
      m.role = ((i - (system_first ? 1 : 0)) % 2 == 0) ? "user" : "assistant";
    }
    for (int t : tool_at) {
      if (t == i) m.role = "tool";
    }
    out.push_back(m);
  }
  return out;
}

// n assistant messages except a user message at `user_at`.
std::vector<ChatMessage> late_user(int n, int user_at) {
  std::vector<ChatMessage> out(static_cast<std::size_t>(n), ChatMessage{.role = "assistant", .content = "a"});
  out[static_cast<std::size_t>(user_at)].role = "user";
  return out;
}

std::string marker(int omitted) {
  return "[Context compacted: " + std::to_string(omitted) +
         " earlier messages omitted to fit context window. The conversation continued with tool calls and "
         "analysis. Below are the most recent exchanges.]";
}

struct Case {
  const char* name;
  std::vector<ChatMessage> input;
  int keep;
  bool compacted;
  std::size_t head;     // messages kept at the start
  int omitted;          // in the marker
  std::size_t tail_at;  // index of the first kept tail message in the input
};

TEST(CompactMessages, Table) {
  const Case cases[] = {
      {"short enough", conversation(26, false), 20, false, 0, 0, 0},
      {"forty from a user", conversation(40, false), 20, true, 1, 19, 20},
      {"tool result at the cut", conversation(40, false, {20}), 20, true, 1, 18, 19},
      {"run of tool results", conversation(40, false, {19, 20}), 20, true, 1, 17, 18},
      {"system first", conversation(40, true), 20, true, 2, 18, 20},
      {"zero keep means twenty", conversation(40, false), 0, true, 1, 19, 20},
      {"too few omitted", late_user(27, 5), 20, false, 0, 0, 0},
      {"aggressive keep", conversation(20, false), 10, true, 1, 9, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChatMessage> before = c.input;
    CompactResult r = compact_messages(c.input, c.keep);
    EXPECT_EQ(c.input, before);  // the input is never changed
    EXPECT_EQ(r.compacted, c.compacted);
    if (!c.compacted) {
      EXPECT_EQ(r.messages, c.input);
      continue;
    }
    const std::size_t tail = c.input.size() - c.tail_at;
    ASSERT_EQ(r.messages.size(), c.head + 1 + tail);
    for (std::size_t i = 0; i < c.head; ++i) EXPECT_EQ(r.messages[i], c.input[i]);
    EXPECT_EQ(r.messages[c.head].role, "user");
    EXPECT_EQ(r.messages[c.head].content, marker(c.omitted));
    for (std::size_t i = 0; i < tail; ++i) EXPECT_EQ(r.messages[c.head + 1 + i], c.input[c.tail_at + i]);
  }
}

TEST(CompactMessages, WithoutUserMessageTheHeadIsTheFirstMessage) {
  std::vector<ChatMessage> msgs(30, ChatMessage{.role = "assistant", .content = "a"});
  msgs[0].content = "first";
  CompactResult r = compact_messages(msgs, 20);
  ASSERT_TRUE(r.compacted);
  ASSERT_EQ(r.messages.size(), 22u);
  EXPECT_EQ(r.messages[0].content, "first");
  EXPECT_EQ(r.messages[1].content, marker(9));
}

TEST(CompactMessages, AllToolTailWalksBackToTheHeadAndGivesUp) {
  // Every message after the first user message is a tool result: the tail start walks back to the
  // head, nothing would be omitted, and the list stays as it is.
  std::vector<ChatMessage> msgs(30, ChatMessage{.role = "tool", .content = "r"});
  msgs[0].role = "user";
  CompactResult r = compact_messages(msgs, 20);
  EXPECT_FALSE(r.compacted);
  EXPECT_EQ(r.messages.size(), 30u);
  EXPECT_EQ(compact_messages_aggressive(msgs).compacted, false);
}

}  // namespace
}  // namespace zuvo::llm
