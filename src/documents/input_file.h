// The check every reader makes before it opens an outside file: it exists, it is a regular file
// (a FIFO or device would block or never end) and it is not larger than the reader's cap.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/error.h"

namespace zuvo::documents {

// Errors: "open <path>: <errno text>", "<path> is not a regular file",
// "<path> is <n> bytes, more than the limit of <max>".
Status check_input_file(const std::filesystem::path& path,
                        std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max());

}  // namespace zuvo::documents
