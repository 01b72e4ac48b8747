// The owner's deletes of stored messages, counted in the data folder as they begin and held as under
// way until they answer, so that a copy of the memory made meanwhile by any process of the program
// (the console's backup, `zuvolant update backup` from a terminal, the pre-update backup, a brain
// bundle) can tell whether a delete ran while it was made: its snapshot may have begun before the
// delete and hold the deleted messages, so it is made again before it is handed over.
//
// Two files in the data folder carry it: ".deletes-under-way", which every delete holds a shared
// lock (flock) on until it answers, and ".deletes-begun", the count of deletes begun, raised under
// its own lock as each begins. A copy reads the count while it holds the first file's lock
// exclusively (no delete under way), and again once done: the same count with none under way means
// none ran meanwhile. The kernel drops a lock with the process that held it, kill -9 included, so a
// delete that never ended holds back no copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::memory {

// The deletes begun in a data folder at a moment when none was under way.
struct DeleteMark {
  uint64_t begun = 0;

  bool operator==(const DeleteMark&) const = default;
};

// Waits until no delete is under way in `data_dir` (or `ctx` ends: its error) and gives the mark then.
// A data folder that does not exist has none; one where the mark cannot be kept is an error.
Result<DeleteMark> wait_for_no_delete(const Context& ctx, const std::filesystem::path& data_dir);
// Whether no delete ran in `data_dir` since `before`: none is under way now and none began since.
Result<bool> no_delete_since(const std::filesystem::path& data_dir, DeleteMark before);

// One delete, from its beginning until it answered (the object's life). A data folder where the
// mark cannot be kept (not writable) leaves the delete unmarked: it runs all the same, and a copy
// made there fails on its own mark.
class DeleteUnderWay {
 public:
  explicit DeleteUnderWay(const std::filesystem::path& data_dir);
  ~DeleteUnderWay();
  DeleteUnderWay(const DeleteUnderWay&) = delete;
  DeleteUnderWay& operator=(const DeleteUnderWay&) = delete;

 private:
  int fd_ = -1;
};

// How often a copy is made again when deletes keep coming while it is made; then it fails.
inline constexpr int kCopyAttempts = 5;

}  // namespace zuvo::memory
