// The records that travel between the channels and the agent: one inbound chat message and the
// agent's answer to it.
//
// Plain values with no synchronisation of their own; the run loop and the message worker each take
// their own copy of a Message.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace zuvo::agent {

// Producers of messages that do not come from a chat platform.
inline constexpr std::string_view kSourceEphemeral = "ephemeral";  // answers from instant pages
inline constexpr std::string_view kSourceScheduled = "scheduled";  // scheduled runs, trial runs, retries
inline constexpr std::string_view kSourceSystem = "system";        // heartbeat, learning, resume

// The chat id that stands for every open chat of a streaming channel.
inline constexpr std::string_view kAllChats = "*";

// One inbound chat message. An empty metadata map means the producer attached none.
struct Message {
  std::string id;         // the platform's message id, or an internal id
  std::string source;     // the producing gateway's name, or an internal producer above
  std::string chat_id;    // the conversation to answer in
  std::string user_id;    // sender id on the platform ("system" for internal system messages)
  std::string user_name;  // sender's display name
  std::string text;       // the message text, attachment markers included
  Time timestamp{};       // may be the zero time: not every producer sets it
  std::map<std::string, std::string> metadata;  // "quote_text"/"quote_role" mark a quoted reply
  std::string contact_id;  // the AI contact addressed, or a scheduled task's origin contact
  std::string group_id;    // the group addressed
  // The id its stored copy takes in memory; empty: a new one. A producer that sets it (to an id
  // no other stored message has) finds the stored message again: the console draws an answer in
  // progress under its question after a reload.
  std::string record_id;
  // Its record among the pending messages until it is stored (PendingMessages); empty when none.
  std::string pending_key;
  // When its record was written (the zero time: it has none): a question stored late, after a
  // stop or a full disk, is stored with the time it was received.
  Time received_at{};

  bool operator==(const Message&) const = default;
};

// The metadata key that marks an answer the person already received as a stream.
inline constexpr std::string_view kStreamedKey = "streamed";
// The metadata key naming the id an answer given whole is stored under (absent: not stored).
inline constexpr std::string_view kRecordIdKey = "record_id";
// The metadata key that marks an answer holding only the notice that the model gave none ("true"):
// the person was told, and the question counts as failed.
inline constexpr std::string_view kNoAnswerKey = "no_answer";
// Why such a question failed, as task records and run results say it.
inline constexpr std::string_view kNoAnswerReason = "the model gave no answer";

// The metadata key naming the stored question an internal message carries on (a resumed task's
// goal): the owner's delete of that question withdraws the message too, so its work ends and
// nothing of it is sent or stored from then on.
inline constexpr std::string_view kForQuestionKey = "for_question";

// The metadata key naming the stored answer that work following a question quotes (its task
// title, its review): the owner's delete of that answer ends the work as a delete of the question
// does.
inline constexpr std::string_view kQuotesAnswerKey = "quotes_answer";

// The id of the question `message` carries on (kForQuestionKey), or "".
std::string carried_question(const Message& message);
// `question` as the work that quotes its answer stored under `answer_id` knows it: withdrawn by a
// delete of either.
Message quoting_answer(Message question, const std::string& answer_id);
// The ids a delete of which withdraws `message`: its record id, the question it carries on and
// the answer it quotes.
std::vector<std::string> withdrawn_by(const Message& message);

// The agent's answer to one message.
struct Response {
  std::string text;
  std::map<std::string, std::string> metadata;

  bool operator==(const Response&) const = default;
};

// True only when the answer's "streamed" value is exactly "true".
bool is_streamed(const Response& response);
// True only when the answer's "no_answer" value is exactly "true".
bool is_no_answer(const Response& response);

// The id a chat platform's message is stored under: derived from its source, its chat, the
// platform's own message id and its text (UUID-shaped), so that the same message delivered again by
// its platform names the same record, while a new message under an id its platform used before (a
// OneBot server whose numbering started over) names a record of its own. Empty when the message
// carries no platform id.
std::string platform_record_id(const Message& message);
// The id earlier versions stored a platform's message under (no text in it): a copy of such a
// message delivered again is still recognised.
std::string platform_record_id_without_text(const Message& message);

}  // namespace zuvo::agent
