#include "agent/stored_once.h"

#include <algorithm>

namespace zuvo::agent {

namespace {

// How far back in a chat a message handed over again is looked for: past the answer and the tool
// turns of its own request and the messages handled beside it before a restart.
constexpr int kStoredLookBack = 200;

}  // namespace

bool stored_in_chat(MemoryService& memory, const std::string& chat_id, const std::string& id) {
  auto recent = memory.get_messages_by_chat_id(Context::background(), chat_id, kStoredLookBack);
  return recent && std::ranges::any_of(*recent, [&](const memory::StoredMessage& m) { return m.id == id; });
}

Status store_once(MemoryService& memory, const memory::MessageToRecord& record) {
  Status st = memory.record_message(Context::background(), record);
  if (!st && !record.id.empty() && stored_in_chat(memory, record.chat_id, record.id)) return ok();
  return st;
}

Status store_question_once(MemoryService& memory, const Message& message, const std::string& content) {
  return store_once(memory, {.role = "user",
                             .content = content,
                             .source = message.source,
                             .chat_id = message.chat_id,
                             .user_id = message.user_id,
                             .id = message.record_id,
                             .created_at = message.received_at});
}

}  // namespace zuvo::agent
