// Content types for served files: by file extension, and by a look at the first bytes when the
// extension is unknown. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::net {

// The content type for a file name's extension (case-insensitive), "" when unknown.
// Text types carry "; charset=utf-8".
std::string_view mime_type_for_extension(std::string_view filename);

// A content type guessed from the content: a few binary signatures, HTML, UTF-8 text, or
// "application/octet-stream".
std::string_view sniff_content_type(std::string_view data);

// By extension, falling back to sniffing `head` (the first bytes of the file).
std::string content_type_for(std::string_view filename, std::string_view head);

}  // namespace zuvo::net
