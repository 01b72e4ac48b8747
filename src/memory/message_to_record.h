// MessageToRecord: one chat message handed to the memory to store, as a record of named fields.
// A plain value; safe to copy between threads.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace zuvo::memory {

// A message whose words another one repeats (a resumed task's prompt repeats the owner's question,
// a notice quotes it): the one that repeats it goes with its delete and with a clear of its chat.
struct CarriedMessage {
  std::string id;
  std::string chat_id;  // its chat; empty: the chat of the message that repeats it

  bool operator==(const CarriedMessage&) const = default;
};

// One chat message to record: who said what, through which channel, in which chat.
struct MessageToRecord {
  std::string role{};  // "user" or "assistant"
  std::string content{};
  std::string source{};  // the channel ("webui", "system", ...)
  std::string chat_id{};
  std::string user_id{};  // empty when unknown
  std::string id{};       // the id to store it under; empty: a new one
  Time created_at{};      // its time; the zero time: now
  // The messages this one carries on or quotes (a resumed task's prompt and its answer carry on the
  // owner's question; a notice of the agent's quotes one): it is deleted with each of them, and
  // with a clear of any of their chats. Empty: none.
  std::vector<CarriedMessage> carries_on{};
};

}  // namespace zuvo::memory
