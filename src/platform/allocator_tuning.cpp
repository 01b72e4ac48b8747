/*
 * Caps glibc's malloc arenas and trims its free memory, the latter also from a repeating task.
 */
#include "platform/allocator_tuning.h"

#include <malloc.h>

namespace zuvo::platform {

bool limit_allocator_arenas(int arenas) { return ::mallopt(M_ARENA_MAX, arenas) == 1; }

void return_free_memory() { (void)::malloc_trim(0); }

FreeMemoryReturner::FreeMemoryReturner(const Context& parent, Clock& clock, Logger& log, Duration every)
    : task_(parent, log) {
  // `clock` is captured by reference and must outlive the task.
  task_.spawn("free memory returner", [&clock, every](const Context& ctx) {
    while (clock.sleep_for(ctx, every)) return_free_memory();
  });
}

}  // namespace zuvo::platform
