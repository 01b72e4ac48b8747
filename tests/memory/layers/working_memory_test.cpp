/*
 * Checks a bounded window of recent messages and the short text digest that evicted messages leave
 * for their chat. Adding past the bound pushes out the oldest unpinned message, which becomes one
 * line of its chat's digest; a digest that grows too long loses its oldest bytes. Window, pins and
 * digests are separate state, and clearing, forgetting messages and forgetting a chat each touch
 * them differently. Many tests use a bound of 0, so that every added message goes straight into
 * the digest.
 */
#include "memory/layers/working_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "support/secret_pieces.h"

namespace zuvo::memory::layers {
namespace {

// The defaults put a message in chat "c1" as the user's. No time is set, so the order of the
// window in these tests comes from the order of the add calls.
StoredMessage msg(std::string id, std::string content, std::string chat = "c1", std::string role = "user") {
  StoredMessage m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.chat_id = std::move(chat);
  m.role = std::move(role);
  return m;
}

// Gives the ids in window order, oldest first, so a comparison checks both what stayed and its
// order.
std::vector<std::string> ids_of(const WorkingMemory& wm) {
  std::vector<std::string> out;
  for (const auto& m : wm.messages()) out.push_back(m.id);
  return out;
}

// Counts units, not bytes: 150 times a three-byte Chinese character is 450 bytes. A count of zero
// or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(WorkingMemoryTest, KeepsTheNewestMessagesAndDigestsTheEvictedOnes) {
  WorkingMemory wm(3);
  // The fourth add pushes out m1 and the fifth m2; their digest lines keep that order.
  for (int i = 1; i <= 5; ++i) wm.add(msg("m" + std::to_string(i), "text " + std::to_string(i)));
  EXPECT_EQ(ids_of(wm), (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_EQ(wm.len(), 3);
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: text 1\n- [user]: text 2\n");
}

TEST(WorkingMemoryTest, ABoundOfZeroEvictsEveryMessageAtOnce) {
  // A negative bound behaves as zero: nothing stays in the window, yet each message still reaches
  // the digest.
  for (int bound : {0, -3}) {
    WorkingMemory wm(bound);
    wm.add(msg("a", "hello"));
    wm.add(msg("b", "again"));
    EXPECT_EQ(wm.len(), 0) << bound;
    EXPECT_TRUE(wm.context().empty()) << bound;
    EXPECT_TRUE(wm.context_for_chat("c1").empty()) << bound;
    EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: hello\n- [user]: again\n") << bound;
  }
}

TEST(WorkingMemoryTest, PinLimitGrowsWithTheBound) {
  struct Case {
    int bound;
    // The limits follow a fifth of the bound, rounded down, but at least 2: 14 gives 2, 15 and 19
    // give 3, 50 gives 10.
    int limit;
  } cases[] = {{0, 2}, {10, 2}, {14, 2}, {15, 3}, {19, 3}, {20, 4}, {24, 4}, {50, 10}};
  for (const auto& c : cases) {
    WorkingMemory wm(c.bound);
    // Twenty pins exceed the largest limit in the table, so the count shows where pinning stops.
    // No message with these ids was added: a pin may come before its message.
    for (int i = 0; i < 20; ++i) wm.pin("id" + std::to_string(i));
    EXPECT_EQ(wm.pinned_count(), c.limit) << "bound " << c.bound;
  }
}

TEST(WorkingMemoryTest, EvictionPassesOverPinnedMessages) {
  WorkingMemory wm(4);
  for (const char* id : {"p1", "p2", "u1", "u2"}) wm.add(msg(id, id));
  wm.pin("p1");
  wm.pin("p2");
  // The fifth message passes the bound of 4. p1 and p2 are older but pinned, so u1 goes.
  wm.add(msg("u3", "u3"));
  EXPECT_EQ(ids_of(wm), (std::vector<std::string>{"p1", "p2", "u2", "u3"}));
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: u1\n");
}

TEST(WorkingMemoryTest, InAFullyPinnedWindowAnUnpinnedNewcomerGoesAtOnce) {
  WorkingMemory wm(2);
  wm.add(msg("p1", "one"));
  wm.add(msg("p2", "two"));
  wm.pin("p1");
  wm.pin("p2");
  // The newcomer is the only unpinned message of the three, so it is the one evicted and leaves
  // its line in the digest at once.
  wm.add(msg("n", "newcomer"));
  EXPECT_EQ(ids_of(wm), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(wm.pinned_count(), 2);
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: newcomer\n");
}

TEST(WorkingMemoryTest, AllPinnedWindowEvictsTheOldestPinnedAndFreesItsPin) {
  WorkingMemory wm(1);  // pin limit 2
  // The pins are set first, so each message is already pinned when it arrives. Pinned afterwards,
  // a would be evicted as an ordinary message.
  wm.pin("a");
  wm.pin("b");
  wm.add(msg("a", "first"));
  wm.add(msg("b", "second"));  // both pinned: a goes and its pin is freed
  EXPECT_EQ(ids_of(wm), (std::vector<std::string>{"b"}));
  EXPECT_EQ(wm.pinned_count(), 1);
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: first\n");
}

// The role sets the cut: 120 characters for "assistant", 80 for the others. The match is
// case-sensitive, so "Assistant" gets 80. The dots appear only when something was cut: 80
// characters stay whole, 81 do not.
TEST(WorkingMemoryTest, DigestLinesCutContentByCharacters) {
  const std::string chinese150 = repeat("汉", 150);
  const std::string exactly80 = repeat("字", 80);
  struct Case {
    std::string role;
    std::string content;
    std::string line;
  } cases[] = {
      {"assistant", chinese150, "- [assistant]: " + repeat("汉", 120) + "...\n"},
      {"assistant", repeat("a", 120), "- [assistant]: " + repeat("a", 120) + "\n"},
      {"user", exactly80, "- [user]: " + exactly80 + "\n"},
      {"user", repeat("字", 81), "- [user]: " + exactly80 + "...\n"},
      {"system", repeat("b", 100), "- [system]: " + repeat("b", 80) + "...\n"},
      {"Assistant", repeat("c", 100), "- [Assistant]: " + repeat("c", 80) + "...\n"},
  };
  for (const auto& c : cases) {
    WorkingMemory wm(0);
    wm.add(msg("x", c.content, "chat", c.role));
    EXPECT_EQ(wm.history_digest_for_chat("chat"), c.line) << c.role;
  }
}

// A digest line shows a held secret by its name, named before the content is cut: a key across
// the cut leaves no piece of itself in the digest the model is shown.
TEST(WorkingMemoryTest, DigestLinesNameHeldSecretsBeforeTheCut) {
  const std::string key = "sk-dig-Qa71.Xe58-Mn03.Tp94-Vc26W";
  const SecretsSource secrets = zuvo::testing::holding_secret("llm.api_key", key);
  struct Case {
    std::string role;
    std::size_t cut;  // characters
  } cases[] = {{"user", 80}, {"assistant", 120}};
  for (const auto& c : cases) {
    // This many characters of the key fall before the cut. For a user line and 10, the padding is
    // 70 characters, so a plain cut at 80 would leave the key's first 10 in the digest. The values
    // cover one character before the cut, several, and all but the last.
    for (const std::size_t before : {std::size_t{1}, std::size_t{10}, key.size() - 1}) {
      WorkingMemory wm(0, secrets);
      wm.add(msg("x", repeat("a", static_cast<int>(c.cut - before)) + key + " end", "chat", c.role));
      const std::string digest = wm.history_digest_for_chat("chat");
      EXPECT_EQ(zuvo::testing::secret_piece_in(digest, key), "") << digest;
    }
  }
  WorkingMemory wm(0, secrets);
  wm.add(msg("x", "key " + key, "chat"));
  EXPECT_EQ(wm.history_digest_for_chat("chat"), "- [user]: key [secret:llm.api_key]\n");
}

// Without a chat id there is no digest for the line to join, and empty content makes no line at
// all.
TEST(WorkingMemoryTest, MessagesWithoutChatOrContentLeaveNoDigestLine) {
  WorkingMemory wm(0);
  wm.add(msg("a", "no chat", ""));
  wm.add(msg("b", "", "c1"));
  EXPECT_EQ(wm.history_digest_for_chat(""), "");
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "");
}

TEST(WorkingMemoryTest, ALongDigestKeepsItsNewestBytesBehindAMarker) {
  WorkingMemory wm(0);
  std::string last;
  // Each line takes 78 or 79 bytes, so sixty make about 4700 and the digest must be cut.
  for (int i = 0; i < 60; ++i) {
    last = "line " + std::to_string(i) + " " + repeat("x", 60);
    wm.add(msg("m" + std::to_string(i), last));
  }
  const std::string digest = wm.history_digest_for_chat("c1");
  const std::string marker = "...(更早的记录已省略)\n";
  ASSERT_TRUE(digest.starts_with(marker));
  EXPECT_LE(digest.size(), kDigestLimitBytes);
  // The newest content is at most 68 characters, under the user limit of 80, so its line must be
  // there whole.
  EXPECT_TRUE(digest.ends_with("- [user]: " + truncate_runes(last, 80) + "\n"));
  EXPECT_FALSE(contains(digest, "line 0 "));
}

TEST(WorkingMemoryTest, ADigestPassing3000BytesBecomes2530Bytes) {
  WorkingMemory wm(0);
  // Lines of 91 bytes: "- [user]: " (10) + 80 bytes + "\n".
  for (int i = 0; i < 30; ++i) wm.add(msg("m", repeat("y", 80)));
  // 30 lines of 91 bytes = 2730 bytes: under the limit.
  EXPECT_EQ(wm.history_digest_for_chat("c1").size(), 30U * 91U);
  // 32 lines make 2912 bytes and still fit; the 33rd causes the cut.
  for (int i = 0; i < 3; ++i) wm.add(msg("m", repeat("y", 80)));
  // 33 x 91 = 3003 > 3000: marker (30 bytes) + last 2500 bytes.
  const std::string digest = wm.history_digest_for_chat("c1");
  EXPECT_EQ(digest.size(), 2530U);
  EXPECT_TRUE(digest.starts_with("...(更早的记录已省略)\n"));
}

TEST(WorkingMemoryTest, ContextForChatMatchesTheChatIdExactly) {
  WorkingMemory wm(10);
  wm.add(msg("1", "hi", "Chat-A", "user"));
  wm.add(msg("2", "other", "chat-b", "user"));
  wm.add(msg("3", "hello", "Chat-A", "assistant"));
  auto ctx = wm.context_for_chat("Chat-A");
  ASSERT_EQ(ctx.size(), 2U);
  EXPECT_EQ(ctx[0], (llm::ChatMessage{.role = "user", .content = "hi"}));
  EXPECT_EQ(ctx[1], (llm::ChatMessage{.role = "assistant", .content = "hello"}));
  // Ids differing only in case are different chats.
  EXPECT_TRUE(wm.context_for_chat("chat-a").empty());
  EXPECT_TRUE(wm.context_for_chat("nope").empty());
  EXPECT_EQ(wm.context().size(), 3U);
}

// A request reads its chat up to its own message: the chat's later messages (recorded by requests
// running beside it) stay out, and a message that has left the window gives nothing.
TEST(WorkingMemoryTest, ContextForChatEndsAtTheMessageAskedFor) {
  WorkingMemory wm(4);
  wm.add(msg("1", "q1", "c1"));
  wm.add(msg("2", "elsewhere", "c2"));
  wm.add(msg("3", "q2", "c1"));
  wm.add(msg("4", "q3", "c1"));
  wm.add(msg("5", "q4", "c1"));  // evicts "1"
  struct Case {
    const char* up_to;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {"3", {"q2"}},
      {"4", {"q2", "q3"}},
      {"5", {"q2", "q3", "q4"}},
      {"", {"q2", "q3", "q4"}},  // no id: the whole chat
      {"2", {}},                 // another chat's message
      {"1", {}},                 // left the window
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The message asked for is itself included, as the last one.
    for (const auto& m : wm.context_for_chat("c1", c.up_to)) got.push_back(m.content);
    EXPECT_EQ(got, c.contents) << "up to " << c.up_to;
  }
}

TEST(WorkingMemoryTest, ClearKeepsTheDigestsAndDuplicatesAreHeldTwice) {
  WorkingMemory wm(2);
  wm.add(msg("a", "first"));
  wm.add(msg("a", "first"));
  EXPECT_EQ(wm.len(), 2);
  // The window already holds both copies of a, so this evicts only the first copy.
  wm.add(msg("b", "second"));
  wm.pin("b");
  // Clearing is not eviction: the messages still in the window get no digest line, so the digest
  // keeps just the one line it had.
  wm.clear();
  EXPECT_EQ(wm.len(), 0);
  EXPECT_EQ(wm.pinned_count(), 0);
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: first\n");
}

TEST(WorkingMemoryTest, ForgottenMessagesLeaveWindowPinsAndDigest) {
  WorkingMemory wm(2);
  wm.add(msg("a", "alpha secret"));
  wm.add(msg("b", "bravo", "c2"));
  wm.add(msg("c", "charlie"));  // evicts a
  wm.add(msg("d", "delta"));    // evicts b
  wm.add(msg("e", "echo"));     // evicts c
  wm.pin("e");
  ASSERT_EQ(wm.history_digest_for_chat("c1"), "- [user]: alpha secret\n- [user]: charlie\n");

  // Each id is at a different place: a only in the digest, e in the window and pinned, and
  // "unknown" nowhere, which is no error.
  wm.forget({"a", "e", "unknown"});
  EXPECT_EQ(ids_of(wm), std::vector<std::string>{"d"});
  EXPECT_EQ(wm.pinned_count(), 0);
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "- [user]: charlie\n");
  EXPECT_EQ(wm.history_digest_for_chat("c2"), "- [user]: bravo\n");

  wm.forget({"c"});
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "");
  wm.forget_chat("c2");
  EXPECT_EQ(wm.history_digest_for_chat("c2"), "");
}

TEST(WorkingMemoryTest, ForgettingWorksInACutDigest) {
  WorkingMemory wm(0);
  // Lines take 87 or 88 bytes. The digest passes 3000 at m34 and is cut once; the five lines after
  // it bring it to 2970, so there is no second cut.
  for (int i = 0; i < 40; ++i) wm.add(msg("m" + std::to_string(i), "line " + std::to_string(i) + repeat("z", 70)));
  const std::string before = wm.history_digest_for_chat("c1");
  ASSERT_TRUE(before.starts_with("...(更早的记录已省略)\n"));
  const std::string line38 = "- [user]: " + truncate_runes("line 38" + repeat("z", 70), 80) + "\n";
  ASSERT_TRUE(contains(before, line38));
  wm.forget({"m38"});
  const std::string after = wm.history_digest_for_chat("c1");
  // Exactly one line's bytes are gone: the marker and the neighbouring lines are untouched.
  EXPECT_EQ(after.size(), before.size() - line38.size());
  EXPECT_FALSE(contains(after, "line 38"));
  EXPECT_TRUE(contains(after, "line 39"));
  EXPECT_TRUE(contains(after, "line 37"));
}

// The cut keeps the end of one more line at the digest's head: the message it came from, when
// forgotten, takes that piece with it too; a digest left with only the marker goes.
TEST(WorkingMemoryTest, ForgettingAMessageWhoseLineTheCutSplitTakesItsPieceToo) {
  WorkingMemory wm(0);
  // Lines of 91 bytes; the 33rd passes the limit: the kept 2500 bytes are the 27 last lines and
  // the last 43 bytes of line 5.
  for (int i = 0; i < 33; ++i) {
    // Only message 5 holds a Q, in its last 40 characters, so its piece can be recognised: the 43
    // bytes kept are "yy", 40 Qs and the line break.
    wm.add(msg("m" + std::to_string(i), i == 5 ? repeat("y", 40) + repeat("Q", 40) : repeat("y", 80)));
  }
  const std::string before = wm.history_digest_for_chat("c1");
  ASSERT_EQ(before.size(), 2530U);
  ASSERT_TRUE(contains(before, "yy" + repeat("Q", 40) + "\n")) << before;
  wm.forget({"m5"});
  const std::string after = wm.history_digest_for_chat("c1");
  EXPECT_FALSE(contains(after, "Q")) << after;
  EXPECT_EQ(after, "...(更早的记录已省略)\n" + repeat("- [user]: " + repeat("y", 80) + "\n", 27));

  // Forgetting every line leaves no digest, the marker included.
  std::vector<std::string> all;
  for (int i = 0; i < 33; ++i) all.push_back("m" + std::to_string(i));
  // m0 to m4 were cut away entirely and m5 is already forgotten; naming them again does no harm.
  wm.forget(all);
  EXPECT_EQ(wm.history_digest_for_chat("c1"), "");
}

TEST(WorkingMemoryTest, ForgettingAChatDropsItsMessagesPinsAndDigest) {
  WorkingMemory wm(3);
  wm.add(msg("x1", "gone soon", "c-del"));
  wm.add(msg("k1", "kept", "c-keep"));
  wm.add(msg("x2", "also gone", "c-del"));
  wm.pin("x2");
  wm.add(msg("k2", "kept too", "c-keep"));  // evicts x1 into the c-del digest
  ASSERT_NE(wm.history_digest_for_chat("c-del"), "");
  // The chat is in all three places here: x1 in the digest, x2 in the window, and a pin on x2. The
  // other chat's messages keep their order.
  wm.forget_chat("c-del");
  EXPECT_EQ(ids_of(wm), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(wm.pinned_count(), 0);
  EXPECT_EQ(wm.history_digest_for_chat("c-del"), "");
  EXPECT_TRUE(wm.context_for_chat("c-del").empty());
}

}  // namespace
}  // namespace zuvo::memory::layers
