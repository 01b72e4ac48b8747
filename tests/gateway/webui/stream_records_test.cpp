// The console's record of the answers under way: one entry per answer, so that overlapping answers of
// one chat resume apart, and entries that go when their answer has ended (or went silent).
#include "gateway/webui/stream_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "gateway/webui/ws_message.h"
#include "support/fake_clock.h"

namespace zuvo::gateway::webui::testing {
namespace {

using namespace std::chrono_literals;

// One event: the message it answers, its type and content.
struct Event {
  std::string message_id;
  std::string type;
  std::string content;
};

// An answer as the resume data gives it.
struct Shown {
  std::string message_id;
  std::vector<std::string> steps;
  std::string text;
  bool streaming = false;

  bool operator==(const Shown&) const = default;
};

std::vector<Shown> answers_of(const StreamRecords& records, const std::string& chat) {
  std::vector<Shown> out;
  auto resume = records.resume(chat);
  if (!resume) return out;
  Json data = *json_parse(resume->data);
  for (const Json& a : data["answers"]) {
    out.push_back({a["message_id"].get<std::string>(), a["think_steps"].get<std::vector<std::string>>(),
                   a["stream_text"].get<std::string>(), a["streaming"].get<bool>()});
  }
  return out;
}

TEST(StreamRecordsTest, OverlappingAnswersOfOneChatAreKeptApart) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<Shown> answers;  // in the order they began
  };
  const std::vector<Case> cases = {
      {"three answers streaming at once",
       {{"a", "thinking", "Received"}, {"b", "thinking", "Received"}, {"c", "thinking", "Received"},
        {"a", "chat_stream_start", ""}, {"b", "chat_stream_start", ""}, {"a", "chat_stream", "alpha:0 "},
        {"c", "chat_stream_start", ""}, {"b", "chat_stream", "bravo:0 "}, {"c", "chat_stream", "charlie:0 "},
        {"a", "chat_stream", "alpha:1 "}, {"b", "chat_stream_end", ""}},
       {{"a", {"Received"}, "alpha:0 alpha:1 ", true},
        {"b", {"Received"}, "bravo:0 ", false},
        {"c", {"Received"}, "charlie:0 ", true}}},
      {"a tool step goes to its own answer only",
       {{"a", "thinking", "Received"}, {"b", "thinking", "Received"}, {"b", "thinking", "🔧 read_file"},
        {"a", "chat_stream_start", ""}, {"a", "chat_stream", "plain"}},
       {{"a", {"Received"}, "plain", true}, {"b", {"Received", "🔧 read_file"}, "", false}}},
      {"an answer sent whole ends only its own",
       {{"a", "chat_stream_start", ""}, {"b", "thinking", "step"}, {"b", "chat_response", "whole"},
        {"a", "chat_stream", "still going"}},
       {{"a", {}, "still going", true}, {"b", {"step"}, "whole", false}}},
      {"the next turn of an answer starts afresh and counts as its newest",
       {{"a", "chat_stream_start", ""}, {"a", "chat_stream", "Let me look."}, {"a", "chat_stream_end", ""},
        {"b", "chat_stream_start", ""}, {"a", "thinking", "Executing 1 tool(s)"}},
       {{"b", {}, "", true}, {"a", {"Executing 1 tool(s)"}, "", false}}},
      {"text of an answer without a record is recorded nowhere",
       {{"x", "chat_stream", "lost"}, {"a", "thinking", "step"}, {"y", "chat_stream_end", ""}},
       {{"a", {"step"}, "", false}}},
      {"events that name no message share one answer",
       {{"", "thinking", "old"}, {"", "chat_stream_start", ""}, {"", "chat_stream", "x"}},
       {{"", {"old"}, "x", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    StreamRecords records(clock);
    for (const Event& e : c.events) records.update("c-chat", e.message_id, e.type, e.content);
    EXPECT_EQ(answers_of(records, "c-chat"), c.answers);
    EXPECT_TRUE(answers_of(records, "c-other").empty());
  }
}

// The fields every page reads stay those of one answer: the newest.
TEST(StreamRecordsTest, TheResumeKeepsItsFieldsForTheNewestAnswer) {
  FakeClock clock;
  StreamRecords records(clock);
  records.begin("c-chat", "a", "Received");
  records.update("c-chat", "a", "chat_stream_start", "");
  records.update("c-chat", "a", "chat_stream", "first");
  const Time asked = clock.now();
  records.begin("c-chat", "b", "Received");
  clock.advance(3s);
  records.update("c-chat", "b", "thinking", "🔧 tool");
  auto resume = records.resume("c-chat");
  ASSERT_TRUE(resume);
  Json data = *json_parse(resume->data);
  EXPECT_EQ(data["think_steps"], Json::array({"Received", "🔧 tool"}));
  EXPECT_EQ(data["stream_text"], "");
  EXPECT_EQ(data["streaming"], false);
  EXPECT_EQ(data["answers"].size(), 2u);
  // Each step keeps the time it came, for the card a page draws again.
  EXPECT_EQ(data["answers"][1]["step_times"], Json::array({frame_timestamp(asked), frame_timestamp(asked + 3s)}));
  EXPECT_EQ(resume->think_steps, 2u);
  EXPECT_FALSE(resume->streaming);
}

// An answer whose turn ended is told as ended, also one that showed only progress lines (a
// scheduled run's running line closed by the run's end): no page resumes it as running.
TEST(StreamRecordsTest, AnEndedTurnIsToldAsEndedWhateverItShowed) {
  FakeClock clock;
  StreamRecords records(clock);
  records.update("c-chat", "sched-run-1", "thinking", "⏰ 定时任务 [digest] 正在执行...");
  records.update("c-chat", "sched-run-1", "thinking", "🔧 read_file");
  records.update("c-chat", "question", "thinking", "Received");
  records.update("c-chat", "streamed", "chat_stream_start", "");
  records.update("c-chat", "answered", "thinking", "step");
  records.update("c-chat", "answered", "chat_response", "whole");
  records.update("c-chat", "answered", "thinking", "a later turn");
  EXPECT_TRUE(records.update("c-chat", "sched-run-1", "chat_stream_end", ""));
  auto resume = records.resume("c-chat");
  ASSERT_TRUE(resume);
  std::map<std::string, bool> ended;
  const Json data = *json_parse(resume->data);
  for (const Json& a : data["answers"]) ended[a["message_id"]] = a["ended"].get<bool>();
  EXPECT_EQ(ended, (std::map<std::string, bool>{
                       {"sched-run-1", true}, {"question", false}, {"streamed", false}, {"answered", false}}));
}

// A failed attempt's text is withdrawn: a page that connects before the retry shows the steps and
// no text, one that connects during the retry shows only the retry's text; the answer is not ended.
TEST(StreamRecordsTest, AWithdrawnStreamLeavesNoTextAndTheAnswerGoesOn) {
  FakeClock clock;
  StreamRecords records(clock);
  records.begin("c-chat", "m", "Received");
  records.update("c-chat", "m", "chat_stream_start", "");
  records.update("c-chat", "m", "chat_stream", "half an ans");
  EXPECT_FALSE(records.update("c-chat", "m", "chat_stream_discard", ""));
  EXPECT_EQ(answers_of(records, "c-chat"), (std::vector<Shown>{{"m", {"Received"}, "", false}}));

  clock.advance(StreamRecords::kKeep * 2);
  records.sweep();
  records.update("c-chat", "m", "chat_stream_start", "");
  records.update("c-chat", "m", "chat_stream", "The answer");
  EXPECT_EQ(answers_of(records, "c-chat"), (std::vector<Shown>{{"m", {"Received"}, "The answer", true}}));
}

TEST(StreamRecordsTest, AnAnswerGoesAfterItsEndOrSilenceUnlessItStreamsAgain) {
  FakeClock clock;
  StreamRecords records(clock);
  // "done" ends now; "again" ends and streams its next part (as the newest); "running" streams on;
  // "refused" was acknowledged but never taken; "silent" was acknowledged and never heard of again.
  for (const char* id : {"done", "again", "running", "refused", "silent"}) records.begin("c-chat", id, "Received");
  records.update("c-chat", "done", "chat_stream_start", "");
  EXPECT_TRUE(records.update("c-chat", "done", "chat_stream_end", ""));
  records.update("c-chat", "again", "chat_stream_start", "");
  records.update("c-chat", "again", "chat_stream_end", "");
  records.update("c-chat", "again", "chat_stream_start", "");
  records.update("c-chat", "running", "chat_stream_start", "");
  records.forget("c-chat", "refused");
  EXPECT_FALSE(records.update("c-chat", "running", "chat_stream", "x"));

  clock.advance(StreamRecords::kKeep - 1s);
  records.sweep();
  auto ids = [&] {
    std::vector<std::string> out;
    for (const Shown& s : answers_of(records, "c-chat")) out.push_back(s.message_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"done", "running", "silent", "again"}));
  clock.advance(1s);
  records.sweep();
  EXPECT_EQ(ids(), (std::vector<std::string>{"running", "silent", "again"}));

  records.update("c-chat", "running", "chat_stream", "y");
  records.update("c-chat", "again", "chat_stream", "z");
  clock.advance(StreamRecords::kIdleLimit - StreamRecords::kKeep);
  records.sweep();
  EXPECT_EQ(ids(), (std::vector<std::string>{"running", "again"}));
  clock.advance(StreamRecords::kKeep);
  records.sweep();
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(records.chat_count(), 0u);
}

// A finished answer names the id its text is stored under, so that a page that resumes it can
// delete it. Deleting a message takes out of the record the answer to it (whatever its state: its
// question is withdrawn) and the finished answer stored under it; clearing a chat takes every
// answer of the chat, those still streaming too. No page draws any of them again.
TEST(StreamRecordsTest, DeletingAMessageOrClearingItsChatTakesItsAnswersOut) {
  FakeClock clock;
  StreamRecords records(clock);
  const auto stored_ids = [&](const std::string& chat) {
    std::vector<std::string> out;
    auto resume = records.resume(chat);
    if (!resume) return out;
    const Json data = *json_parse(resume->data);
    for (const Json& a : data["answers"]) {
      out.push_back(a["message_id"].get<std::string>() + ":" + a.value("record_id", ""));
    }
    return out;
  };
  const std::vector<Event> events = {
      {"a", "chat_stream_start", ""}, {"a", "chat_stream", "first"}, {"a", "chat_stream_end", "rec-a"},
      {"b", "chat_stream_start", ""}, {"b", "chat_stream", "whole later"}, {"b", "chat_stream_end", "rec-b"},
      {"b", "chat_response", "sent whole"},  // a text the stored one does not match any more
      {"c", "chat_stream_start", ""}, {"c", "chat_stream", "going"}, {"e", "thinking", "step"},
      {"f", "chat_stream_start", ""}, {"f", "chat_stream", "going too"}};
  for (const Event& e : events) records.update("c-chat", e.message_id, e.type, e.content);
  records.update("c-other", "d", "chat_stream_start", "");
  records.update("c-other", "d", "chat_stream_end", "rec-d");
  EXPECT_EQ(stored_ids("c-chat"), (std::vector<std::string>{"a:rec-a", "b:", "c:", "e:", "f:"}));

  records.drop_message("rec-unknown");
  records.drop_message("");
  EXPECT_EQ(stored_ids("c-chat"), (std::vector<std::string>{"a:rec-a", "b:", "c:", "e:", "f:"}));
  records.drop_message("rec-a");  // the answer's own id
  EXPECT_EQ(stored_ids("c-chat"), (std::vector<std::string>{"b:", "c:", "e:", "f:"}));
  // The questions' ids: one streaming, one not begun streaming, one ended.
  for (const char* question : {"c", "e", "b"}) records.drop_message(question);
  EXPECT_EQ(stored_ids("c-chat"), (std::vector<std::string>{"f:"}));
  // A new turn of an answer starts without the id of the last one.
  records.update("c-chat", "f", "chat_stream_end", "rec-f");
  records.update("c-chat", "f", "chat_stream_start", "");
  EXPECT_EQ(stored_ids("c-chat"), (std::vector<std::string>{"f:"}));

  // The chat cleared: nothing of it stays, not even what streams; other chats keep theirs.
  records.drop_chat("c-chat");
  EXPECT_TRUE(stored_ids("c-chat").empty());
  EXPECT_EQ(stored_ids("c-other"), (std::vector<std::string>{"d:rec-d"}));
  records.drop_chat("c-unknown");
  records.drop_message("rec-d");
  EXPECT_EQ(records.chat_count(), 0u);
}

// A group discussion's entry holds its members' answers in order and only the steps since the
// last one; discussions of two groups are kept apart; once it ended, was deleted or its chat
// cleared, a late frame of it makes no entry again.
TEST(StreamRecordsTest, ADiscussionKeepsItsAnswersUntilItGoesAndALateFrameMakesNoNewOne) {
  FakeClock clock;
  StreamRecords records(clock);
  const auto discussion = [&](const std::string& chat) {
    auto resume = records.resume(chat);
    return resume ? json_parse(resume->data)->at("answers") : Json::array();
  };
  records.begin_discussion("g-one", "q1", "what now?");
  records.begin_discussion("g-two", "q2", "and here?");
  for (const auto& [type, content] : std::vector<std::pair<std::string, std::string>>{
           {"thinking", "searching"}, {"thinking", "A thinking"}, {"group_response", R"({"name":"A"})"},
           {"thinking", "B thinking"}, {"group_response", R"({"name":"B"})"}, {"thinking", "C failed"},
           {"thinking", "D thinking"}, {"group_status", "ignored"}}) {
    records.discussion_frame("g-one", "q1", type, content);
  }
  records.discussion_frame("g-two", "q2", "group_response", R"({"name":"X"})");
  const Json one = discussion("g-one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["question"], "what now?");
  EXPECT_EQ(one[0]["group_responses"], Json::array({R"({"name":"A"})", R"({"name":"B"})"}));
  EXPECT_EQ(one[0]["think_steps"], Json::array({"C failed", "D thinking"}));
  EXPECT_EQ(one[0]["step_times"].size(), 2u);
  EXPECT_FALSE(one[0].contains("group_report"));
  records.discussion_frame("g-one", "q1", "group_report", R"({"topic":"t"})");
  EXPECT_EQ(discussion("g-one")[0]["group_report"], R"({"topic":"t"})");
  EXPECT_EQ(discussion("g-two")[0]["group_responses"].size(), 1u);

  // Ended, deleted, cleared: nothing stays, and a frame after it records nothing.
  records.forget("g-one", "q1");
  records.drop_message("q2");
  records.begin_discussion("g-three", "q3", "cleared?");
  records.drop_chat("g-three");
  for (const auto& [chat, id] : std::vector<std::pair<std::string, std::string>>{{"g-one", "q1"}, {"g-two", "q2"}, {"g-three", "q3"}}) {
    records.discussion_frame(chat, id, "thinking", "late");
    records.discussion_frame(chat, id, "group_response", R"({"name":"late"})");
    EXPECT_TRUE(discussion(chat).empty()) << chat;
  }
  EXPECT_EQ(records.chat_count(), 0u);
  // An ordinary answer's entry takes no discussion frame.
  records.update("g-one", "m", "thinking", "step");
  records.discussion_frame("g-one", "m", "group_response", R"({"name":"A"})");
  EXPECT_FALSE(discussion("g-one")[0].contains("group_responses"));
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
