#include "base/ids.h"

#include <uuid/uuid.h>

namespace zuvo {

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string short_id(std::string_view prefix) {
  std::string id(prefix);
  id += new_uuid().substr(0, 8);
  return id;
}

}  // namespace zuvo
