// How the C library's allocator keeps freed memory. By default every thread that allocates may get
// an arena of its own, and the size above which blocks are mapped directly rises with the largest
// block freed, so a burst of large short-lived blocks (chat histories, office files) on many
// worker threads stays resident long after it was freed.
#pragma once

#include <cstddef>

namespace zuvo::platform {

// At most `arenas` allocator arenas, and blocks of `mmap_threshold` bytes and more mapped
// directly (returned to the system when freed). Call once, before other threads start. False when
// the C library refused a setting.
bool limit_allocator_retention(int arenas = 4, std::size_t mmap_threshold = 128u << 10);

}  // namespace zuvo::platform
