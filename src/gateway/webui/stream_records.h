// StreamRecords: the answers of each chat that are in progress, or ended a short while ago, kept so
// that a page that connects later can resume them. Answers of one chat may overlap (its messages run
// side by side), so a chat's record holds one entry per answer, by the id of the message it answers;
// stream events that name no message share the entry of the empty id. An entry holds its answer's
// current turn: the progress steps since the answer (or a part of it) last ended and the text
// streamed after them. A group discussion asked from a page is such an answer too, under its
// question's id, until it ends: its question, each member's answer and its report so far, and the
// steps since the last member's answer.
//
// Thread-safe: one lock over every record, taken only inside these calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace zuvo::gateway::webui {

class StreamRecords {
 public:
  // How long a finished answer stays for a page that connects late.
  static constexpr std::chrono::seconds kKeep{30};
  // An answer that has sent nothing for this long is taken for lost (its message ended without a
  // last event) and goes at the next sweep.
  static constexpr std::chrono::minutes kIdleLimit{30};

  explicit StreamRecords(Clock& clock) : clock_(clock) {}

  // One stream event of the chat for the answer to `message_id`. True when it ended an answer
  // ("chat_stream_end" or "chat_response"): the caller sweeps kKeep later. `record_id` is the stored
  // id of a "chat_response" text (empty when it was not stored); a stream's end names its own.
  bool update(const std::string& chat_id, const std::string& message_id, std::string_view event_type,
              const std::string& content, const std::string& record_id = {});
  // A message taken for the agent: its answer begins with `step` (what its page was told).
  void begin(const std::string& chat_id, const std::string& message_id, const std::string& step);
  // A group discussion that goes ahead on the question `question` stored under `message_id`;
  // `source` is the stored question's ("scheduled": put by an outside scheduler, not the owner).
  void begin_discussion(const std::string& chat_id, const std::string& message_id, const std::string& question,
                        std::string_view source = {});
  // A frame of that discussion (nothing once its entry went: deleted, or its chat cleared): a step
  // ("thinking") goes to its open card; a member's answer ("group_response", its JSON) closes that
  // card and is kept, as is the report ("group_report"). Its end goes through `forget`: the stored
  // history holds its answers from then on.
  void discussion_frame(const std::string& chat_id, const std::string& message_id, std::string_view frame_type,
                        const std::string& content);
  // A message that was not taken after all: its answer will never come.
  void forget(const std::string& chat_id, const std::string& message_id);
  // The message stored under `id` was deleted: the answer to it (a question's id is the id of its
  // answer here), in whatever state, and the finished answer stored under it go. Gives how many.
  std::size_t drop_message(const std::string& id);
  // The chat was cleared: every answer of it goes, those still streaming too (their questions were
  // withdrawn with the chat, so nothing more of them comes). Gives how many.
  std::size_t drop_chat(const std::string& chat_id);

  // What a page that connects for the chat resumes, or nullopt when the chat has no answer in
  // its record: the "stream_resume" data (the newest answer's steps, text and streaming flag, and
  // "answers", every answer in the order they began, each with its "message_id", the times of its
  // steps, "step_times", whether its turn "ended", and once its text ended stored, that text's
  // "record_id"; a discussion's also its "question", "question_time", "group_responses" (the
  // members' answers' JSON texts, in order) and "group_report" once sent), and counts for the log
  // line.
  struct Resume {
    std::string data;
    std::size_t think_steps = 0;  // of the newest answer
    std::size_t stream_len = 0;   // of the newest answer
    bool streaming = false;       // of the newest answer
  };
  std::optional<Resume> resume(const std::string& chat_id) const;

  // Drops the answers that ended kKeep or longer ago, or sent nothing for kIdleLimit, unless they
  // stream again; then the chats left without answers.
  void sweep();
  // Chats with a record (for tests).
  std::size_t chat_count() const;

 private:
  struct Answer {
    std::string message_id;
    std::vector<std::string> think_steps;
    std::vector<Time> step_times;  // when each step came
    std::string stream_text;
    std::string record_id;  // the stored id its last ended text was given, when named
    int64_t steps = 0;      // the tool calls its open stream followed, when named
    bool streaming = false;
    Time touched_at{};  // the last event
    Time ended_at{};    // the latest end of its turn; zero while none ended
    // A group discussion's: its question, when it was asked, its members' answers and its report.
    bool discussion = false;
    std::string question;
    std::string question_source;
    Time asked_at{};
    std::vector<std::string> member_answers;
    std::string report;
  };
  // The chat's answer to `message_id`, made when missing (placed last: the newest).
  // REQUIRES: mu_ is held.
  Answer& answer_of(const std::string& chat_id, const std::string& message_id);
  // The chat's answer to `message_id`, or null. REQUIRES: mu_ is held.
  Answer* find(const std::string& chat_id, const std::string& message_id);

  Clock& clock_;
  mutable std::mutex mu_;
  // By chat id; each chat's answers in the order their turns began. Guarded by mu_.
  std::map<std::string, std::vector<Answer>> chats_;
};

}  // namespace zuvo::gateway::webui
