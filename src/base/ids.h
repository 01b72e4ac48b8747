// Random identifiers: whole version-4 UUIDs and the short ids (their first 8 characters) that
// tasks, contacts and projects use, and the shape check of hexadecimal ids and tokens. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuvo {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case.
std::string new_uuid();
// The first 8 characters of a new UUID, with an optional prefix ("grp-" + 8 characters).
std::string short_id(std::string_view prefix = {});
// True when `text` is exactly `size` lower-case hexadecimal characters (short ids, access tokens,
// preview keys).
bool is_lower_hex(std::string_view text, std::size_t size);

}  // namespace zuvo
