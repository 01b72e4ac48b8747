// How the C library's allocator keeps freed memory. By default every thread that allocates may get
// an arena of its own, so a burst of large short-lived blocks (chat histories, office files, long
// questions) on many worker threads leaves freed memory in many arenas. The arenas are capped, and
// the free memory of all of them is handed back to the system a little while after a burst.
//
// The size above which blocks are mapped directly is left to the C library: it rises with the
// largest block freed, so a large block that is allocated and freed again and again (a growing
// query, a long text copied) is reused from the heap. A fixed low threshold maps and faults in
// every such block afresh, which made building a large query sixty times slower.
#pragma once

#include <cstddef>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/task_group.h"

namespace zuvo::platform {

// At most `arenas` allocator arenas. Call once, before other threads start. False when the C
// library refused the setting.
bool limit_allocator_arenas(int arenas = 4);

// Hands the free memory of every arena back to the system (its pages, not its address space).
void return_free_memory();

// How often free memory is handed back: a burst's memory is returned within this time after it.
inline constexpr Duration kReturnFreeMemoryEvery = std::chrono::seconds(10);

// Calls return_free_memory() every `every` on a task of its own until destroyed (or `parent`
// ends). Thread-safe; the destructor waits for the task.
class FreeMemoryReturner {
 public:
  FreeMemoryReturner(const Context& parent, Clock& clock, Logger& log, Duration every = kReturnFreeMemoryEvery);
  FreeMemoryReturner(const FreeMemoryReturner&) = delete;
  FreeMemoryReturner& operator=(const FreeMemoryReturner&) = delete;

 private:
  TaskGroup task_;
};

}  // namespace zuvo::platform
