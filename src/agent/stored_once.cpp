#include "agent/stored_once.h"

namespace zuvo::agent {

bool stored_in_chat(const Context& ctx, MemoryService& memory, const std::string& chat_id, const std::string& id) {
  // Looked up by id, however many messages the chat took since; a lookup that fails leaves it
  // not known to be stored.
  auto found = memory.has_message(ctx, chat_id, id);
  return found && *found;
}

Status store_once(MemoryService& memory, const memory::MessageToRecord& record) {
  Status st = memory.record_message(Context::background(), record);
  if (!st && !record.id.empty() && stored_in_chat(Context::background(), memory, record.chat_id, record.id)) return ok();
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
