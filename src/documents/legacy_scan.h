// Byte scans that pull readable text out of the legacy binary Word and Excel formats.
//
// Neither format is parsed: the scans keep runs of printable bytes, which finds text stored one
// byte per character (or as two- and three-byte UTF-8) and drops text stored as 16-bit units.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::documents {

// Largest legacy file read whole into memory.
inline constexpr std::uintmax_t kMaxLegacyFileBytes = 64ull << 20;

// True when `bytes` is at least 8 bytes long and starts with D0 CF 11 E0 (compound file).
bool has_ole2_magic(std::string_view bytes);

// Runs of printable ASCII, tabs, line breaks and two- or three-byte sequences whose trimmed
// length is over 10 bytes, each trimmed and followed by "\n" (the last one, at the end of the
// data, without it).
std::string scan_doc_runs(std::string_view bytes);

// Runs of printable ASCII, tabs and line breaks whose trimmed length is over 3 bytes, each
// trimmed and followed by " | " (the last one, at the end of the data, without it).
std::string scan_xls_runs(std::string_view bytes);

// The whole file, refused above kMaxLegacyFileBytes. Errors read "read file: <cause>".
Result<std::string> read_legacy_file(const std::filesystem::path& path);

}  // namespace zuvo::documents
