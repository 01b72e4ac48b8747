// Strict field readers for the model-access stores' files: a member that is present and not null
// must have the field's type, so a damaged file is reported instead of half-read. Included by .cpp
// files only (it brings in nlohmann/json.hpp).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zuvo::llm::internal {

// Reads `key` of `object` into `out` (an absent or null member leaves `out` as it is); an error
// naming `where` and the key when the member has another type.
template <typename T>
Status read_field(const Json& object, std::string_view where, std::string_view key, T& out) {
  const Json* member = json_find(object, key);
  if (member == nullptr || member->is_null()) return ok();
  if (!json_read(object, key, out)) return failf("{}: {}: unexpected value type", where, key);
  return ok();
}

}  // namespace zuvo::llm::internal
