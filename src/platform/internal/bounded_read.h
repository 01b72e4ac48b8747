// Reading small system and data files (/proc, /sys, /etc, pci.ids) with a size cap, so that an
// odd file can never make a reader hold unbounded memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zuvo::platform::internal {

// The whole file when it holds at most `cap` bytes; "open <path>: ..." (Errc::kNotFound when it
// does not exist), "read <path>: ..." or "<path>: larger than <cap> bytes" otherwise. Works for
// /proc files, whose reported size is 0.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t cap = 1u << 20);

}  // namespace zuvo::platform::internal
