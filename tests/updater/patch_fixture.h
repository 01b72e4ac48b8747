// Old and new executables of a made-up program, and real BSDIFF40 patches between them made by
// Debian's bsdiff, for the patch applier and the delta download.
#pragma once

#include <filesystem>
#include <string>

namespace zuvo::updater::testing {

// `size` bytes that look like a program: repeated records with counters.
std::string program_bytes(std::size_t size, int seed);
// `old_data` with scattered edits, an insertion and a longer tail: what a new build looks like.
std::string edited(const std::string& old_data);
// The patch bsdiff makes from `old_data` to `new_data` (files written in `dir`).
std::string bsdiff_patch(const std::filesystem::path& dir, const std::string& old_data, const std::string& new_data);

}  // namespace zuvo::updater::testing
