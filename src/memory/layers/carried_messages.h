// CarriedMessages: which stored messages carry another message on, so that a delete of that one
// finds them. A message the program writes to itself to go on with the owner's question (a resumed
// task's prompt, which repeats the question word for word, and the answer to it) is stored as its
// own message of the chat; it goes with the question. Kept in the store's key-value records (the
// tables keep their shape):
//   "messages_carrying_on:<message id>"  a JSON list of the messages that carry it on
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
#include "memory/store/cognitive_store.h"

namespace zuvo::memory::layers {

class CarriedMessages {
 public:
  // `store` must outlive the object.
  explicit CarriedMessages(CognitiveStore& store) : store_(store) {}
  CarriedMessages(const CarriedMessages&) = delete;
  CarriedMessages& operator=(const CarriedMessages&) = delete;

  // The message `id` carries `carried_id` on.
  Status record(const Context& ctx, std::string_view carried_id, const std::string& id);
  // The messages that carry `id` on.
  Result<std::vector<std::string>> carrying(const Context& ctx, std::string_view id);
  // Forgets the record of `id` (once it and its carriers are deleted).
  Status forget(const Context& ctx, std::string_view id);

 private:
  CognitiveStore& store_;
  std::mutex mu_;  // held for each read-modify-write of a list
};

}  // namespace zuvo::memory::layers
