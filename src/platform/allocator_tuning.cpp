#include "platform/allocator_tuning.h"

#include <malloc.h>

namespace zuvo::platform {

bool limit_allocator_retention(int arenas, std::size_t mmap_threshold) {
  const bool a = ::mallopt(M_ARENA_MAX, arenas) == 1;
  // A fixed threshold also turns off its growth with the largest freed block.
  const bool m = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold)) == 1;
  return a && m;
}

}  // namespace zuvo::platform
