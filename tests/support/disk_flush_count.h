// How many times the calling thread asked the kernel to flush files to disk (fsync, fdatasync,
// syncfs), for tests that check a bulk write flushes once rather than once per file. The test
// program's own definitions of those three C library calls count and then pass each call on to the
// C library, so code under test is observed unchanged. Thread-safe: each thread has its own count.
#pragma once

#include <cstdint>

namespace zuvo::testing {

int64_t thread_disk_flushes();

}  // namespace zuvo::testing
