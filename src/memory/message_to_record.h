// MessageToRecord: one chat message handed to the memory to store, as a record of named fields.
// A plain value; safe to copy between threads.
#pragma once

#include <string>

#include "base/clock.h"

namespace zuvo::memory {

// One chat message to record: who said what, through which channel, in which chat.
struct MessageToRecord {
  std::string role{};  // "user" or "assistant"
  std::string content{};
  std::string source{};  // the channel ("webui", "system", ...)
  std::string chat_id{};
  std::string user_id{};  // empty when unknown
  std::string id{};       // the id to store it under; empty: a new one
  Time created_at{};      // its time; the zero time: now
  // The message this one carries on (a resumed task's prompt and its answer carry on the owner's
  // question): it is deleted with that one. Empty: none.
  std::string carries_on{};
};

}  // namespace zuvo::memory
