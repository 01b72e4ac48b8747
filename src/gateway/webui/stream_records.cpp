/*
 * Folds the events of running answers into one entry per answer, and turns a chat's entries into
 * the JSON from which a connecting page picks up. Thinking steps, stream starts and the two begin
 * calls make a missing entry through answer_of; the remaining events go through find and change
 * nothing when the entry is gone. Events stamp touched_at and a turn's end also stamps ended_at,
 * the two times by which sweep decides what to drop. The public calls hold mu_ while they touch
 * the records, and a chat whose last entry goes is removed with it.
 */
#include "gateway/webui/stream_records.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "agent/stream_events.h"
#include "base/json.h"
#include "gateway/webui/ws_message.h"

namespace zuvo::gateway::webui {

namespace {

// The steps, text and flag of one answer as "stream_resume" names them.
void put_answer_state(Json& j, const std::vector<std::string>& steps, const std::string& text, bool streaming) {
  j["think_steps"] = json_string_list(steps, false);
  j["stream_text"] = text;
  j["streaming"] = streaming;
}

}  // namespace

// The pointer leads into the chat's vector, so it holds only under the lock and until an entry is
// added or erased.
StreamRecords::Answer* StreamRecords::find(const std::string& chat_id, const std::string& message_id) {
  auto chat = chats_.find(chat_id);
  if (chat == chats_.end()) return nullptr;
  auto it = std::ranges::find(chat->second, message_id, &Answer::message_id);
  return it == chat->second.end() ? nullptr : &*it;
}

StreamRecords::Answer& StreamRecords::answer_of(const std::string& chat_id, const std::string& message_id) {
  // May create the chat's list, but an entry is always in it by the time this returns, so no empty
  // list is left behind.
  auto& answers = chats_[chat_id];
  auto it = std::ranges::find(answers, message_id, &Answer::message_id);
  if (it != answers.end()) {
    // An answer whose turn ended starts the next one afresh, as the newest: a page that resumes
    // never shows the steps of an earlier turn as the current one's.
    if (it->streaming || it->ended_at == Time{}) return *it;
    // Erasing and adding again moves the entry to the back, where resume looks for the newest.
    // With A ended and B running, a new step for A turns the order A, B into B, A.
    answers.erase(it);
  }
  Answer& made = answers.emplace_back();
  made.message_id = message_id;
  return made;
}

// Events of a type not handled here change nothing and give false. The two ending types give true
// even when no entry was found.
bool StreamRecords::update(const std::string& chat_id, const std::string& message_id, std::string_view event_type,
                           const std::string& content, const std::string& record_id) {
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  if (event_type == agent::kEventThinking) {
    Answer& a = answer_of(chat_id, message_id);
    // Steps and times are pushed and cleared together: step_times[i] belongs to think_steps[i],
    // and resume sends them as parallel lists.
    a.think_steps.push_back(content);
    a.step_times.push_back(now);
    a.touched_at = now;
    return false;
  }
  if (event_type == agent::kEventChatStreamStart) {
    Answer& a = answer_of(chat_id, message_id);
    a.streaming = true;
    // Only the text and its stored id start over; steps gathered earlier in the same turn stay.
    // After an ended turn, answer_of has already supplied a blank entry.
    a.stream_text.clear();
    a.record_id.clear();
    a.steps = agent::stream_start_steps(content);
    a.touched_at = now;
    return false;
  }
  if (event_type == agent::kEventChatStream) {
    // Text with no open record is recorded nowhere.
    if (Answer* a = find(chat_id, message_id)) {
      // Each event carries the next piece, not the whole text: "Hel" and then "lo" leave "Hello".
      a->stream_text += content;
      a->touched_at = now;
    }
    return false;
  }
  if (event_type == agent::kEventChatStreamDiscard) {
    // A failed attempt's part is no answer to resume; the turn goes on (a retry or the error).
    if (Answer* a = find(chat_id, message_id)) {
      // ended_at stays unset, so the next event of the turn finds this same entry with its steps
      // intact.
      a->streaming = false;
      a->stream_text.clear();
      a->touched_at = now;
    }
    return false;
  }
  const bool response = event_type == agent::kEventChatResponse;
  if (!response && event_type != agent::kEventChatStreamEnd) return false;
  if (Answer* a = find(chat_id, message_id)) {
    a->streaming = false;
    if (!response) {
      a->record_id = content;  // the stored id of the text the stream showed
    } else if (!content.empty()) {
      // A response carries the full text and replaces what was streamed, and its id replaces the
      // old one even when empty. An empty response leaves both as they were.
      a->stream_text = content;
      a->record_id = record_id;
    }
    a->touched_at = now;
    // Starts the kKeep countdown and marks the entry for replacement should another turn begin
    // under the same id.
    a->ended_at = now;
  }
  return true;
}

void StreamRecords::begin(const std::string& chat_id, const std::string& message_id, const std::string& step) {
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  Answer& a = answer_of(chat_id, message_id);
  a.think_steps.push_back(step);
  a.step_times.push_back(now);
  a.touched_at = now;
}

void StreamRecords::begin_discussion(const std::string& chat_id, const std::string& message_id,
                                     const std::string& question, std::string_view source) {
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  Answer& a = answer_of(chat_id, message_id);
  // discussion_frame ignores entries without this flag, so this call has to come before the first
  // frame.
  a.discussion = true;
  a.question = question;
  a.question_source = std::string(source);
  a.asked_at = now;
  a.touched_at = now;
}

void StreamRecords::discussion_frame(const std::string& chat_id, const std::string& message_id,
                                     std::string_view frame_type, const std::string& content) {
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  // Looked up, not created, so a late frame can't bring back a discussion that was forgotten or
  // cleared.
  Answer* a = find(chat_id, message_id);
  if (a == nullptr || !a->discussion) return;
  // Any frame, even of a type not handled below, keeps the discussion from reaching the idle
  // limit.
  a->touched_at = now;
  if (frame_type == agent::kEventThinking) {
    a->think_steps.push_back(content);
    a->step_times.push_back(now);
  } else if (frame_type == agent::kEventGroupResponse) {
    // The page closes the open card as a member's answer comes: a page that resumes shows only the
    // steps after it.
    a->think_steps.clear();
    a->step_times.clear();
    a->member_answers.push_back(content);
  } else if (frame_type == agent::kEventGroupReport) {
    a->report = content;
  }
}

void StreamRecords::forget(const std::string& chat_id, const std::string& message_id) {
  std::lock_guard lock(mu_);
  auto chat = chats_.find(chat_id);
  if (chat == chats_.end()) return;
  std::erase_if(chat->second, [&](const Answer& a) { return a.message_id == message_id; });
  if (chat->second.empty()) chats_.erase(chat);
}

std::size_t StreamRecords::drop_message(const std::string& id) {
  // An empty id would match the shared entry of unnamed events and every idle entry that has no
  // stored id yet.
  if (id.empty()) return 0;
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  for (auto chat = chats_.begin(); chat != chats_.end();) {
    // If question q1 was answered by the text stored as a7, deleting either id drops the entry.
    // All chats are searched, since the caller names none.
    dropped += std::erase_if(chat->second, [&](const Answer& a) { return a.message_id == id || (!a.streaming && a.record_id == id); });
    chat = chat->second.empty() ? chats_.erase(chat) : std::next(chat);
  }
  return dropped;
}

std::size_t StreamRecords::drop_chat(const std::string& chat_id) {
  std::lock_guard lock(mu_);
  auto chat = chats_.find(chat_id);
  if (chat == chats_.end()) return 0;
  // Counted first, because the erase destroys the list.
  const std::size_t dropped = chat->second.size();
  chats_.erase(chat);
  return dropped;
}

std::optional<StreamRecords::Resume> StreamRecords::resume(const std::string& chat_id) const {
  std::lock_guard lock(mu_);
  auto chat = chats_.find(chat_id);
  if (chat == chats_.end() || chat->second.empty()) return std::nullopt;
  const Answer& newest = chat->second.back();
  Json data;
  // The newest answer is sent twice: its state at the top level here, and again in full as the
  // last of "answers".
  put_answer_state(data, newest.think_steps, newest.stream_text, newest.streaming);
  Json answers = Json::array();
  for (const Answer& a : chat->second) {
    Json one;
    one["message_id"] = a.message_id;
    put_answer_state(one, a.think_steps, a.stream_text, a.streaming);
    // The page shows each step at the time it came, as it did live.
    Json times = Json::array();
    for (Time t : a.step_times) times.push_back(frame_timestamp(t));
    one["step_times"] = std::move(times);
    if (!a.record_id.empty()) one["record_id"] = a.record_id;
    if (a.steps > 0) one["steps"] = a.steps;
    // A turn that ended is never resumed as running, whatever it showed.
    one["ended"] = !a.streaming && a.ended_at != Time{};
    if (a.discussion) {
      one["question"] = a.question;
      one["question_time"] = frame_timestamp(a.asked_at);
      if (!a.question_source.empty()) one["question_source"] = a.question_source;
      one["group_responses"] = json_string_list(a.member_answers, false);
      if (!a.report.empty()) one["group_report"] = a.report;
    }
    answers.push_back(std::move(one));
  }
  data["answers"] = std::move(answers);
  // The data is a finished copy, so the caller can send it after the lock is released. stream_len
  // counts bytes, not characters.
  return Resume{.data = json_dump(data),
                .think_steps = newest.think_steps.size(),
                .stream_len = newest.stream_text.size(),
                .streaming = newest.streaming};
}

void StreamRecords::sweep() {
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  for (auto chat = chats_.begin(); chat != chats_.end();) {
    std::erase_if(chat->second, [&](const Answer& a) {
      // Applies to streaming entries too: one last touched at 09:00 goes at the first sweep from
      // 09:30 on. One that ended at 12:00:00 goes from 12:00:30 on, by the test below.
      if (now - a.touched_at >= kIdleLimit) return true;
      // An answer that streams again (its next part) stays until its own end.
      return !a.streaming && a.ended_at != Time{} && now - a.ended_at >= kKeep;
    });
    chat = chat->second.empty() ? chats_.erase(chat) : std::next(chat);
  }
}

std::size_t StreamRecords::chat_count() const {
  std::lock_guard lock(mu_);
  return chats_.size();
}

}  // namespace zuvo::gateway::webui
