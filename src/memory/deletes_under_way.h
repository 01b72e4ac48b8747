// The owner's deletes of stored messages in this process, counted as they begin and as they end,
// so that a copy of the memory made meanwhile (a backup, a brain bundle) can tell whether a delete
// ran while it was made: its snapshot may have begun before the delete and hold the deleted
// messages, so it is made again before it is handed over. Process-wide; thread-safe.
#pragma once

#include <cstdint>

#include "base/context.h"

namespace zuvo::memory {

// How many deletes had begun and ended at one moment.
struct DeleteMark {
  uint64_t begun = 0;
  uint64_t ended = 0;

  bool operator==(const DeleteMark&) const = default;
};

DeleteMark delete_mark();
// Whether no delete ran between `before` and now: none was under way then, and none began since.
bool no_delete_since(DeleteMark before);
// Waits until no delete is under way (or `ctx` ends) and gives the mark then.
DeleteMark wait_for_no_delete(const Context& ctx);

// One delete, from its beginning until it answered (the object's life).
class DeleteUnderWay {
 public:
  DeleteUnderWay();
  ~DeleteUnderWay();
  DeleteUnderWay(const DeleteUnderWay&) = delete;
  DeleteUnderWay& operator=(const DeleteUnderWay&) = delete;
};

// How often a copy is made again when deletes keep coming while it is made; then it fails.
inline constexpr int kCopyAttempts = 5;

}  // namespace zuvo::memory
