/*
 * Drives StreamFilter with model output cut into pieces and checks two results: the events that
 * reach the callback and the text left in buffer(). A Recorder keeps the events in order, while
 * feed() sends the pieces and then a delta with a finish reason, which flushes held text and
 * closes the stream. Built with true, the filter sends a start event, text with its markup removed
 * and an end event, and may withdraw text already sent. Built with false, it sends nothing and
 * keeps the raw text.
 */
#include "agent/pipeline/stream_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::agent {
namespace {

struct Event {
  std::string type;
  std::string content;
  bool operator==(const Event&) const = default;
};

struct Recorder {
  std::vector<Event> events;
  // The callback captures this, so the Recorder must outlive the filter that holds it; the tests
  // declare the Recorder first, so it is destroyed last.
  StreamCallback callback() {
    return [this](const std::string& t, const std::string& c) { events.push_back({t, c}); };
  }
  // Joins only the text events, so it still includes text that a later discard event withdrew.
  std::string shown() const {
    std::string s;
    for (const auto& e : events) {
      if (e.type == kEventChatStream) s += e.content;
    }
    return s;
  }
  int count(std::string_view type) const {
    int n = 0;
    for (const auto& e : events) n += e.type == type ? 1 : 0;
    return n;
  }
};

void feed(StreamFilter& f, const std::vector<std::string>& pieces, std::string finish = "stop") {
  for (const auto& p : pieces) f.on_delta(llm::StreamDelta{.content = p});
  // The finish reason comes in a delta without content. Being non-empty, it runs the finish step
  // inside on_delta, so callers of feed() need no finish() to get the end event.
  f.on_delta(llm::StreamDelta{.finish_reason = std::move(finish)});
}

TEST(StreamFilter, ProseInSmallPiecesHoldsBackTheLastTenCharacters) {
  Recorder r;
  StreamFilter f(true, r.callback());
  feed(f, {"Hello ", "there, ", "how are ", "you today?"});
  const std::vector<Event> expected = {
      {"chat_stream_start", ""},
      {"chat_stream", "Hello there"},  // 21 pending > 15: all but the last 10
      {"chat_stream", ", how are "},   // 20 pending
      {"chat_stream", "you today?"},   // the finish sends the rest
      {"chat_stream_end", ""},
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(f.buffer(), "Hello there, how are you today?");
}

TEST(StreamFilter, HoldBackCountsCharactersNotBytes) {
  Recorder r;
  StreamFilter f(true, r.callback());
  f.on_delta({.content = "一二三四五六七八九十一二三四五六"});  // 16 characters
  // The first event is the stream start, the second the text. 16 pending characters exceed 15, so
  // all but the last 10 go out, which is 6. Counted in bytes the text is 48 long, and the cut
  // would fall elsewhere, perhaps inside a character.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].content, "一二三四五六");
}

TEST(StreamFilter, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string shown;
    int starts;
    int ends;
  };
  // Longer than the bound on unclosed tool markup: the row with one such body expects it dropped
  // and the text after it shown. The reasoning rows send the body twice and still expect it
  // hidden, so that bound must not apply to reasoning.
  const std::string big(5001, 'x');
  const std::vector<Case> cases = {
      {"thinking block first", {"<think>secret plan</think>", "The answer is 42."}, "The answer is 42.", 1, 1},
      {"thinking tag split across pieces", {"<thi", "nk>hidden</th", "ink>Visible text"}, "Visible text", 1, 1},
      {"prose then tool call", {"Checking now.  ", "<tool_call>{\"name\":\"x\",\"arguments\":{}}</tool_call>"},
       "Checking now.", 1, 1},
      {"a tagged call ends at its closing tag, not where its json closes",
       {"Ok <tool_call>{\"name\":\"x\",\"arguments\":{}}", "</tool_call>"}, "Ok", 1, 1},
      {"bare json call ends where the object closes", {"Ok {\"name\":\"x\",\"arguments\":{}} done"}, "Ok done", 1, 1},
      {"unclosed markup dropped at finish", {"Hi <tool_use>{\"tool\": 1, \"more\": "}, "Hi", 1, 1},
      {"bare tool json held until finish", {"{\"tool\": \"x\", \"a\": 1}"}, "", 1, 1},
      {"markup only", {"<tool_call>{\"name\":\"x\"}</tool_call>"}, "", 1, 1},
      {"tool markup that never closes is let go after its bound", {"<tool_call>", big, "after"}, "after", 1, 1},
      {"reasoning of any length stays hidden", {"<think>", big, big, "</think>", "after"}, "after", 1, 1},
      {"unclosed long reasoning shows nothing", {"<think>", big, big}, "", 1, 1},
      {"no content at all", {}, "", 0, 0},
  };
  for (const auto& c : cases) {
    Recorder r;
    StreamFilter f(true, r.callback());
    feed(f, c.pieces);
    EXPECT_EQ(r.shown(), c.shown) << c.name;
    // In this mode the buffer ends as the cleaned text, the same as what was shown, not as the raw
    // pieces.
    EXPECT_EQ(f.buffer(), c.shown) << c.name;
    // A start and an end are expected even when the content was markup alone and nothing was
    // shown; only a stream without content has neither.
    EXPECT_EQ(r.count(kEventChatStreamStart), c.starts) << c.name;
    EXPECT_EQ(r.count(kEventChatStreamEnd), c.ends) << c.name;
    EXPECT_EQ(r.count(kEventThinking), 0) << c.name;
  }
}

TEST(StreamFilter, EveryBlockIsHiddenWhateverItsPlaceInTheTable) {
  Recorder r;
  StreamFilter f(true, r.callback());
  // Taking a block out leaves blanks on both sides of it; they must merge into one, giving "A B
  // C".
  feed(f, {"A <think>x</think> B <tool_call>y</tool_call> C"});
  EXPECT_EQ(r.shown(), "A B C");
}

// Reasoning whose opener was in the chat template: a lone closer shows that all before it was
// reasoning. What was shown of it is withdrawn and the answer opens a stream of its own; the page
// keeps the answer alone.
TEST(StreamFilter, ALoneReasoningCloserWithdrawsWhatWasShownBeforeIt) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // One when some reasoning went out before its closer was complete, otherwise zero. In the
    // first row 20 characters are pending after the first piece, so 10 are already shown. In the
    // second, "</reasoning" is 11 characters, one more than the hold-back.
    int discards;
  };
  const std::string thought(10000, 't');
  const std::vector<Case> cases = {
      {"long reasoning", {"The user greets me. ", thought, "</think>", "\n\nHello there, friend!"}, 1},
      {"closer cut past the hold-back", {"Thinking about this for a long while now</reasoning", ">Hello there, friend!"}, 1},
      {"closer and answer in one piece", {"I think a short greeting fits.</think>Hello there, friend!"}, 0},
      {"short reasoning never shown", {"hmm</THINK>", "Hello there, friend!"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    StreamFilter f(true, r.callback());
    feed(f, c.pieces);
    std::string kept;
    for (const auto& e : r.events) {
      // Mirrors what a page keeps: a discard or a new start empties the text, so only the answer's
      // own stream remains.
      if (e.type == kEventChatStreamDiscard || e.type == kEventChatStreamStart) kept.clear();
      if (e.type == kEventChatStream) kept += e.content;
    }
    EXPECT_EQ(kept, "Hello there, friend!");
    EXPECT_EQ(f.buffer(), "Hello there, friend!");
    EXPECT_EQ(r.count(kEventChatStreamDiscard), c.discards);
    // Each discard is followed by a fresh start, but the withdrawn stream gets no end event, hence
    // a single end below.
    EXPECT_EQ(r.count(kEventChatStreamStart), c.discards + 1);
    EXPECT_EQ(r.count(kEventChatStreamEnd), 1);
  }
}

// Text is cleaned in parts, and trimming each part would join words. "Let me read the file." has
// 21 characters, so "Let me read" goes out first and " the file." at the finish, where its leading
// blank must stay.
TEST(StreamFilter, BlanksBetweenShownPiecesSurviveCleaning) {
  struct Case {
    std::vector<std::string> pieces;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"Let me ", "read the file."}, "Let me read the file."},
      {{"First part is long, then <tool_call>x</tool_call> and more"}, "First part is long, then and more"},
      {{"  short"}, "short"},  // nothing shown yet: the cleaned rest goes out trimmed
  };
  for (const auto& c : cases) {
    Recorder r;
    StreamFilter f(true, r.callback());
    feed(f, c.pieces);
    EXPECT_EQ(r.shown(), c.shown);
  }
}

TEST(StreamFilter, EmptyFinishReasonStillRunsTheFinishStepWhenTheCallEnds) {
  Recorder r;
  StreamFilter f(true, r.callback());
  f.on_delta({.content = "short answer"});
  // An empty reason is not a finish: the held text stays pending until finish() is called.
  f.on_delta({.finish_reason = ""});
  EXPECT_EQ(r.count(kEventChatStreamEnd), 0);  // not yet: the delta alone does not finish
  f.finish();                                  // the loop does after a normal end
  f.finish();                                  // and only once
  EXPECT_EQ(r.shown(), "short answer");
  EXPECT_EQ(r.count(kEventChatStreamEnd), 1);
  EXPECT_FALSE(f.stream_open());
}

TEST(StreamFilter, LaterRoundsSendNothingAndKeepTheRawText) {
  Recorder r;
  StreamFilter f(false, r.callback());
  feed(f, {"<think>x</think>", "final words"});
  // Neither the finish reason nor an explicit finish() may produce an event in this mode.
  f.finish();
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(f.buffer(), "<think>x</think>final words");
}

}  // namespace
}  // namespace zuvo::agent
