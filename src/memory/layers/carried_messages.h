// CarriedMessages: which stored messages carry another message on, so that a delete of that one
// finds them. A message the program writes to itself to go on with the owner's question (a resumed
// task's prompt, which repeats the question word for word, and the answer to it) is stored as its
// own message of the chat; it goes with the question. A notice of the agent's that quotes a question
// (an unanswered-message reminder, a stalled-task notice, a greeting naming a task) goes with it the
// same way, also when it is stored in another chat, so that a clear of the question's chat finds it.
// Kept in the store's key-value records (the tables keep their shape):
//   "messages_carrying_on:<message id>"  a JSON list of the messages that carry it on
//   "messages_carrying_chat:<chat id>"   a JSON list of the messages of other chats that carry one
//                                        of its messages on
// A forgotten record keeps its key with an empty value (the store has no key delete).
//
// Thread-safe: one mutex serialises the read-modify-write of the lists; the store guards itself.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "memory/message_to_record.h"
#include "memory/store/cognitive_store.h"

namespace zuvo::memory::layers {

class CarriedMessages {
 public:
  // `store` must outlive the object.
  explicit CarriedMessages(CognitiveStore& store) : store_(store) {}
  CarriedMessages(const CarriedMessages&) = delete;
  CarriedMessages& operator=(const CarriedMessages&) = delete;

  // The message `id` of chat `chat_id` carries `carried` on.
  Status record(const Context& ctx, const CarriedMessage& carried, const std::string& id, std::string_view chat_id);
  // The messages that carry `id` on.
  Result<std::vector<std::string>> carrying(const Context& ctx, std::string_view id);
  // The messages of other chats that carry a message of chat `chat_id` on.
  Result<std::vector<std::string>> carrying_chat(const Context& ctx, std::string_view chat_id);
  // Forgets the record of `id` (once it and its carriers are deleted).
  Status forget(const Context& ctx, std::string_view id);
  // Forgets `carriers` from the record of chat `chat_id` (once they are deleted).
  Status forget_chat(const Context& ctx, std::string_view chat_id, const std::vector<std::string>& carriers);

 private:
  // Adds `id` to the list under `key`.
  Status add(const Context& ctx, const std::string& key, const std::string& id);

  CognitiveStore& store_;
  std::mutex mu_;  // held for each read-modify-write of a list
};

}  // namespace zuvo::memory::layers
