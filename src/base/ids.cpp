/*
 * Makes random ids with libuuid; a short id keeps 32 random bits, so it is likely but not
 * guaranteed unique.
 */
#include "base/ids.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace zuvo {

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating NUL libuuid writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string short_id(std::string_view prefix) {
  std::string id(prefix);
  id += new_uuid().substr(0, 8);
  return id;
}

bool is_lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace zuvo
