// Storing a message that may have been stored before: a message handed over again after a stop or
// a crash carries the id its stored copy took, and is found again instead of being stored twice.
#pragma once

#include <string>

#include "agent/message.h"
#include "agent/ports/memory_service.h"
#include "base/error.h"

namespace zuvo::agent {

// Whether the chat holds a stored message under `id`; false as well when the memory cannot tell
// (or `ctx` ends first).
bool stored_in_chat(const Context& ctx, MemoryService& memory, const std::string& chat_id, const std::string& id);

// Stores `record` under its id (a new one when empty). A refusal counts as stored when the chat
// already holds a message under that id; any other refusal is given.
Status store_once(MemoryService& memory, const memory::MessageToRecord& record);
// Stores `content` as the message's question (store_once under its record id), with the time it
// was received.
Status store_question_once(MemoryService& memory, const Message& message, const std::string& content);

}  // namespace zuvo::agent
