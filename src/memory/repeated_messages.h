// The stored messages a tool's result repeats (a search that quotes them), so that a delete of one
// of them, or a clear of its chat, reaches that result too. Whoever runs the tool puts a
// RepeatedMessages in the context it passes down; whatever copies stored text into the result notes
// each message there. A context without one ignores the notes. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvo::memory {

// One stored message: its record id and its chat.
struct StoredRef {
  std::string id;
  std::string chat_id;

  bool operator==(const StoredRef&) const = default;
};

class RepeatedMessages {
 public:
  // Notes a message (once; one without an id is passed over).
  void note(StoredRef ref);
  std::vector<StoredRef> noted() const;

 private:
  mutable std::mutex mu_;
  std::vector<StoredRef> refs_;  // guarded by mu_
};

// A child of `ctx` whose notes go to `repeated`.
Context with_repeated_messages(const Context& ctx, const std::shared_ptr<RepeatedMessages>& repeated);
// Notes in the RepeatedMessages `ctx` carries, if any, that the result repeats the message `ref`.
void note_repeated_message(const Context& ctx, StoredRef ref);

}  // namespace zuvo::memory
